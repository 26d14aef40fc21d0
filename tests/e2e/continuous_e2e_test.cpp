// Continuous recording end to end: files cut by size (-C), by time (-G) and
// by SIGHUP with every datagram accounted for across them, the JSON
// summary (-j) checked against the files, the directory (-d), the hook
// (-e) and the status line on a terminal.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_lines.h"

namespace {

using e2e::now_ms;
using e2e::reported_files;
using e2e::wait_for_err;
using testproc::sleep_ms;
using json = nlohmann::json;

// Milliseconds since the epoch of "YYYY-MM-DDThh:mm:ss.mmmZ".
int64_t utc_ms(const std::string &text)
{
    struct tm tm = {};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7 ||
        text.size() != 24) {
        ADD_FAILURE() << "not an ISO 8601 UTC time: " << text;
        return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

class continuous_e2e : public mcgrab_e2e {
protected:
    // A datagram of size bytes (at least 4) that begins with its number.
    static std::string numbered(uint32_t number, size_t size)
    {
        std::string d = bytes(size, static_cast<int>(number));
        const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                            static_cast<char>(number >> 8), static_cast<char>(number)};
        d.replace(0, 4, be, 4);
        return d;
    }

    // Sends d no faster than the recorder reads, so that the kernel drops
    // nothing even on a loaded machine: at most 32 KiB waiting where the
    // recorder could not have its large receive buffer, 1 MiB where it could.
    void send_paced(testproc::sender &tx, const std::string &d)
    {
        static const long limit = default_buffer_granted() ? (1L << 20) : (32L << 10);
        ASSERT_TRUE(testproc::wait_until([&] { return e2e::rx_queue(port_) <= limit; }, 10000, 1));
        ASSERT_TRUE(tx.send(d));
    }

    // The files of a run in the order they were made, each split back into
    // the datagrams of sent: every datagram exactly once, in order.
    // Returns the first datagram index of each file (and sent.size()).
    std::vector<size_t> split_files(const std::vector<std::string> &paths,
                                    const std::vector<std::string> &sent)
    {
        std::vector<size_t> starts;
        size_t next = 0;
        for (const auto &p : paths) {
            starts.push_back(next);
            const std::string got = testproc::read_file(p);
            size_t at = 0;
            while (at < got.size() && next < sent.size() &&
                   got.compare(at, sent[next].size(), sent[next]) == 0) {
                at += sent[next].size();
                next++;
            }
            EXPECT_EQ(at, got.size()) << p << ": datagram " << next << " is not where it belongs";
            EXPECT_GT(got.size(), 0u) << p << " is empty";
        }
        EXPECT_EQ(next, sent.size()) << "datagrams missing from the files";
        starts.push_back(next);
        return starts;
    }

    // The summary lines at path: one per file of names, in order, each
    // naming its file and counting the datagrams that split_files found in
    // it (starts).  check(lines, f) adds the test's own checks of line f.
    template <typename Check>
    void check_summary(const std::string &path, const std::vector<std::string> &names,
                       const std::vector<size_t> &starts, Check check)
    {
        const std::vector<json> lines = json_lines(path);
        ASSERT_EQ(lines.size(), names.size());
        for (size_t f = 0; f < lines.size(); f++) {
            const json &j = lines[f];
            SCOPED_TRACE(j.dump());
            EXPECT_EQ(j["file"], names[f]);
            EXPECT_EQ(j["datagrams"], starts[f + 1] - starts[f]);
            check(lines, f);
        }
    }
};

TEST_F(continuous_e2e, size_rotation_at_a_high_rate_keeps_every_datagram_once)
{
    constexpr uint64_t kSize = 40 * 1024;
    constexpr uint32_t kCount = 20000;
    const std::string sub = dir_.path() + "/rec";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-f", "-w", "1", "-C", "40K", "-d", sub, "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::mt19937 rng(16);
    std::vector<std::string> sent;
    for (uint32_t i = 0; i < kCount; i++) {
        // Now and then a datagram larger than the size: a file of its own.
        size_t size = i % 5000 == 2500 ? 50000 : 4 + rng() % 1500;
        sent.push_back(numbered(i, size));
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, sent.back()));
    }
    ASSERT_TRUE(c.wait(60000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    const auto names = reported_files(c.err());
    ASSERT_GT(names.size(), 100u);
    EXPECT_EQ(c.err().find("dropped by this host"), std::string::npos)
        << "the kernel dropped datagrams: the test sent too fast";
    std::vector<std::string> paths;
    for (const auto &n : names) {
        EXPECT_EQ(n.rfind(sub + "/", 0), 0u) << n << " is not in the -d directory";
        paths.push_back(n);
    }
    const auto starts = split_files(paths, sent);
    ASSERT_EQ(starts.size(), names.size() + 1);
    // Each file ends right before the datagram that would take it past the
    // size, or holds one larger datagram alone.
    for (size_t f = 0; f < names.size(); f++) {
        uint64_t total = 0;
        for (size_t i = starts[f]; i < starts[f + 1]; i++) {
            total += sent[i].size();
        }
        if (starts[f + 1] - starts[f] == 1 && total > kSize) {
            continue;  // a large one alone
        }
        EXPECT_LE(total, kSize) << names[f];
        if (f + 1 < names.size()) {
            EXPECT_GT(total + sent[starts[f + 1]].size(), kSize) << names[f] << " ended early";
        }
    }
    // Nothing but the files in the directory, nothing left in the working
    // directory.
    size_t in_sub = 0;
    if (DIR *d = opendir(sub.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                in_sub++;
            }
        }
        closedir(d);
    }
    EXPECT_EQ(in_sub, names.size());
    EXPECT_EQ(dir_.files(), std::vector<std::string>{"summary.jsonl"});

    // One summary line per file, in order, matching the file.
    check_summary(summary, names, starts, [&](const std::vector<json> &lines, size_t f) {
        const json &j = lines[f];
        EXPECT_EQ(j["groups"], json::array({"ff18:5100::"}));
        EXPECT_EQ(j["port"], port_);
        EXPECT_EQ(j["interface"], "veth1");
        struct stat st;
        ASSERT_EQ(stat(names[f].c_str(), &st), 0);
        EXPECT_EQ(j["bytes"], static_cast<uint64_t>(st.st_size));
        EXPECT_EQ(j["unwritten_bytes"], 0);
        EXPECT_EQ(j["frames"], 0);
        EXPECT_EQ(j["host_drops"], 0);
        EXPECT_EQ(j["end"], f + 1 < lines.size() ? "rotate" : "idle");
        EXPECT_LE(utc_ms(j["first_utc"]), utc_ms(j["last_utc"]));
        if (f > 0) {
            EXPECT_LE(utc_ms(lines[f - 1]["last_utc"]), utc_ms(j["first_utc"]));
        }
    });
}

TEST_F(continuous_e2e, time_rotation_ends_each_file_seconds_after_its_first_datagram)
{
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-G", "1", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> sent;
    const int64_t t0 = now_ms();
    for (uint32_t i = 0; now_ms() - t0 < 3300; i++) {
        sent.push_back(numbered(i, 1316));
        ASSERT_TRUE(tx.send(sent.back()));
        sleep_ms(2);  // paced over three periods
    }
    // The recorder has handled the datagrams and waits again when the signal
    // comes.
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    const auto names = reported_files(c.err());
    ASSERT_GE(names.size(), 3u);
    ASSERT_LE(names.size(), 5u);
    std::vector<std::string> paths;
    for (const auto &n : names) {
        paths.push_back(dir_.path() + "/" + n);
    }
    const auto starts = split_files(paths, sent);
    check_summary(summary, names, starts, [&](const std::vector<json> &lines, size_t f) {
        const json &j = lines[f];
        EXPECT_EQ(j["end"], f + 1 < lines.size() ? "rotate" : "stop");
        const int64_t span = utc_ms(j["last_utc"]) - utc_ms(j["first_utc"]);
        EXPECT_LE(span, 1001);  // the clocks are read in whole milliseconds
        if (f + 1 < lines.size()) {
            EXPECT_GT(span, 900) << "a file of a steady stream ended early";
            EXPECT_GE(utc_ms(lines[f + 1]["first_utc"]) - utc_ms(j["first_utc"]), 990);
        }
    });
}

TEST_F(continuous_e2e, header_mode_numbering_runs_on_into_the_next_file)
{
    // Ten payload slots per file.  Frame 25 is lost (its zero frame goes
    // into the file with frame 26), frame 40 comes again late.  After an
    // idle end the next period starts at 0 again.
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-H", "-f", "-w", "1", "-l", "-C", "14080", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::string stream;
    auto send_frame = [&](uint32_t n, int seed) {
        std::string f = numbered(n, 1424);
        f.replace(16, 1408, bytes(1408, seed));
        EXPECT_TRUE(tx.send(f));
        return f.substr(16);
    };
    for (uint32_t n = 0; n < 60; n++) {
        if (n == 25) {
            stream += std::string(1408, '\0');
            continue;
        }
        stream += send_frame(n, static_cast<int>(n));
        if (n == 45) {
            send_frame(40, 999);  // late: dropped
        }
    }
    ASSERT_TRUE(wait_for_err(c, "New log file", 6, 10000)) << c.err();
    std::string second;
    for (uint32_t n = 0; n < 4; n++) {
        second += send_frame(n, 100 + static_cast<int>(n));
    }
    ASSERT_TRUE(wait_for_err(c, "New log file", 7, 10000)) << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));

    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 7u);
    std::string got;
    std::string expect_err = banner();
    for (size_t f = 0; f < 6; f++) {
        const std::string bytes_of_file = file(names[f]);
        EXPECT_EQ(bytes_of_file.size(), 14080u) << names[f];
        got += bytes_of_file;
        expect_err += "[veth1] New log file: " + names[f] + " (10 packets)\n";
        if (f == 2) {
            expect_err +=
                "Warning: Lost 1 frames of 1408 payload bytes, now filled with padding bytes (0)\n";
        }
        if (f == 4) {
            expect_err += "Warning: 1 late or repeated frames dropped\n";
        }
    }
    EXPECT_TRUE(got == stream) << "the payload slots differ";
    EXPECT_TRUE(file(names[6]) == second);
    expect_err += "[veth1] New log file: " + names[6] + " (4 packets)\n";
    EXPECT_EQ(c.err(), expect_err);
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 7u);
    for (size_t f = 0; f < 7; f++) {
        SCOPED_TRACE(lines[f].dump());
        EXPECT_EQ(lines[f]["frames"], f < 6 ? 10 : 4);
        EXPECT_EQ(lines[f]["lost_frames"], f == 2 ? 1 : 0);
        EXPECT_EQ(lines[f]["late_frames"], f == 4 ? 1 : 0);
        EXPECT_EQ(lines[f]["stray_frames"], 0);
        EXPECT_EQ(lines[f]["end"], f < 5 ? "rotate" : "idle");
    }
}

// The status line appears on a terminal, not with -q, and never in a pipe.
TEST_F(continuous_e2e, status_line_only_on_a_terminal)
{
    struct run {
        bool pty;
        bool quiet;
    } runs[] = {{true, false}, {true, true}, {false, false}};
    for (const auto &r : runs) {
        SCOPED_TRACE(std::string(r.pty ? "terminal" : "pipe") + (r.quiet ? " -q" : ""));
        testproc::temp_dir dir;
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        opt.stderr_pty = r.pty;
        std::vector<std::string> args = {"-f", "-w", "1"};
        if (r.quiet) {
            args.push_back("-q");
        }
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, args, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        const int64_t t0 = now_ms();
        int sent = 0;
        while (now_ms() - t0 < 2500) {
            ASSERT_TRUE(tx.send(bytes(1316, sent++)));
            sleep_ms(10);  // paced over the run
            c.drain(0);
        }
        ASSERT_TRUE(c.wait(10000));
        EXPECT_EQ(c.exit_code(), 0);
        const auto names = reported_files(c.err());
        ASSERT_EQ(names.size(), 1u) << c.err();
        std::string report =
            "[veth1] New log file: " + names[0] + " (" + std::to_string(sent) + " packets)";
        std::string plain = banner() + report + "\n";
        if (!r.pty) {
            EXPECT_EQ(c.err(), plain);
            continue;
        }
        // The terminal turns each line break into CR LF.
        std::string crlf;
        for (char ch : plain) {
            if (ch == '\n') {
                crlf += '\r';
            }
            crlf += ch;
        }
        if (r.quiet) {
            EXPECT_EQ(c.err(), crlf);
            continue;
        }
        const std::string &err = c.err();
        // Drawn at the line's start, erased before the report.
        EXPECT_GE(e2e::count_of(err, "\rmcgrab: 0:00:0"), 2u) << err;
        EXPECT_NE(err.find(" datagrams  "), std::string::npos) << err;
        EXPECT_NE(err.find(" Mbit/s  0 dropped  rawfile.temp\033[K"), std::string::npos) << err;
        EXPECT_NE(err.find("\r\033[K" + report + "\r\n"), std::string::npos) << err;
        std::string without = err;
        for (size_t at; (at = without.find("\rmcgrab: ")) != std::string::npos;) {
            size_t end = without.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            without.erase(at, end + 3 - at);
        }
        for (size_t at; (at = without.find("\r\033[K")) != std::string::npos;) {
            without.erase(at, 4);
        }
        EXPECT_EQ(without, crlf);
        port_++;
    }
}

// Reads the process state ('Z' for a zombie) and parent of every process.
std::vector<std::pair<pid_t, char>> children_of(pid_t parent)
{
    std::vector<std::pair<pid_t, char>> found;
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return found;
    }
    while (struct dirent *e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string stat = testproc::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent) {
            found.push_back({pid, state});
        }
    }
    closedir(d);
    return found;
}

TEST_F(continuous_e2e, hook_runs_for_each_file_without_holding_the_recorder_up)
{
    const std::string sub = dir_.path() + "/rec";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string log = dir_.path() + "/hook.log";
    const std::string script = dir_.path() + "/hook.sh";
    {
        std::ofstream s(script);
        // Says when it starts, takes its time, says when it is done.
        s << "#!/bin/sh\necho \"start $# $1\" >> '" << log << "'\nsleep 1\necho \"done $1\" >> '"
          << log << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-d", sub, "-e", script, "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> part(3);
    for (int p = 0; p < 3; p++) {
        for (int i = 0; i < 10; i++) {
            std::string d = bytes(500, p * 100 + i);
            ASSERT_TRUE(tx.send(d));
            part[static_cast<size_t>(p)] += d;
        }
        // The recorder has handled the datagrams and waits again when the
        // signal comes.
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        if (p < 2) {
            c.signal(SIGHUP);
            ASSERT_TRUE(wait_for_err(c, "New log file", static_cast<size_t>(p) + 1, 5000));
        }
    }
    // The second file was finished while the first hook still ran: the
    // recorder did not wait for it.
    const std::string early = testproc::read_file(log);
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(early.find("start 1 " + names[0] + "\n"), std::string::npos) << early;
    EXPECT_EQ(early.find("done " + names[0]), std::string::npos) << early;
    // Once both hooks are done, neither stays as a zombie.
    testproc::wait_until([&] { return e2e::count_of(testproc::read_file(log), "done ") >= 2; },
                         5000, 20);
    // The ended hooks are reaped.
    testproc::wait_until(
        [&] {
            for (const auto &[pid, state] : children_of(c.pid())) {
                if (state == 'Z') {
                    return false;
                }
            }
            return true;
        },
        5000);
    for (const auto &[pid, state] : children_of(c.pid())) {
        EXPECT_NE(state, 'Z') << "zombie hook " << pid;
    }
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    const auto all = reported_files(c.err());
    ASSERT_EQ(all.size(), 3u);
    for (size_t p = 0; p < 3; p++) {
        EXPECT_EQ(all[p].rfind(sub + "/", 0), 0u) << all[p];
        EXPECT_TRUE(testproc::read_file(all[p]) == part[p]) << all[p];
    }
    testproc::wait_until([&] { return e2e::count_of(testproc::read_file(log), "done ") >= 3; },
                         10000, 20);
    const std::string done = testproc::read_file(log);
    for (const auto &n : all) {
        EXPECT_EQ(e2e::count_of(done, "start 1 " + n + "\n"), 1u) << done;
        EXPECT_EQ(e2e::count_of(done, "done " + n + "\n"), 1u) << done;
    }
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 3u);
    const char *ends[] = {"hup", "hup", "stop"};
    for (size_t p = 0; p < 3; p++) {
        EXPECT_EQ(lines[p]["file"], all[p]);
        EXPECT_EQ(lines[p]["datagrams"], 10);
        EXPECT_EQ(lines[p]["end"], ends[p]);
    }
}

TEST_F(continuous_e2e, hook_that_cannot_start_is_reported_and_recording_goes_on)
{
    // There at start, where a missing command is refused; gone by the time
    // the first file ends.
    const std::string missing = dir_.path() + "/no-such-hook";
    {
        std::ofstream hook(missing);
        hook << "#!/bin/sh\n";
    }
    ASSERT_EQ(chmod(missing.c_str(), 0755), 0);
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-l", "-e", missing}));
    ASSERT_EQ(unlink(missing.c_str()), 0);
    testproc::sender tx("ff18:5100::", port_);
    std::string a = bytes(800, 1), b = bytes(900, 2);
    ASSERT_TRUE(tx.send(a));
    ASSERT_TRUE(wait_for_err(c, "cannot run", 1, 10000)) << c.err();
    ASSERT_TRUE(tx.send(b));
    ASSERT_TRUE(wait_for_err(c, "cannot run", 2, 10000)) << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(file(names[0]), a);
    EXPECT_EQ(file(names[1]), b);
    std::string expect = banner();
    for (const auto &n : names) {
        expect += "[veth1] New log file: " + n + " (1 packets)\nmcgrab: cannot run " + missing +
                  " for " + n + ": No such file or directory\n";
    }
    EXPECT_EQ(c.err(), expect);
}

TEST_F(continuous_e2e, summary_without_files_has_one_line_per_period)
{
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1", "-l", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::string out;
    for (int p = 0; p < 2; p++) {
        for (int i = 0; i < 5 + p; i++) {
            std::string d = bytes(300, p * 10 + i);
            ASSERT_TRUE(tx.send(d));
            out += d;
        }
        testproc::wait_until(
            [&] { return json_lines(summary).size() >= static_cast<size_t>(p) + 1; }, 5000, 20);
    }
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.out(), out);
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t p = 0; p < 3; p++) {
        SCOPED_TRACE(lines[p].dump());
        EXPECT_TRUE(lines[p]["file"].is_null());
        EXPECT_EQ(lines[p]["datagrams"], p < 2 ? 5 + p : 0);
        EXPECT_EQ(lines[p]["bytes"], p < 2 ? 300 * (5 + p) : 0);
        EXPECT_EQ(lines[p]["end"], p < 2 ? "idle" : "stop");
        EXPECT_EQ(lines[p]["first_utc"].is_null(), p == 2);
    }
}

// The number and local second of a numbered log name
// "YYYYMMDD-hhmmss-NNNNNN.raw"; number 0 when name is not one.
struct numbered_name {
    uint64_t number = 0;
    time_t second = 0;
};

numbered_name parse_numbered(const std::string &name)
{
    numbered_name n;
    struct tm tm = {};
    unsigned long long number = 0;
    char rest[8] = {};
    if (std::sscanf(name.c_str(), "%4d%2d%2d-%2d%2d%2d-%llu%7s", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &number, rest) != 8 ||
        std::string(rest) != ".raw" || name.size() < 26) {
        return n;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    n.number = number;
    n.second = mktime(&tm);
    return n;
}

// Thousands of files of the same second: each is named at once, numbered
// in the order it was made, holds its datagram, and a plain sort of the
// names gives that order.  With a stop at once, the run still ends within
// a second or so, and no file is left empty.
TEST_F(continuous_e2e, thousands_of_files_in_one_second_each_hold_their_datagram)
{
    const struct {
        uint32_t count;
        bool stop_at_once;  // the stop comes right after the last datagram is sent
    } runs[] = {{4000, false}, {20000, true}};
    for (const auto &r : runs) {
        SCOPED_TRACE(std::to_string(r.count) + (r.stop_at_once ? " stopped at once" : ""));
        testproc::temp_dir dir;
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-C", "1"}, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        std::vector<std::string> sent;
        for (uint32_t i = 0; i < r.count; i++) {
            sent.push_back(numbered(i, 200));
            ASSERT_NO_FATAL_FAILURE(send_paced(tx, sent.back()));
        }
        if (!r.stop_at_once) {
            // The last one's file is in progress until the stop.
            ASSERT_TRUE(wait_for_err(c, "New log file", r.count - 1, 60000))
                << e2e::count_of(c.err(), "New log file") << " files";
        }
        const int64_t t0 = now_ms();
        c.signal(SIGTERM);
        ASSERT_TRUE(c.wait(5000)) << "the stop was not honoured";
        EXPECT_LT(now_ms() - t0, 5000);
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);

        const auto names = reported_files(c.err());
        if (!r.stop_at_once) {
            ASSERT_EQ(names.size(), r.count);
            EXPECT_EQ(c.err().find("not written"), std::string::npos);
        }
        ASSERT_FALSE(names.empty());
        // The files on disk are the reported ones, in the order of a plain
        // sort, numbered from 1 on, each holding its datagram.
        std::vector<std::string> on_disk;
        for (const auto &f : dir.files()) {
            on_disk.push_back(f);
        }
        EXPECT_EQ(on_disk, names) << "left behind or out of order";
        for (size_t f = 0; f < names.size(); f++) {
            const numbered_name n = parse_numbered(names[f]);
            ASSERT_EQ(n.number, f + 1) << names[f];
            const std::string got = testproc::read_file(dir.path() + "/" + names[f]);
            ASSERT_FALSE(got.empty()) << names[f] << " is empty";
            ASSERT_TRUE(got == sent[f]) << names[f] << " does not hold datagram " << f;
        }
    }
}

// --align with -G 1: every file holds the datagrams of one clock second,
// the seconds in the names step by one, and the files together are the
// stream.
TEST_F(continuous_e2e, aligned_files_are_clock_seconds)
{
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-G", "1", "--align", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> sent;
    const int64_t t0 = now_ms();
    for (uint32_t i = 0; now_ms() - t0 < 3300; i++) {
        sent.push_back(numbered(i, 1316));
        ASSERT_TRUE(tx.send(sent.back()));
        sleep_ms(2);  // paced over four seconds of the clock
    }
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    const auto names = reported_files(c.err());
    ASSERT_GE(names.size(), 4u) << c.err();
    ASSERT_LE(names.size(), 5u) << c.err();
    std::vector<std::string> paths;
    for (size_t f = 0; f < names.size(); f++) {
        paths.push_back(dir_.path() + "/" + names[f]);
        const numbered_name n = parse_numbered(names[f]);
        EXPECT_EQ(n.number, f + 1) << names[f];
        if (f > 0) {
            EXPECT_EQ(n.second - parse_numbered(names[f - 1]).second, 1) << names[f];
        }
    }
    const auto starts = split_files(paths, sent);
    check_summary(summary, names, starts, [&](const std::vector<json> &lines, size_t f) {
        const json &j = lines[f];
        EXPECT_EQ(j["end"], f + 1 < lines.size() ? "rotate" : "stop");
        // First and latest datagram in the same clock second.
        EXPECT_EQ(utc_ms(j["first_utc"]) / 1000, utc_ms(j["last_utc"]) / 1000);
        if (f > 0) {
            EXPECT_EQ(utc_ms(j["first_utc"]) / 1000, utc_ms(lines[f - 1]["first_utc"]) / 1000 + 1);
        }
    });
}

// At most eight hooks run at once; the others wait, and when the run ends
// every waiting one is started.  The hooks run in sessions of their own.
TEST_F(continuous_e2e, hooks_run_eight_at_a_time_and_all_start_by_the_end)
{
    const std::string log = dir_.path() + "/hook.log";
    const std::string release = dir_.path() + "/release";
    const std::string script = dir_.path() + "/hook.sh";
    {
        std::ofstream s(script);
        // Says when it starts, waits (bounded) for the release, says when
        // it is done.
        s << "#!/bin/sh\necho \"start $1\" >> '" << log << "'\ni=0\nwhile [ ! -e '" << release
          << "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\necho \"done $1\" >> '" << log
          << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string sub = dir_.path() + "/rec";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-C", "1", "-d", sub, "-e", script}));
    constexpr size_t kFiles = 30;
    testproc::sender tx("ff18:5100::", port_);
    for (size_t i = 0; i < kFiles + 1; i++) {  // the last one is the file in progress
        ASSERT_TRUE(tx.send(numbered(static_cast<uint32_t>(i), 100)));
    }
    ASSERT_TRUE(wait_for_err(c, "New log file", kFiles, 10000)) << c.err();
    ASSERT_TRUE(testproc::wait_until(
        [&] { return e2e::count_of(testproc::read_file(log), "start ") == 8; }, 10000, 10));
    auto live_hooks = [&] {
        size_t n = 0;
        for (const auto &[pid, state] : children_of(c.pid())) {
            n += state != 'Z' ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(live_hooks(), 8u);
    // Each in a session of its own: not the recorder's.
    const auto session_of = [](pid_t pid) {
        const std::string stat = testproc::read_file("/proc/" + std::to_string(pid) + "/stat");
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        (void)std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d %d", &state, &ppid, &pgrp,
                          &session);
        return session;
    };
    for (const auto &[pid, state] : children_of(c.pid())) {
        EXPECT_EQ(session_of(pid), pid) << "hook " << pid << " shares a session";
        EXPECT_NE(session_of(pid), session_of(c.pid()));
    }
    EXPECT_EQ(e2e::count_of(testproc::read_file(log), "start "), 8u);
    // The end of the run starts every waiting hook, the last file's too.
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), kFiles + 1);
    EXPECT_TRUE(testproc::wait_until(
        [&] { return e2e::count_of(testproc::read_file(log), "start ") == kFiles + 1; }, 10000, 10))
        << testproc::read_file(log);
    std::ofstream(release).put('\n');
    EXPECT_TRUE(testproc::wait_until(
        [&] { return e2e::count_of(testproc::read_file(log), "done ") == kFiles + 1; }, 30000, 20));
    const std::string done = testproc::read_file(log);
    for (size_t f = 0; f < names.size(); f++) {
        EXPECT_EQ(e2e::count_of(done, "start " + names[f] + "\n"), 1u) << names[f];
        // The first eight files' hooks started first.
        if (f < 8) {
            EXPECT_LT(done.find("start " + names[f] + "\n"), done.find("done ")) << names[f];
        }
    }
}

// Runtime messages quote the directory, the files and the hook with their
// control bytes escaped, as the refusals do.
TEST_F(continuous_e2e, messages_escape_control_bytes_of_names)
{
    const std::string sub = dir_.path() + "/r\x1b[2J\n";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // There at start, where a missing command is refused; gone by the time
    // the file ends.
    const std::string hook = dir_.path() + "/no\thook\x7f";
    {
        std::ofstream script(hook);
        script << "#!/bin/sh\n";
    }
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-d", sub, "-e", hook}));
    ASSERT_EQ(unlink(hook.c_str()), 0);
    testproc::sender tx("ff18:5100::", port_);
    const std::string d = bytes(300, 7);
    ASSERT_TRUE(tx.send(d));
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    std::vector<std::string> raw;
    DIR *dp = opendir(sub.c_str());
    ASSERT_NE(dp, nullptr);
    while (struct dirent *e = readdir(dp)) {
        if (e->d_name[0] != '.') {
            raw.push_back(e->d_name);
        }
    }
    closedir(dp);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(testproc::read_file(sub + "/" + raw[0]), d);
    const std::string shown_dir = dir_.path() + "/r\\x1b[2J\\n";
    const std::string shown = shown_dir + "/" + raw[0];
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + shown + " (1 packets)\n" +
                           "mcgrab: cannot run " + dir_.path() + "/no\\thook\\x7f for " + shown +
                           ": No such file or directory\n");
}

}  // namespace
