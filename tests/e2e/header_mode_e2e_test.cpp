// Header mode end to end: sequenced frames sent in the private namespace,
// the real binary recording them with -H; exact file bytes, reports and
// warnings, files split where the sender restarted, and zero fills that
// end at a full disk, a stop request or the idle time-out.  Every fill
// goes to a small private tmpfs or to a pipe the test empties and drops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "json_lines.h"
#include "tmpfs.h"

namespace {

using e2e::now_ms;
using testproc::sleep_ms;

constexpr size_t kPayload = 1408;

class header_mode_e2e : public mcgrab_e2e {
protected:
    // A frame: big-endian number, 12 header bytes of noise, then the payload.
    static std::string frame(uint32_t number, size_t len, int seed)
    {
        std::string f = bytes(len, seed);
        const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                            static_cast<char>(number >> 8), static_cast<char>(number)};
        f.replace(0, len < 4 ? len : 4, be, len < 4 ? len : 4);
        return f;
    }

    // The 1408-byte slot a sent frame fills: its payload cut or padded.
    static std::string slot(const std::string &sent)
    {
        std::string s = sent.substr(16);
        s.resize(kPayload, '\0');
        return s;
    }

    static std::string report(const std::string &name, uint64_t packets)
    {
        return "[veth1] New log file: " + name + " (" + std::to_string(packets) + " packets)\n";
    }

    // The warnings of a file's report that the counts call for, in order.
    static std::string warnings(uint64_t lost, uint64_t late = 0, uint64_t stray = 0)
    {
        std::string w;
        if (lost != 0) {
            w += "Warning: Lost " + std::to_string(lost) +
                 " frames of 1408 payload bytes, now filled with padding bytes (0)\n";
        }
        if (late != 0) {
            w += "Warning: " + std::to_string(late) + " late or repeated frames dropped\n";
        }
        if (stray != 0) {
            w += "Warning: " + std::to_string(stray) + " stray frames dropped\n";
        }
        return w;
    }

    static std::string mismatch(size_t len)
    {
        return "Expected header length mismatch " + std::to_string(len) + " != 1424!\n";
    }

    // The wall-clock time 50 ms before now as the summary writes times
    // (ISO 8601, UTC, milliseconds): texts of that one form compare as the
    // times they name.  A file timed by a datagram sent after this call
    // has a first_utc no smaller.
    static std::string utc_just_before_now()
    {
        const auto at = std::chrono::system_clock::now() - std::chrono::milliseconds(50);
        const time_t t = std::chrono::system_clock::to_time_t(at);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() %
            1000;
        struct tm tm;
        gmtime_r(&t, &tm);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(ms));
        return text;
    }

    // The names of the files the report lines name, in report order.
    static std::vector<std::string> reported_files(const std::string &err)
    {
        std::vector<std::string> names;
        const std::string key = "New log file: ";
        for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
            const size_t from = at + key.size();
            names.push_back(err.substr(from, err.find(' ', from) - from));
        }
        return names;
    }
};

struct sent_frame {
    uint32_t number;
    size_t len = 1424;
};

// numbers first..last at full length.
std::vector<sent_frame> run_of(uint32_t first, uint32_t last)
{
    std::vector<sent_frame> v;
    for (uint32_t n = first; n <= last; n++) {
        v.push_back({n});
    }
    return v;
}

std::vector<sent_frame> operator+(std::vector<sent_frame> a, const std::vector<sent_frame> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> indexes(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; i++) {
        v.push_back(i);
    }
    return v;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n zero frames.
std::vector<int> zeros(int n)
{
    return std::vector<int>(static_cast<size_t>(n), -1);
}

// One recorded file: the indexes of the sent frames whose slots fill it
// (-1 a zero frame), the counts its report gives, and the datagrams
// shorter than a header its summary counts.
struct file_expect {
    std::vector<int> slots;
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t stray = 0;
    uint64_t shorts = 0;
};

struct file_case {
    const char *name;
    std::vector<sent_frame> frames;
    std::vector<file_expect> files;  // in report order
    std::vector<size_t> mismatched;  // lengths reported as mismatched, in order
};

TEST_F(header_mode_e2e, files_hold_payload_slots_in_number_order_with_reports)
{
    const file_case cases[] = {
        {"in_order", run_of(0, 2), {{{0, 1, 2}}}, {}},
        {"one_missing", {{0}, {1}, {3}, {4}}, {{{0, 1, -1, 2, 3}, 1}}, {}},
        {"first_frame_five", {{5}}, {{{-1, -1, -1, -1, -1, 0}, 5}}, {}},
        {"late_and_repeated_counted",
         {{0}, {1}, {3}, {2}, {1}, {4}},
         {{{0, 1, -1, 2, 5}, 1, 2}},
         {}},
        // The frame far ahead is dropped, the frames after it all kept.
        {"stray",
         run_of(0, 99) + std::vector<sent_frame>{{100000}} + run_of(100, 199),
         {{indexes(0, 99) + indexes(101, 200), 0, 0, 1}},
         {}},
        {"top_bit_is_a_stray", {{0}, {0x80000001u}, {1}}, {{{0, 2}, 0, 0, 1}}, {}},
        // The sender restarted its numbering, far ahead and then far back.
        {"restart_forward_and_back",
         run_of(0, 9) + run_of(1000000, 1000004) + run_of(0, 2),
         {{indexes(0, 9)}, {indexes(10, 14)}, {indexes(15, 17)}},
         {}},
        {"far_first_frame_numbers_the_file", run_of(3000000, 3000003), {{indexes(0, 3)}}, {}},
        // Gaps: up to 1024 filled at once; a longer one only when the frame
        // after it is followed by its successor, else that frame is a stray.
        {"gap_at_the_fill_limit",
         {{0}, {1025}, {1026}},
         {{indexes(0, 0) + zeros(1024) + indexes(1, 2), 1024}},
         {}},
        {"far_ahead_pairs_fill_their_gaps",
         {{0}, {2001}, {2002}, {4003}, {4004}},
         {{indexes(0, 0) + zeros(2000) + indexes(1, 2) + zeros(2000) + indexes(3, 4), 4000}},
         {}},
        {"far_ahead_without_successor_is_a_stray",
         {{0}, {2001}, {1}, {2}, {5000}},
         {{{0, 2, 3}, 0, 0, 2}},
         {}},
        // Every frame keeps its slot: short payloads padded, long ones cut.
        {"odd_lengths_keep_the_slots",
         {{0, 1000}, {1}, {2, 3000}, {3, 12}, {3, 17}, {5, 1425}},
         {{{0, 1, 2, 4, -1, 5}, 1, 0, 0, 1}},
         {1000, 3000, 12, 17, 1425}},
    };
    int k = 0;
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.name);
        // A group of its own per case, so no earlier membership is mistaken
        // for this recorder's join.
        const std::string group = "ff18:5100::" + std::to_string(++k);
        testproc::temp_dir dir;
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        const std::string summary = dir_.path() + "/summary" + std::to_string(k) + ".jsonl";
        ASSERT_NO_FATAL_FAILURE(
            start_recorder(c, {"-H", "-f", "-w", "1", "-j", summary}, group.c_str(), opt));
        testproc::sender tx(group.c_str(), port_);
        std::vector<std::string> sent;
        for (size_t i = 0; i < fc.frames.size(); i++) {
            const int seed = k * 1000 + static_cast<int>(i);
            sent.push_back(frame(fc.frames[i].number, fc.frames[i].len, seed));
            ASSERT_TRUE(tx.send(sent.back()));
        }
        ASSERT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);

        const std::vector<std::string> names = reported_files(c.err());
        ASSERT_EQ(names.size(), fc.files.size()) << c.err();
        EXPECT_EQ(dir.files().size(), names.size()) << "no other file is left";
        std::string err = banner(group + " ");
        for (size_t len : fc.mismatched) {
            err += mismatch(len);
        }
        for (size_t f = 0; f < names.size(); f++) {
            SCOPED_TRACE("file " + std::to_string(f));
            const file_expect &fe = fc.files[f];
            std::string expect;
            for (int s : fe.slots) {
                expect += s < 0 ? std::string(kPayload, '\0') : slot(sent[static_cast<size_t>(s)]);
            }
            ASSERT_TRUE(is_log_name(names[f])) << names[f];
            std::string got = testproc::read_file(dir.path() + "/" + names[f]);
            EXPECT_EQ(got.size(), expect.size());
            EXPECT_TRUE(got == expect) << "file bytes differ";
            err += report(names[f], fe.slots.size()) + warnings(fe.lost, fe.late, fe.stray);
        }
        EXPECT_EQ(c.err(), err);
        // The summary: the same counts per file, each file but the last
        // ended by the sender's restart; every datagram is counted once in
        // one file: written (its payload has a slot), late, stray or short.
        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), names.size());
        uint64_t datagrams = 0;
        for (size_t f = 0; f < names.size(); f++) {
            SCOPED_TRACE(lines[f].dump());
            const file_expect &fe = fc.files[f];
            EXPECT_EQ(lines[f]["file"], names[f]);
            EXPECT_EQ(lines[f]["frames"], fe.slots.size());
            EXPECT_EQ(lines[f]["lost_frames"], fe.lost);
            EXPECT_EQ(lines[f]["late_frames"], fe.late);
            EXPECT_EQ(lines[f]["stray_frames"], fe.stray);
            EXPECT_EQ(lines[f]["short_datagrams"], fe.shorts);
            EXPECT_EQ(lines[f]["bytes"], fe.slots.size() * kPayload);
            EXPECT_EQ(lines[f]["end"], f + 1 < names.size() ? "restart" : "idle");
            // Frames are not inspected as a stream.
            EXPECT_EQ(lines[f]["payload"], "frames");
            EXPECT_FALSE(lines[f].contains("ts_packets"));
            EXPECT_FALSE(lines[f].contains("rtp_lost"));
            const auto payloads = static_cast<uint64_t>(
                std::count_if(fe.slots.begin(), fe.slots.end(), [](int s) { return s >= 0; }));
            EXPECT_EQ(lines[f]["datagrams"], payloads);
            datagrams += payloads + fe.late + fe.stray + fe.shorts;
        }
        EXPECT_EQ(datagrams, fc.frames.size());
        port_++;
    }
}

TEST_F(header_mode_e2e, every_period_starts_again_at_number_zero)
{
    // The second burst starts at 0 again; its frames must not be taken as
    // late.  The third burst starts at 2: two zero frames of its own.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1", "-l"}));
    testproc::sender tx("ff18:5100::", port_);
    const std::vector<std::vector<uint32_t>> bursts = {{0, 1, 2}, {0, 1}, {2, 3}};
    std::vector<std::string> expect;
    int seed = 0;
    size_t ended = 0;
    for (const auto &burst : bursts) {
        std::string e;
        if (burst[0] != 0) {
            e.append(burst[0] * kPayload, '\0');
        }
        for (uint32_t n : burst) {
            std::string f = frame(n, 1424, ++seed);
            ASSERT_TRUE(tx.send(f));
            e += f.substr(16);
        }
        expect.push_back(e);
        // A second of silence ends the period.
        ASSERT_TRUE(e2e::wait_for_err(c, "New log file", ++ended, 5000)) << c.err();
    }
    ASSERT_NO_FATAL_FAILURE(stop(c));
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(dir_.files(), raw);
    for (size_t i = 0; i < raw.size(); i++) {
        EXPECT_TRUE(file(raw[i]) == expect[i]) << raw[i];
    }
    EXPECT_EQ(c.err(),
              banner() + report(raw[0], 3) + report(raw[1], 2) + report(raw[2], 4) + warnings(2));
}

TEST_F(header_mode_e2e, frames_stepping_far_ahead_write_no_zeros)
{
    // A hostile sender: 200 frames each 65536 ahead of the one before.
    // None is followed by its successor, so none is filled up to: the
    // file holds frame 0 alone, the rest are strays, and the 4 MiB disk
    // (a fill of 65535 frames is 88 MiB) is never near full.
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=4m");
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    constexpr uint32_t kFrames = 200;
    const std::string first = frame(0, 1424, 1);
    ASSERT_TRUE(tx.send(first));
    for (uint32_t i = 1; i < kFrames; i++) {
        ASSERT_TRUE(tx.send(frame(i * 65536, 1424, static_cast<int>(i) + 1)));
        if (i % 20 == 0) {
            sleep_ms(1);  // keep the receive queue short
        }
    }
    ASSERT_TRUE(c.wait(10000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    const auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(file(raw[0]) == slot(first)) << file(raw[0]).size() << " bytes";
    EXPECT_EQ(c.err(), banner() + report(raw[0], 1) + warnings(0, 0, kFrames - 1));
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["datagrams"], 1);
    EXPECT_EQ(lines[0]["frames"], 1);
    EXPECT_EQ(lines[0]["lost_frames"], 0);
    EXPECT_EQ(lines[0]["stray_frames"], kFrames - 1);
    EXPECT_EQ(lines[0]["bytes"], kPayload);
    EXPECT_EQ(lines[0]["unwritten_bytes"], 0);
}

TEST_F(header_mode_e2e, datagrams_without_a_slot_start_no_period_and_leave_no_file)
{
    // Short, stray, late and held frames bring no slot: without -l the
    // idle time-out passes and the run goes on (no period began), and the
    // stop leaves no file, no report and no summary line.  With -l after
    // a recorded period the same: no second file.
    struct {
        const char *name;
        std::vector<sent_frame> before;  // a period recorded first (with -l)
        std::vector<sent_frame> frames;  // then these, which bring no slot
    } cases[] = {
        {"short datagram", {}, {{0, 10}}},
        {"stray", {}, {{100000}}},
        {"far ahead, held for its successor", {}, {{3000}}},
        {"late", {}, {{0xffffffffu}}},
        {"several", {}, {{0, 15}, {100000}, {200000}, {2000}, {0xfffffffeu}, {1, 4}}},
        {"after a recorded period", {{0}, {1}}, {{100000}, {0, 10}, {5000}}},
    };
    int k = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string group = "ff18:5100::" + std::to_string(++k);
        testproc::temp_dir dir;
        testproc::child::options opt;
        opt.cwd = dir.path();
        const std::string summary = dir_.path() + "/summary" + std::to_string(k) + ".jsonl";
        std::vector<std::string> args = {"-H", "-f", "-w", "1", "-j", summary};
        if (!tc.before.empty()) {
            args.push_back("-l");
        }
        testproc::child c;
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, args, group.c_str(), opt));
        testproc::sender tx(group.c_str(), port_);
        std::string err = banner(group + " ");
        std::string expect;
        int seed = k * 100;
        for (const auto &f : tc.before) {
            const std::string sent = frame(f.number, f.len, ++seed);
            ASSERT_TRUE(tx.send(sent));
            expect += slot(sent);
        }
        if (!tc.before.empty()) {
            ASSERT_TRUE(e2e::wait_for_err(c, "New log file", 1, 5000)) << c.err();
            const auto names = reported_files(c.err());
            ASSERT_EQ(names.size(), 1u);
            err += report(names[0], tc.before.size());
        }
        for (const auto &f : tc.frames) {
            ASSERT_TRUE(tx.send(frame(f.number, f.len, ++seed)));
            if (f.len != 1424) {
                err += mismatch(f.len);
            }
        }
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        // Past the idle time-out: a period begun by any of them would
        // have ended, and the run with it.
        EXPECT_FALSE(c.wait(1500)) << "the run ended: " << c.err();
        ASSERT_NO_FATAL_FAILURE(stop(c));
        EXPECT_EQ(c.err(), err);
        const auto files = dir.files();
        ASSERT_EQ(files.size(), tc.before.empty() ? 0u : 1u);
        if (!tc.before.empty()) {
            EXPECT_TRUE(testproc::read_file(dir.path() + "/" + files[0]) == expect);
        }
        EXPECT_EQ(json_lines(summary).size(), tc.before.empty() ? 0u : 1u);
        port_++;
    }
}

TEST_F(header_mode_e2e, short_datagrams_neither_start_nor_keep_a_period)
{
    // A short datagram first: no period begins, and the file is named and
    // timed by frame 0, which comes later.  Short datagrams every 250 ms
    // after it do not hold the period open: it ends a second after frame 0
    // while they still come.
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    const std::string runt = frame(7, 10, 1);
    ASSERT_TRUE(tx.send(runt));
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    EXPECT_FALSE(c.wait(1200)) << "a short datagram began a period: " << c.err();
    const std::string before_first = utc_just_before_now();
    const std::string first = frame(0, 1424, 2);
    ASSERT_TRUE(tx.send(first));
    constexpr int kShorts = 20;  // 5 s of them
    int sent = 0;
    while (sent < kShorts) {
        ASSERT_TRUE(tx.send(runt));
        sent++;
        if (c.wait(250)) {
            break;
        }
    }
    ASSERT_TRUE(c.wait(5000));
    EXPECT_LT(sent, kShorts) << "short datagrams kept the period alive";
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    const auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(file(raw[0]) == slot(first));
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["datagrams"], 1);
    EXPECT_EQ(lines[0]["frames"], 1);
    // The first short one and those within the period, each reported.
    const uint64_t shorts = lines[0]["short_datagrams"].get<uint64_t>();
    EXPECT_GE(shorts, 2u);
    EXPECT_LE(shorts, static_cast<uint64_t>(sent) + 1);
    std::string err = banner();
    for (uint64_t i = 0; i < shorts; i++) {
        err += mismatch(10);
    }
    EXPECT_EQ(c.err(), err + report(raw[0], 1));
    EXPECT_GE(lines[0]["first_utc"].get<std::string>(), before_first)
        << "the file is timed by the short datagram";
}

TEST_F(header_mode_e2e, held_frame_begins_the_period_with_its_successor)
{
    // Frame 3000 is held for its successor: no period begins, the idle
    // time-out passes and the run goes on.  When 3001 comes, the period
    // begins: 3000 zero frames and both payloads, the file timed by 3001.
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    const std::string held = frame(3000, 1424, 1);
    ASSERT_TRUE(tx.send(held));
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    EXPECT_FALSE(c.wait(1200)) << "the held frame began a period: " << c.err();
    const std::string before_successor = utc_just_before_now();
    const std::string successor = frame(3001, 1424, 2);
    ASSERT_TRUE(tx.send(successor));
    ASSERT_TRUE(c.wait(5000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    const auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(file(raw[0]) == std::string(3000 * kPayload, '\0') + slot(held) + slot(successor));
    EXPECT_EQ(c.err(), banner() + report(raw[0], 3002) + warnings(3000));
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["datagrams"], 2);
    EXPECT_EQ(lines[0]["frames"], 3002);
    EXPECT_EQ(lines[0]["lost_frames"], 3000);
    EXPECT_EQ(lines[0]["stray_frames"], 0);
    EXPECT_GE(lines[0]["first_utc"].get<std::string>(), before_successor)
        << "the file is timed by the held frame";
}

TEST_F(header_mode_e2e, standard_output_gets_the_slots_through_a_restart)
{
    // Without -f a restart changes nothing but the numbering: the output
    // goes on, and there is no report.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string expect;
    int seed = 0;
    for (uint32_t n : {0u, 2u, 1u, 3u, 900000u, 900001u, 900003u}) {
        std::string f = frame(n, 1424, ++seed);
        ASSERT_TRUE(tx.send(f));
        if (n == 2 || n == 900003) {
            expect += std::string(kPayload, '\0');
        }
        if (n != 1) {
            expect += f.substr(16);
        }
    }
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_TRUE(c.out() == expect) << "standard output differs (" << c.out().size() << " bytes)";
    EXPECT_EQ(c.err(), banner());
    EXPECT_TRUE(dir_.files().empty());
}

// Standard output into a pipe that a thread of the test empties at a
// bounded rate, dropping what it reads except the first slot: a zero fill
// of 65535 frames (92 MB) then takes seconds.
class slow_reader {
public:
    explicit slow_reader(const std::string &fifo)
    {
        fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~slow_reader()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    slow_reader(const slow_reader &) = delete;
    slow_reader &operator=(const slow_reader &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint64_t total() const { return total_; }
    // The writer is gone and everything it wrote is read.
    bool at_end() const { return at_end_; }
    bool only_zeros_after_the_first_slot() const { return zeros_only_; }
    // The first 1408 bytes read (valid once total() reaches them).
    std::string first_slot() const { return std::string(first_, first_ + kPayload); }

private:
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr int kPauseMs = 3;  // about 20 MB/s

    void run()
    {
        std::vector<char> chunk(kChunk);
        char *buf = chunk.data();
        while (!stop_) {
            ssize_t n = read(fd_, buf, kChunk);
            if (n <= 0) {
                struct pollfd p = {fd_, POLLIN, 0};
                (void)poll(&p, 1, 5);
                if (n == 0) {
                    at_end_ = at_end_ || total_ > 0;
                    sleep_ms(1);  // no writer (yet, or any more)
                }
                continue;
            }
            for (ssize_t i = 0; i < n; i++) {
                const uint64_t at = total_ + static_cast<uint64_t>(i);
                if (at < kPayload) {
                    first_[at] = buf[i];
                } else if (buf[i] != 0) {
                    zeros_only_ = false;
                }
            }
            total_ += static_cast<uint64_t>(n);
            sleep_ms(kPauseMs);  // the reader's rate: the point of the reader
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> total_{0};
    std::atomic<bool> zeros_only_{true};
    std::atomic<bool> at_end_{false};
    char first_[kPayload] = {};
};

TEST_F(header_mode_e2e, stop_request_and_idle_time_out_end_a_slow_fill)
{
    struct {
        const char *name;
        std::vector<std::string> args;
        bool stop;  // else the idle time-out must end it
    } cases[] = {
        {"stop request", {"-H"}, true},
        {"idle time-out", {"-H", "-w", "1"}, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string fifo = dir_.path() + "/out.fifo";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        slow_reader reader(fifo);
        ASSERT_TRUE(reader.ok());
        testproc::child c;
        testproc::child::options opt;
        opt.stdout_path = fifo;
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, k.args, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        const std::string first = frame(0, 1424, 1);
        ASSERT_TRUE(tx.send(first));
        // 65535 zero frames, asked for by the pair of frames after the gap.
        ASSERT_TRUE(tx.send(frame(65536, 1424, 2)));
        ASSERT_TRUE(tx.send(frame(65537, 1424, 3)));
        const int64_t sent_at = now_ms();

        // Wait until the fill is well under way.
        testproc::wait_until([&] { return reader.total() >= (4u << 20); }, 5000, 5);
        ASSERT_GE(reader.total(), 4u << 20) << "no zero fill seen";
        int64_t from = sent_at;
        if (k.stop) {
            from = now_ms();
            c.signal(SIGTERM);
        }
        ASSERT_TRUE(c.wait(8000)) << "still filling";
        const int64_t took = now_ms() - from;
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        // The whole fill takes more than 4 s at the reader's rate.
        EXPECT_LT(took, k.stop ? 1000 : 2500) << "the fill was not cut short";
        EXPECT_EQ(c.err(), banner());

        // The reader gets what was written: the first slot, then whole zero
        // frames only, fewer than the fill asked for.
        // The reader takes the rest of the pipe at its own rate.
        ASSERT_TRUE(testproc::wait_until([&] { return reader.at_end(); }, 5000, 5));
        const uint64_t total = reader.total();
        EXPECT_EQ(total % kPayload, 0u) << total << " bytes";
        EXPECT_LT(total, 65536u * kPayload);
        EXPECT_TRUE(reader.first_slot() == first.substr(16));
        EXPECT_TRUE(reader.only_zeros_after_the_first_slot());
        port_++;
    }
}

TEST_F(header_mode_e2e, fills_stop_at_the_first_failed_write)
{
    // A 1 MiB disk and five hundred pairs of frames, each pair 65536
    // ahead of the number expected: 46 GB of zero frames asked for.  Each
    // fill gives up at its first failed write, so the period ends at its
    // idle time-out as if nothing had happened, and the report tells the
    // slots, the losses and the bytes that did not reach the file.
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=1m");
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    constexpr uint32_t kFills = 500;
    const std::string first = frame(0, 1424, 1);
    ASSERT_TRUE(tx.send(first));
    uint32_t expected = 1;
    for (uint32_t i = 1; i <= kFills; i++) {
        const uint32_t n = expected + 65536;
        ASSERT_TRUE(tx.send(frame(n, 1424, static_cast<int>(2 * i))));
        ASSERT_TRUE(tx.send(frame(n + 1, 1424, static_cast<int>(2 * i + 1))));
        expected = n + 2;
        if (i % 10 == 0) {
            sleep_ms(1);  // keep the receive queue short
        }
    }
    const int64_t sent_at = now_ms();
    ASSERT_TRUE(c.wait(20000));
    EXPECT_LT(now_ms() - sent_at, 5000) << "the fills went on writing into a full disk";
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    const std::string got = file(raw[0]);
    ASSERT_GE(got.size(), kPayload);
    ASSERT_LE(got.size(), 1u << 20);
    EXPECT_TRUE(got.substr(0, kPayload) == first.substr(16));
    EXPECT_EQ(got.find_first_not_of('\0', kPayload), std::string::npos)
        << "only zero frames after the first slot";
    const uint64_t slots = 1 + uint64_t{kFills} * 65538;
    const uint64_t missing = slots * kPayload - got.size();
    EXPECT_EQ(c.err(), banner() + "mcgrab: write error on rawfile.temp: No space left on device\n" +
                           report(raw[0], slots) + warnings(uint64_t{kFills} * 65536) +
                           "Warning: " + std::to_string(missing) + " bytes were not written to " +
                           raw[0] + "\n");
}

TEST_F(header_mode_e2e, closed_standard_output_pipe_cuts_a_zero_fill_short)
{
    // A fill into a pipe whose reader is gone: the run ends with status 1
    // at once instead of copying zeros into nothing.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder_into_closed_pipe(c, {"-H", "-w", "5"}));
    testproc::sender tx("ff18:5100::", port_);
    ASSERT_TRUE(tx.send(frame(0, 1424, 1)));
    ASSERT_TRUE(tx.send(frame(65536, 1424, 2)));
    ASSERT_TRUE(tx.send(frame(65537, 1424, 3)));
    ASSERT_TRUE(c.wait(4000)) << "still filling into a closed pipe";
    EXPECT_TRUE(c.exited()) << "ended by signal " << c.term_signal();
    EXPECT_EQ(c.exit_code(), 1);
    EXPECT_EQ(c.err(), banner() + "mcgrab: write error on standard output: Broken pipe\n");
}

}  // namespace
