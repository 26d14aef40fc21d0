// The parts of continuous recording, in the test's own process: rotation
// rules and the size argument, the JSON summary line and its append, the
// status line's text, the hook command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hook.h"
#include "numbers.h"
#include "process.h"
#include "rotation.h"
#include "status_line.h"
#include "summary.h"
#include "wait_until.h"

namespace {

// The table pairs each text with the expected return value and, for accepted texts, the byte
// count. A suffix is a single K, M or G in either case. An empty text, a bare suffix, a second
// letter, a sign, a leading blank or a fraction refuses the whole text.
TEST(rotation, sizes_with_suffixes_in_powers_of_1024)
{
    const struct {
        const char *text;
        int result;
        // Compared only when result is 0; the zeros in the refused rows are fillers.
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
        // Both bounds are inclusive. The minimum of 1 refuses "0" and "0K". 4294967296G is 2^32 *
        // 2^30 = 2^62, just the maximum, and one G more is refused. The 20-digit text is larger
        // than 64 bits can hold, so it must be refused and not wrap round to a small size.
        EXPECT_EQ(parse_size(k.text, 1, uint64_t{1} << 62, &bytes), k.result) << k.text;
        if (k.result == 0) {
            EXPECT_EQ(bytes, k.bytes) << k.text;
        }
    }
    int64_t v = 0;
    // The limits are inclusive here too: 2147483 passes and 2147484 does not. Neither a plus sign
    // nor a trailing unit is accepted.
    EXPECT_EQ(parse_decimal("2147483", 1, 2147483, &v), 0);
    EXPECT_EQ(v, 2147483);
    EXPECT_EQ(parse_decimal("2147484", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("0", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("+5", 1, 2147483, &v), -1);
    EXPECT_EQ(parse_decimal("5s", 1, 2147483, &v), -1);
}

TEST(rotation, a_file_ends_before_the_datagram_that_would_pass_the_size)
{
    // The first member is the time limit and the second the size limit; 0 turns a limit off. The
    // arguments after the policy say whether the file already holds a datagram, how many bytes it
    // holds and how long the next one is.
    const rotation_policy p = {0, 3000};
    EXPECT_FALSE(rotation_before(p, false, 0, 1316));
    EXPECT_FALSE(rotation_before(p, true, 1316, 1316));  // 2632
    EXPECT_TRUE(rotation_before(p, true, 2632, 1316));   // would be 3948
    EXPECT_FALSE(rotation_before(p, true, 1684, 1316));  // exactly 3000
    EXPECT_FALSE(rotation_before(p, false, 0, 9000));    // larger than the size: alone
    EXPECT_TRUE(rotation_before(p, true, 9000, 1));      // and the next goes elsewhere
    EXPECT_TRUE(rotation_before(p, true, 1, 9000));
    // With no size limit even a file of 2^60 bytes goes on.
    EXPECT_FALSE(rotation_before({0, 0}, true, uint64_t{1} << 60, 1));
    // The file's start and the present time follow the flag. A file begun at 1000 with a limit of
    // 2000 is still open at 2999 and is up at 3000. One without a datagram is not up however late
    // it is, so no empty file is rotated away.
    const rotation_policy t = {2000, 0};
    EXPECT_FALSE(rotation_time_up(t, false, 0, 100000));
    EXPECT_FALSE(rotation_time_up(t, true, 1000, 2999));
    EXPECT_TRUE(rotation_time_up(t, true, 1000, 3000));
    EXPECT_FALSE(rotation_time_up({0, 0}, true, 0, 1 << 30));
}

// --align: the boundaries of a local day, from its midnight to the next,
// also on the days daylight saving time begins (23 hours) and ends (25).
TEST(rotation, aligned_ends_follow_the_local_day)
{
    // Boundaries lie at whole multiples of seconds elapsed since local midnight, and the next
    // midnight cuts the last interval short. With 7000, 23:19:59 is 83999 s into the day, so the
    // end is 12 * 7000 = 84000, or 23:20. From 23:30 the next multiple, 91000, lies past the day's
    // 86400, so midnight ends the file. On the 25-hour day midnight comes at 90000 s, which leaves
    // a one-hour file after the 86400 boundary.
    const struct {
        const char *tz;
        time_t t;
        int32_t seconds;
        time_t end;
        const char *what;
    } cases[] = {
        {"UTC", 1797903000, 3600, 1797904800, "01:30 -> 02:00"},
        {"UTC", 1797904800, 3600, 1797908400, "on a boundary -> the next"},
        {"UTC", 1797903000, 1, 1797903001, "every second"},
        {"UTC", 1797903000, 86400, 1797984000, "a file a day -> midnight"},
        {"UTC", 1797981599, 7000, 1797981600, "23:19:59 -> 23:20"},
        {"UTC", 1797982200, 7000, 1797984000, "the day's last file is shorter"},
        {"Europe/Berlin", 1774744200, 3600, 1774746000, "01:30 CET -> 03:00 CEST"},
        {"Europe/Berlin", 1774744200, 5400, 1774749600, "on 01:30 by elapsed time -> 04:00"},
        {"Europe/Berlin", 1774738800, 86400, 1774821600, "a 23-hour day from its midnight"},
        {"Europe/Berlin", 1774778400, 86400, 1774821600, "noon -> the next midnight"},
        {"Europe/Berlin", 1774819800, 3600, 1774821600, "23:30 CEST -> midnight"},
        {"Europe/Berlin", 1792888200, 3600, 1792890000, "02:30 CEST -> 02:00 CET"},
        {"Europe/Berlin", 1792962000, 86400, 1792965600, "a 25-hour day: 24 h after midnight"},
        {"Europe/Berlin", 1792967400, 86400, 1792969200, "then its last hour to midnight"},
        {"Europe/Berlin", 1792967400, 3600, 1792969200, "23:30 CET -> midnight"},
    };
    for (const auto &k : cases) {
        // The C library takes the local zone from TZ, and tzset makes it read the variable again
        // for this row.
        setenv("TZ", k.tz, 1);
        tzset();
        EXPECT_EQ(rotation_aligned_end(k.t, k.seconds), k.end) << k.tz << ": " << k.what;
    }
    // The environment belongs to the whole process, so the last row's zone must not reach the
    // tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST(summary, line_is_one_json_object_with_every_key)
{
    // Each counter below has a value that shows a mix-up of keys, except datagrams and frames,
    // which are both 7. The quote and the newline in the interface name must be escaped, or the
    // object would break or spread over two lines.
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
                            .short_datagrams = 6,
                            .host_drops = 4,
                            .queue_drops = 5,
                            .end = summary_end::rotate};
    const std::string line = summary_line(s);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    // Text that is not valid JSON makes parse throw, which fails the test.
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["file"], "rec/20261222-013000.raw");
    EXPECT_EQ(j["groups"], nlohmann::json::array({"ff18:5100::1", "ff18:5100::2"}));
    EXPECT_EQ(j["port"], 23000);
    EXPECT_EQ(j["interface"], "eth\"1\n");
    // The nanoseconds are cut to milliseconds, not rounded: 5000000 gives .005, and 999999999
    // gives .999 where rounding would carry into the next second.
    EXPECT_EQ(j["first_utc"], "2026-12-22T01:30:00.005Z");
    EXPECT_EQ(j["last_utc"], "2026-12-22T01:31:01.999Z");
    EXPECT_EQ(j["datagrams"], 7);
    EXPECT_EQ(j["bytes"], 9212);
    EXPECT_EQ(j["unwritten_bytes"], 0);
    EXPECT_EQ(j["frames"], 7);
    EXPECT_EQ(j["lost_frames"], 1);
    EXPECT_EQ(j["late_frames"], 2);
    EXPECT_EQ(j["stray_frames"], 3);
    EXPECT_EQ(j["short_datagrams"], 6);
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
    // Each of the two invalid bytes becomes one U+FFFD, which is the three bytes ef bf bd in
    // UTF-8.
    EXPECT_EQ(j["file"], "bad\xef\xbf\xbd\xef\xbf\xbd.raw");
    // The names of rotate and stop were checked as literals above; for the others the line must
    // agree with summary_end_name.
    for (auto e : {summary_end::idle, summary_end::hup, summary_end::restart}) {
        n.end = e;
        EXPECT_EQ(nlohmann::json::parse(summary_line(n))["end"], summary_end_name(e));
    }
}

// The payload kind and the stream counters: the TS keys with a payload of
// TS, the RTP keys with one of RTP, neither in header mode or for other
// payloads.
TEST(summary, stream_keys_follow_the_payload)
{
    const char *groups[] = {"ff18:5100::"};
    // Keys that do not apply must be absent, not present with a zero, so that a reader can tell
    // "not counted" from "none".
    const std::vector<std::string> ts_keys = {"ts_packets", "ts_sync_errors", "ts_transport_errors",
                                              "cc_errors", "pids"};
    const std::vector<std::string> rtp_keys = {"rtp_lost", "rtp_duplicates", "rtp_reordered"};
    const struct {
        const char *payload;
        bool ts, rtp;
    } rows[] = {
        {"rtp-ts", true, true},  {"ts", true, false},      {"rtp", false, true},
        {"other", false, false}, {"frames", false, false}, {nullptr, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.payload != nullptr ? r.payload : "null");
        file_summary s = {};
        s.groups = groups;
        s.group_count = 1;
        s.payload = r.payload;
        // The values are in the order of the keys, TS first and then RTP. They are all different,
        // so two counters that changed places would show. They are set for every payload, so it is
        // the payload, not a zero count, that leaves a key out.
        s.stream = {1000, 1, 2, 3, 4, 5, 6, 7};
        const auto j = nlohmann::json::parse(summary_line(s));
        if (r.payload != nullptr) {
            EXPECT_EQ(j["payload"], r.payload);
        } else {
            EXPECT_TRUE(j["payload"].is_null());
        }
        for (const auto &k : ts_keys) {
            EXPECT_EQ(j.contains(k), r.ts) << k;
        }
        for (const auto &k : rtp_keys) {
            EXPECT_EQ(j.contains(k), r.rtp) << k;
        }
        if (r.ts) {
            EXPECT_EQ(j["ts_packets"], 1000);
            EXPECT_EQ(j["ts_sync_errors"], 1);
            EXPECT_EQ(j["ts_transport_errors"], 2);
            EXPECT_EQ(j["cc_errors"], 3);
            EXPECT_EQ(j["pids"], 4);
        }
        if (r.rtp) {
            EXPECT_EQ(j["rtp_lost"], 5);
            EXPECT_EQ(j["rtp_duplicates"], 6);
            EXPECT_EQ(j["rtp_reordered"], 7);
        }
    }
}

TEST(summary, writers_side_by_side_never_mix_their_lines)
{
    // Four threads append 500 lines each to one file. The check afterwards relies on every line
    // being filled with its writer's own letter.
    testproc::temp_dir dir;
    const std::string path = dir.path() + "/summary.jsonl";
    constexpr int kWriters = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            // Each writer opens the file for itself, so the descriptors share no file offset, much
            // as with separate processes. The lines stay whole only if every append lands at the
            // current end of the file.
            int fd = summary_open(path.c_str());
            // A failed ASSERT returns only from this thread's lambda; the line count at the end
            // then comes out short.
            ASSERT_GE(fd, 0);
            const char *groups[] = {"ff18::1"};
            file_summary s = {};
            s.groups = groups;
            s.group_count = 1;
            // The summary holds only a pointer to this text, so the string has to live as long as
            // the loop that uses it.
            std::string file(3000, static_cast<char>('a' + w));  // long lines
            s.file = file.c_str();
            for (int i = 0; i < kLines; i++) {
                s.datagrams = static_cast<uint64_t>(i);
                ASSERT_EQ(summary_append(fd, summary_line(s)), 0);
            }
            close(fd);
        });
    }
    // All lines must be written before the file is read back.
    for (auto &t : writers) {
        t.join();
    }
    const std::string all = testproc::read_file(path);
    size_t lines = 0;
    for (size_t from = 0; from < all.size();) {
        size_t to = all.find('\n', from);
        // Text after the last newline would be half a line, and fails here.
        ASSERT_NE(to, std::string::npos);
        auto j = nlohmann::json::parse(all.substr(from, to - from));
        const std::string f = j["file"];
        // A name with a second letter in it would hold a piece of another writer's line.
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
    // With its newline this line takes 100 bytes. Under the limit of 150 set below, only 50 of the
    // next 100 bytes fit, so the second append gets a part written and must take it back.
    const std::string first(99, 'a');
    ASSERT_EQ(summary_append(fd, first + "\n"), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write starts at the limit. Ignored, it lets the
    // write fail with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 150;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const int r = summary_append(fd, std::string(99, 'b') + "\n");
    // Saved at once, since the calls that restore the process may change errno.
    const int err = errno;
    // The limit holds for every file the process writes, so it is lifted before anything else is
    // written, such as the test's own output.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    close(fd);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(testproc::read_file(path), first + "\n") << "no half line stays";
}

TEST(status_line, text_shows_time_counts_rate_drops_and_file)
{
    // 3723500 ms is 1 h 2 min 3.5 s, shown as 1:02:03 with the fraction cut off, and 5 << 20 bytes
    // is 5.0 MiB. The rate comes from the arguments: 1250000 bytes in 1000 ms is 10.00 Mbit/s. The
    // last argument is the width, and 0 means no cut.
    status_counters c = {3723500, 12345, 5u << 20, 7, "rec/rawfile.temp", 0};
    EXPECT_EQ(status_text(c, 1250000, 1000, 0),
              "mcgrab: 1:02:03  12345 datagrams  5.0 MiB  10.00 Mbit/s  7 dropped  "
              "rec/rawfile.temp");
    c.queue_drops = 5;  // the kernel's and the queue's drops together
    EXPECT_EQ(status_text(c, 1250000, 1000, 0),
              "mcgrab: 1:02:03  12345 datagrams  5.0 MiB  10.00 Mbit/s  12 dropped  "
              "rec/rawfile.temp");
    // An interval of 0 must give a rate of 0.00 and not a division by zero.
    c = {999, 1, 188, 0, "standard output", 0};
    EXPECT_EQ(status_text(c, 0, 0, 0),
              "mcgrab: 0:00:00  1 datagrams  188 B  0.00 Mbit/s  0 dropped  standard output");
    EXPECT_EQ(status_text(c, 0, 0, 20), "mcgrab: 0:00:00  1 d");
    // The continuity errors once a file of TS came, the RTP losses once one
    // of RTP came; the file still last, and the whole cut to the width.
    c.show_cc_errors = true;
    c.cc_errors = 3;
    EXPECT_EQ(status_text(c, 0, 0, 0),
              "mcgrab: 0:00:00  1 datagrams  188 B  0.00 Mbit/s  0 dropped  "
              "3 cc errors  standard output");
    c.show_rtp_lost = true;
    c.rtp_lost = 12;
    const std::string full = "mcgrab: 0:00:00  1 datagrams  188 B  0.00 Mbit/s  0 dropped  "
                             "3 cc errors  12 RTP lost  standard output";
    EXPECT_EQ(status_text(c, 0, 0, 0), full);
    // The flag alone decides: cc_errors is still 3, but its part is gone.
    c.show_cc_errors = false;
    EXPECT_EQ(status_text(c, 0, 0, 0),
              "mcgrab: 0:00:00  1 datagrams  188 B  0.00 Mbit/s  0 dropped  "
              "12 RTP lost  standard output");
    c.show_cc_errors = true;
    // Column 79 falls inside "12 RTP lost", so the end of that part and the file name are lost.
    EXPECT_EQ(status_text(c, 0, 0, 79), full.substr(0, 79));
    // Not a terminal: nothing is ever drawn.
    testproc::temp_dir dir;
    const std::string path = dir.path() + "/err";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The second argument makes the line inactive. The ticks 5000 ms apart and the clear must then
    // leave the file empty.
    status_line line(fd, false);
    EXPECT_FALSE(line.active());
    line.tick(0, c);
    line.tick(5000, c);
    line.clear();
    close(fd);
    EXPECT_EQ(testproc::read_file(path), "");
}

// Waits until the file exists and has content; a stat that fails counts as not yet. For a file
// that is still being written this does not mean complete, so the writer should rename it into
// place.
bool wait_for_file(const std::string &path, int timeout_ms)
{
    return testproc::wait_until(
        [&] {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && st.st_size > 0;
        },
        timeout_ms, 10);
}

// A hook script that logs "start PATH", waits (bounded) until the file
// release exists, then logs "done PATH".
struct hook_script {
    // Must stay the first member: the three paths below are built from it, and it is destroyed
    // after them.
    testproc::temp_dir dir;
    std::string script = dir.path() + "/hook.sh";
    std::string log = dir.path() + "/hook.log";
    std::string release = dir.path() + "/release";

    // The script's wait is 2000 sleeps of 0.01 s, about 20 s at least, so a hook that is never
    // released still ends. The paths are written into the script itself, because the hook gets
    // only the recording's path as its argument.
    hook_script()
    {
        FILE *f = std::fopen(script.c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::fprintf(f,
                     "#!/bin/sh\necho \"start $1\" >> '%s'\ni=0\n"
                     "while [ ! -e '%s' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "echo \"done $1\" >> '%s'\n",
                     log.c_str(), release.c_str(), log.c_str());
        std::fclose(f);
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    }
    // Also releases the hooks when a failed ASSERT leaves the test early, before the directory
    // goes.
    ~hook_script() { let_go(); }
    // Only the existence of the file counts, so a second call changes nothing.
    void let_go() const
    {
        FILE *f = std::fopen(release.c_str(), "w");
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    // Counts the places where what occurs in the log as it is now. End what with a newline to
    // match one whole path: "start file-1" alone is also found in "start file-10".
    size_t count(const std::string &what) const
    {
        const std::string text = testproc::read_file(log);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            n++;
        }
        return n;
    }
};

TEST(hook, runs_the_command_with_the_path_in_a_session_of_its_own)
{
    testproc::temp_dir dir;
    const std::string script = dir.path() + "/hook.sh";
    const std::string out = dir.path() + "/seen";
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Its argument, how many it got, whether descriptor 3 is open, and
        // whether it leads a session of its own (field 6 of its stat is the
        // session, field 1 its PID).
        std::fprintf(f,
                     "#!/bin/sh\nif [ -e /proc/self/fd/3 ]; then fd3=open; else fd3=closed; fi\n"
                     "set -- \"$1\" $(sed 's/.*) //' /proc/$$/stat)\n"
                     "if [ \"$5\" = $$ ]; then s=own; else s=shared; fi\n"
                     "printf '%%s|%%s|%%s' \"$1\" \"$fd3\" \"$s\" > '%s.tmp' && mv '%s.tmp' '%s'\n",
                     out.c_str(), out.c_str(), out.c_str());
        std::fclose(f);
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the hook
    // The script looks at descriptor 3 only, the first one after the three standard streams.
    ASSERT_GE(leaked, 3);
    // The blanks, the semicolon and the $( ) must arrive as one literal argument; a command line
    // put together for a shell would split or run them.
    const std::string file = dir.path() + "/with space; $(rm -rf x).raw";
    pid_t pid = hook_run(script.c_str(), file.c_str());
    // The hook has already been started, so closing the descriptor here does not hide a leak into
    // it.
    close(leaked);
    ASSERT_GT(pid, 0);
    // The script writes to a temporary name and renames it, so the file is complete as soon as it
    // can be seen.
    ASSERT_TRUE(wait_for_file(out, 5000));
    // The sed drops all of stat up to the command name's closing parenthesis. What is left begins
    // with state, parent, process group and session, so after set the session is $5. It equals the
    // script's PID only when the script leads its session.
    EXPECT_EQ(testproc::read_file(out), file + "|closed|own");
    int status = 0;
    // Reaps the hook. A child left over here would upset the later test that expects the process
    // to have none.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);

    errno = 0;
    // A command that cannot be executed is reported to the caller through -1 and errno, not only
    // by the exit status of a child.
    EXPECT_EQ(hook_run((dir.path() + "/missing").c_str(), file.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(hook_run(dir.path().c_str(), file.c_str()), -1);  // a directory
    EXPECT_EQ(errno, EACCES);
}

TEST(hook, at_most_eight_run_the_rest_wait_and_start_in_order)
{
    hook_script h;
    std::vector<std::string> failed;
    // The callback gets the path and the error of a hook that could not start. The list is
    // declared before the runner, so it outlives it.
    hook_runner hooks(h.script.c_str(), [&](const char *path, int) { failed.push_back(path); });
    constexpr int kHooks = 20;
    for (int i = 0; i < kHooks; i++) {
        // The string is gone at the end of this statement, so the runner has to keep a copy of the
        // path of a hook that waits.
        hooks.submit(("file-" + std::to_string(i)).c_str());
    }
    // submit itself starts hooks until the limit is reached: of 20, 8 run and 12 wait, without any
    // poll.
    EXPECT_EQ(hooks.running(), HOOK_MAX_RUNNING);
    EXPECT_EQ(hooks.waiting(), static_cast<size_t>(kHooks - HOOK_MAX_RUNNING));
    ASSERT_TRUE(testproc::wait_until([&] { return h.count("start ") == 8; }, 5000, 10));
    hooks.poll();  // none has ended: none more starts
    EXPECT_EQ(hooks.running(), HOOK_MAX_RUNNING);
    for (int i = 0; i < HOOK_MAX_RUNNING; i++) {
        // The newline keeps file-1 from matching file-10 to file-19.
        EXPECT_EQ(h.count("start file-" + std::to_string(i) + "\n"), 1u) << i;
    }
    // The release file stays, so the hooks that start from now on end without waiting.
    h.let_go();
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            // poll takes note of the hooks that have ended and starts waiting ones in their
            // places, so it has to be called again and again until both counts are 0.
            hooks.poll();
            return hooks.running() == 0 && hooks.waiting() == 0;
        },
        20000, 10));
    // A script logs "done" before it exits, so once none is running all 20 lines are there.
    EXPECT_EQ(h.count("done "), static_cast<size_t>(kHooks));
    for (int i = 0; i < kHooks; i++) {
        EXPECT_EQ(h.count("start file-" + std::to_string(i) + "\n"), 1u) << i;
    }
    EXPECT_TRUE(failed.empty());
    // Every one was reaped: no child is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(hook, end_of_run_starts_every_waiting_one)
{
    hook_script h;
    hook_runner hooks(h.script.c_str(), [](const char *, int) {});
    constexpr int kHooks = 12;
    for (int i = 0; i < kHooks; i++) {
        hooks.submit(("file-" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(hooks.waiting(), static_cast<size_t>(kHooks - HOOK_MAX_RUNNING));
    // Starts the 4 that wait although the first 8 still run, so the limit does not hold here. No
    // hook can have ended to make room, since none has been released.
    hooks.start_all();
    EXPECT_EQ(hooks.waiting(), 0u);
    EXPECT_TRUE(testproc::wait_until([&] { return h.count("start ") == kHooks; }, 5000, 10))
        << testproc::read_file(h.log);
    h.let_go();
    EXPECT_TRUE(testproc::wait_until(
        [&] {
            // The test reaps the children itself here, in place of the runner's poll. WNOHANG
            // keeps the wait from blocking, so the time-out still works.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return h.count("done ") == kHooks;
        },
        20000, 10));
    // A script may still be alive just after its "done" line. This blocks until waitpid finds no
    // child left, so none is passed on to a later test.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST(hook, one_that_cannot_start_is_told_and_takes_no_place)
{
    testproc::temp_dir dir;
    const std::string missing = dir.path() + "/missing";
    std::vector<std::pair<std::string, int>> failed;
    hook_runner hooks(missing.c_str(),
                      [&](const char *path, int err) { failed.emplace_back(path, err); });
    // Ten is more than the limit of 8: if a failed start kept its place, the last two would be
    // left waiting.
    for (int i = 0; i < 10; i++) {
        const std::string name = std::string("f").append(std::to_string(i));
        hooks.submit(name.c_str());
    }
    // No poll comes before this, so each failure must have been reported from within submit.
    EXPECT_EQ(hooks.running(), 0);
    EXPECT_EQ(hooks.waiting(), 0u);
    ASSERT_EQ(failed.size(), 10u);
    for (size_t i = 0; i < failed.size(); i++) {
        // The failures are reported in the order of submission, each with its own path.
        EXPECT_EQ(failed[i].first, std::string("f").append(std::to_string(i)));
        EXPECT_EQ(failed[i].second, ENOENT);
    }
}

}  // namespace
