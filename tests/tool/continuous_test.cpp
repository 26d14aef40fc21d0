// The parts of continuous recording, in the test's own process: rotation
// rules and the size argument, the JSON summary line and its append, the
// status line's text, the hook command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hook.h"
#include "process.h"
#include "rotation.h"
#include "status_line.h"
#include "summary.h"
#include "wait_until.h"

namespace {

TEST(rotation, sizes_with_suffixes_in_powers_of_1024)
{
    const struct {
        const char *text;
        int result;
        uint64_t bytes;
    } cases[] = {
        {"1", 0, 1},
        {"1316", 0, 1316},
        {"1K", 0, 1024},
        {"10k", 0, 10240},
        {"3M", 0, 3u << 20},
        {"2G", 0, uint64_t{2} << 30},
        {"4294967296G", 0, uint64_t{1} << 62},
        {"4294967297G", -1, 0},
        {"99999999999999999999", -1, 0},
        {"0", -1, 0},
        {"0K", -1, 0},
        {"", -1, 0},
        {"K", -1, 0},
        {"1KB", -1, 0},
        {"1T", -1, 0},
        {"-1", -1, 0},
        {" 1", -1, 0},
        {"1.5M", -1, 0},
    };
    for (const auto &k : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(parse_size(k.text, 1, uint64_t{1} << 62, &bytes), k.result) << k.text;
        if (k.result == 0) {
            EXPECT_EQ(bytes, k.bytes) << k.text;
        }
    }
    int64_t v = 0;
    EXPECT_EQ(parse_decimal("2147483", 1, 2147483, &v), 0);
    EXPECT_EQ(v, 2147483);
    EXPECT_EQ(parse_decimal("2147484", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("0", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("+5", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("5s", 1, 2147483, &v), -1);
}

TEST(rotation, a_file_ends_before_the_datagram_that_would_pass_the_size)
{
    const rotation_policy p = {0, 3000};
    EXPECT_FALSE(rotation_before(p, false, 0, 1316));
    EXPECT_FALSE(rotation_before(p, true, 1316, 1316));  // 2632
    EXPECT_TRUE(rotation_before(p, true, 2632, 1316));   // would be 3948
    EXPECT_FALSE(rotation_before(p, true, 1684, 1316));  // exactly 3000
    EXPECT_FALSE(rotation_before(p, false, 0, 9000));    // larger than the size: alone
    EXPECT_TRUE(rotation_before(p, true, 9000, 1));      // and the next goes elsewhere
    EXPECT_TRUE(rotation_before(p, true, 1, 9000));
    EXPECT_FALSE(rotation_before({0, 0}, true, uint64_t{1} << 60, 1));
    const rotation_policy t = {2000, 0};
    EXPECT_FALSE(rotation_time_up(t, false, 0, 100000));
    EXPECT_FALSE(rotation_time_up(t, true, 1000, 2999));
    EXPECT_TRUE(rotation_time_up(t, true, 1000, 3000));
    EXPECT_FALSE(rotation_time_up({0, 0}, true, 0, 1 << 30));
}

TEST(summary, line_is_one_json_object_with_every_key)
{
    const char *groups[] = {"ff18:5100::1", "ff18:5100::2"};
    const file_summary s = {.file = "rec/20261222-013000.raw",
                            .groups = groups,
                            .group_count = 2,
                            .port = 23000,
                            .interface = "eth\"1\n",
                            .have_datagram = true,
                            .first = {1797903000, 5000000},
                            .last = {1797903061, 999999999},
                            .datagrams = 7,
                            .bytes = 9212,
                            .unwritten_bytes = 0,
                            .frames = 7,
                            .lost_frames = 1,
                            .late_frames = 2,
                            .stray_frames = 3,
                            .host_drops = 4,
                            .queue_drops = 5,
                            .end = summary_end::rotate};
    const std::string line = summary_line(s);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["file"], "rec/20261222-013000.raw");
    EXPECT_EQ(j["groups"], nlohmann::json::array({"ff18:5100::1", "ff18:5100::2"}));
    EXPECT_EQ(j["port"], 23000);
    EXPECT_EQ(j["interface"], "eth\"1\n");
    EXPECT_EQ(j["first_utc"], "2026-12-22T01:30:00.005Z");
    EXPECT_EQ(j["last_utc"], "2026-12-22T01:31:01.999Z");
    EXPECT_EQ(j["datagrams"], 7);
    EXPECT_EQ(j["bytes"], 9212);
    EXPECT_EQ(j["unwritten_bytes"], 0);
    EXPECT_EQ(j["frames"], 7);
    EXPECT_EQ(j["lost_frames"], 1);
    EXPECT_EQ(j["late_frames"], 2);
    EXPECT_EQ(j["stray_frames"], 3);
    EXPECT_EQ(j["host_drops"], 4);
    EXPECT_EQ(j["queue_drops"], 5);
    EXPECT_EQ(j["end"], "rotate");

    // Without -f, without -i, without a datagram: nulls.  A path that is
    // not UTF-8 still gives valid JSON.
    file_summary n = {};
    n.groups = groups;
    n.group_count = 1;
    n.end = summary_end::stop;
    j = nlohmann::json::parse(summary_line(n));
    EXPECT_TRUE(j["file"].is_null());
    EXPECT_TRUE(j["interface"].is_null());
    EXPECT_TRUE(j["first_utc"].is_null());
    EXPECT_TRUE(j["last_utc"].is_null());
    EXPECT_EQ(j["end"], "stop");
    n.file = "bad\xff\xfe.raw";
    EXPECT_NO_THROW(j = nlohmann::json::parse(summary_line(n)));
    EXPECT_EQ(j["file"], "bad\xef\xbf\xbd\xef\xbf\xbd.raw");
    for (auto e : {summary_end::idle, summary_end::hup, summary_end::restart}) {
        n.end = e;
        EXPECT_EQ(nlohmann::json::parse(summary_line(n))["end"], summary_end_name(e));
    }
}

TEST(summary, writers_side_by_side_never_mix_their_lines)
{
    testproc::temp_dir dir;
    const std::string path = dir.path() + "/summary.jsonl";
    constexpr int kWriters = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            int fd = summary_open(path.c_str());
            ASSERT_GE(fd, 0);
            const char *groups[] = {"ff18::1"};
            file_summary s = {};
            s.groups = groups;
            s.group_count = 1;
            std::string file(3000, static_cast<char>('a' + w));  // long lines
            s.file = file.c_str();
            for (int i = 0; i < kLines; i++) {
                s.datagrams = static_cast<uint64_t>(i);
                ASSERT_EQ(summary_append(fd, summary_line(s)), 0);
            }
            close(fd);
        });
    }
    for (auto &t : writers) {
        t.join();
    }
    const std::string all = testproc::read_file(path);
    size_t lines = 0;
    for (size_t from = 0; from < all.size();) {
        size_t to = all.find('\n', from);
        ASSERT_NE(to, std::string::npos);
        auto j = nlohmann::json::parse(all.substr(from, to - from));
        const std::string f = j["file"];
        EXPECT_EQ(f.find_first_not_of(f[0]), std::string::npos);
        lines++;
        from = to + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
}

TEST(summary, line_that_does_not_fit_is_taken_back_whole)
{
    // A file size limit stands in for a full disk: the write is short.
    testproc::temp_dir dir;
    const std::string path = dir.path() + "/summary.jsonl";
    int fd = summary_open(path.c_str());
    ASSERT_GE(fd, 0);
    const std::string first(99, 'a');
    ASSERT_EQ(summary_append(fd, first + "\n"), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 150;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const int r = summary_append(fd, std::string(99, 'b') + "\n");
    const int err = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    close(fd);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(testproc::read_file(path), first + "\n") << "no half line stays";
}

TEST(status_line, text_shows_time_counts_rate_drops_and_file)
{
    status_counters c = {3723500, 12345, 5u << 20, 7, "rec/rawfile.temp", 0};
    EXPECT_EQ(status_text(c, 1250000, 1000, 0),
              "mcgrab: 1:02:03  12345 datagrams  5.0 MiB  10.00 Mbit/s  7 dropped  "
              "rec/rawfile.temp");
    c.queue_drops = 5;  // the kernel's and the queue's drops together
    EXPECT_EQ(status_text(c, 1250000, 1000, 0),
              "mcgrab: 1:02:03  12345 datagrams  5.0 MiB  10.00 Mbit/s  12 dropped  "
              "rec/rawfile.temp");
    c = {999, 1, 188, 0, "standard output", 0};
    EXPECT_EQ(status_text(c, 0, 0, 0),
              "mcgrab: 0:00:00  1 datagrams  188 B  0.00 Mbit/s  0 dropped  standard output");
    EXPECT_EQ(status_text(c, 0, 0, 20), "mcgrab: 0:00:00  1 d");
    // Not a terminal: nothing is ever drawn.
    testproc::temp_dir dir;
    const std::string path = dir.path() + "/err";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    status_line line(fd, false);
    EXPECT_FALSE(line.active());
    line.tick(0, c);
    line.tick(5000, c);
    line.clear();
    close(fd);
    EXPECT_EQ(testproc::read_file(path), "");
}

bool wait_for_file(const std::string &path, int timeout_ms)
{
    return testproc::wait_until(
        [&] {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && st.st_size > 0;
        },
        timeout_ms, 10);
}

TEST(hook, runs_the_command_with_the_path_and_leaves_no_zombie)
{
    testproc::temp_dir dir;
    const std::string script = dir.path() + "/hook.sh";
    const std::string out = dir.path() + "/seen";
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Its argument, how many it got, and whether descriptor 3 is open.
        std::fprintf(f,
                     "#!/bin/sh\nif [ -e /proc/self/fd/3 ]; then fd3=open; else fd3=closed; fi\n"
                     "printf '%%s|%%s|%%s' \"$#\" \"$1\" \"$fd3\" > '%s.tmp' && mv '%s.tmp' '%s'\n",
                     out.c_str(), out.c_str(), out.c_str());
        std::fclose(f);
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    hook_install();
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the hook
    ASSERT_GE(leaked, 3);
    const std::string file = dir.path() + "/with space; $(rm -rf x).raw";
    pid_t pid = hook_run(script.c_str(), file.c_str());
    close(leaked);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_file(out, 5000));
    EXPECT_EQ(testproc::read_file(out), "1|" + file + "|closed");
    // Reaped by the handler: no zombie stays.
    const std::string proc = "/proc/" + std::to_string(pid);
    const bool gone = testproc::wait_until(
        [&] {
            struct stat st;
            return stat(proc.c_str(), &st) != 0;
        },
        5000, 10);
    EXPECT_TRUE(gone) << "the ended hook was not reaped";

    errno = 0;
    EXPECT_EQ(hook_run((dir.path() + "/missing").c_str(), file.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(hook_run(dir.path().c_str(), file.c_str()), -1);  // a directory
    EXPECT_EQ(errno, EACCES);
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace
