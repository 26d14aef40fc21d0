// The recorder with receive offload, end to end: a sender with
// segmentation offload hands the kernel trains of datagrams, which reach
// the recorder as coalesced buffers; every rule that counts or cuts
// datagrams must see each datagram as without offload (--no-offload):
// the packets of the reports, header-mode frames and their gaps, the -C
// boundaries and the count of -c, the stream inspection and -u, also
// inside a coalesced buffer and where a buffer is written whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e.h"
#include "stalled_pipe.h"
#include "gso_sender.h"
#include "json_lines.h"

namespace {

constexpr const char *kGroup = "ff18:5100::";
constexpr size_t kBlock = 1316;
constexpr size_t kPayload = 1408;

// Header-mode frame number n with a payload of its own.
std::string frame(uint32_t n)
{
    std::string f(16, '\0');
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    for (size_t i = 0; i < kPayload; i++) {
        f += static_cast<char>(n * 31 + i * 7);
    }
    return f;
}

struct recorder_case {
    const char *name;
    std::vector<std::string> args;
    // The trains the sender hands the kernel, one sendmsg each.
    std::vector<std::vector<std::string>> trains;
    // What the recording's files hold, and the lines of its report.
    std::vector<std::string> files;
    std::vector<std::string> reports;  // after "New log file: NAME "
    // -j: the datagrams and bytes of each file's summary line (none: no -j).
    std::vector<std::pair<uint64_t, uint64_t>> summary = {};
};

class offload_recorder_e2e : public mcgrab_e2e {
protected:
    // Starts the recorder with args, writing to the stalled pipe out, and
    // waits until it waits for datagrams.
    void start_on_pipe(testproc::child &rec, const testproc::stalled_pipe &out,
                       const std::vector<std::string> &args)
    {
        testproc::child::options opt;
        opt.stdout_path = out.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, args, kGroup, opt));
        ASSERT_TRUE(e2e::wait_for_receive_wait(rec, port_));
    }

    void run_case(const recorder_case &rc, bool offload)
    {
        SCOPED_TRACE(std::string(rc.name) + (offload ? "" : ", --no-offload"));
        port_++;
        testproc::temp_dir dir;
        testproc::child rec;
        testproc::child::options opt;
        opt.cwd = dir.path();
        std::vector<std::string> args = rc.args;
        const std::string summary = dir.path() + "/summary.jsonl";
        if (!rc.summary.empty()) {
            args.insert(args.end(), {"-j", summary});
        }
        if (!offload) {
            args.push_back("--no-offload");
        }
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, args, kGroup, opt));
        testgso::gso_sender tx(kGroup, port_);
        ASSERT_TRUE(tx.ok());
        for (const auto &train : rc.trains) {
            ASSERT_TRUE(tx.send_train(train, train.front().size())) << std::strerror(errno);
        }
        ASSERT_TRUE(rec.wait(10000)) << "recorder did not end";
        EXPECT_EQ(rec.exit_code(), 0);
        const std::vector<std::string> names = e2e::reported_files(rec.err());
        ASSERT_EQ(names.size(), rc.files.size()) << rec.err();
        EXPECT_EQ(dir.files().size(), names.size() + (rc.summary.empty() ? 0 : 1))
            << "no other file is left";
        std::string err = banner(std::string(kGroup) + " ");
        for (size_t f = 0; f < names.size(); f++) {
            const std::string got = testproc::read_file(dir.path() + "/" + names[f]);
            EXPECT_EQ(got.size(), rc.files[f].size()) << "file " << f;
            EXPECT_TRUE(got == rc.files[f]) << "file " << f << " differs";
            err += "[veth1] New log file: " + names[f] + " " + rc.reports[f];
        }
        EXPECT_EQ(rec.err(), err);
        if (!rc.summary.empty()) {
            const auto lines = json_lines(summary);
            ASSERT_EQ(lines.size(), rc.summary.size());
            for (size_t f = 0; f < lines.size(); f++) {
                EXPECT_EQ(lines[f]["datagrams"], rc.summary[f].first) << lines[f].dump();
                EXPECT_EQ(lines[f]["bytes"], rc.summary[f].second) << lines[f].dump();
            }
        }
    }
};

// Datagrams from..from+count-1 of 1316 bytes each, the last of last bytes.
std::vector<std::string> blocks(size_t from, size_t count, size_t last = kBlock)
{
    std::vector<std::string> v;
    for (size_t i = from; i < from + count; i++) {
        std::string b(i + 1 == from + count ? last : kBlock, '\0');
        for (size_t k = 0; k < b.size(); k++) {
            b[k] = static_cast<char>(i * 131 + k * 7 + 1);
        }
        // Version 0 in the top bits, so that no block reads as RTP and
        // the files report no stream damage.
        b[0] = static_cast<char>(b[0] & 0x3f);
        v.push_back(b);
    }
    return v;
}

// RTP datagrams (version 2, a dynamic payload type, no extension) of
// 1316 bytes with sequence numbers from..from+count-1 but those in gaps;
// their payloads do not read as TS.
std::vector<std::string> rtp_blocks(uint16_t from, uint16_t count,
                                    const std::vector<uint16_t> &gaps = {})
{
    std::vector<std::string> v;
    for (uint16_t seq = from; seq < from + count; seq++) {
        if (std::find(gaps.begin(), gaps.end(), seq) != gaps.end()) {
            continue;
        }
        std::string b = blocks(seq, 1).front();
        b[0] = static_cast<char>(0x80);
        b[1] = 96;
        b[2] = static_cast<char>(seq >> 8);
        b[3] = static_cast<char>(seq);
        v.push_back(b);
    }
    return v;
}

// The RTP payloads of the datagrams (-u).
std::string payloads(const std::vector<std::vector<std::string>> &trains)
{
    std::string all;
    for (const auto &t : trains) {
        for (const auto &d : t) {
            all += d.substr(12);
        }
    }
    return all;
}

std::string joined(const std::vector<std::vector<std::string>> &trains, size_t from = 0,
                   size_t count = SIZE_MAX)
{
    std::string all;
    size_t i = 0;
    for (const auto &t : trains) {
        for (const auto &d : t) {
            if (i >= from && i - from < count) {
                all += d;
            }
            i++;
        }
    }
    return all;
}

TEST_F(offload_recorder_e2e, each_datagram_of_a_coalesced_buffer_counts_and_cuts_as_sent_alone)
{
    std::vector<recorder_case> cases;
    {
        // Raw: every datagram is a packet of the report, the short last
        // one of a train too.
        recorder_case c{
            "raw", {"-f", "-w", "1"}, {blocks(0, 40), blocks(40, 40, 400), blocks(80, 17)}, {}, {}};
        c.files = {joined(c.trains)};
        c.reports = {"(97 packets)\n"};
        c.summary = {{97, c.files[0].size()}};
        cases.push_back(c);
    }
    {
        // Header mode: frames 0 to 119 but 50 to 59, in trains of 40: the
        // gap inside a coalesced buffer becomes ten zero frames.
        recorder_case c{"header mode", {"-H", "-f", "-w", "1"}, {{}, {}, {}}, {}, {}};
        std::string file;
        for (uint32_t n = 0; n < 120; n++) {
            const bool lost = n >= 50 && n < 60;
            if (!lost) {
                c.trains[n < 40 ? 0 : n < 80 ? 1 : 2].push_back(frame(n));
            }
            file += lost ? std::string(kPayload, '\0') : frame(n).substr(16);
        }
        c.files = {file};
        c.reports = {"(120 packets)\nWarning: Lost 10 frames of 1408 payload bytes, now filled "
                     "with padding bytes (0)\n"};
        cases.push_back(c);
    }
    {
        // -C: 7 datagrams of 1316 bytes fit 9300, the 8th begins the next
        // file, inside the coalesced buffers of trains of 40.
        recorder_case c{"-C",
                        {"-f", "-w", "1", "-C", "9300"},
                        {blocks(0, 40), blocks(40, 40), blocks(80, 20)},
                        {},
                        {}};
        for (size_t f = 0; f * 7 < 100; f++) {
            c.files.push_back(joined(c.trains, f * 7, 7));
            const size_t n = f * 7 + 7 <= 100 ? 7 : 100 - f * 7;
            c.reports.push_back(std::string("(").append(std::to_string(n)).append(" packets)\n"));
            c.summary.push_back({n, n * kBlock});
        }
        cases.push_back(c);
    }
    {
        // -C far apart: 75 datagrams fit 100000; the first buffer goes in
        // whole, the second crosses the end, the third goes whole into the
        // next file.
        recorder_case c{"-C across one buffer",
                        {"-f", "-w", "1", "-C", "100000"},
                        {blocks(0, 40), blocks(40, 40), blocks(80, 20)},
                        {},
                        {}};
        c.files = {joined(c.trains, 0, 75), joined(c.trains, 75)};
        c.reports = {"(75 packets)\n", "(25 packets)\n"};
        c.summary = {{75, 75 * kBlock}, {25, 25 * kBlock}};
        cases.push_back(c);
    }
    {
        // -C of exactly two buffers: the third begins the next file.
        recorder_case c{"-C at a buffer's end",
                        {"-f", "-w", "1", "-C", std::to_string(80 * kBlock)},
                        {blocks(0, 40), blocks(40, 40), blocks(80, 20)},
                        {},
                        {}};
        c.files = {joined(c.trains, 0, 80), joined(c.trains, 80)};
        c.reports = {"(80 packets)\n", "(20 packets)\n"};
        c.summary = {{80, 80 * kBlock}, {20, 20 * kBlock}};
        cases.push_back(c);
    }
    const std::string rtp_lost = "Warning: stream damaged: 0 continuity errors, 0 sync errors, 0 "
                                 "transport errors, 3 RTP datagrams lost\n";
    {
        // The stream inspection sees each datagram of a buffer: the gaps
        // inside one are lost RTP datagrams.
        recorder_case c{"RTP gaps",
                        {"-f", "-w", "1"},
                        {rtp_blocks(0, 40, {5, 6}), rtp_blocks(40, 40, {77})},
                        {},
                        {}};
        c.files = {joined(c.trains)};
        c.reports = {"(77 packets)\n" + rtp_lost};
        c.summary = {{77, 77 * kBlock}};
        cases.push_back(c);
    }
    {
        // -u: the payload of each datagram of a buffer.
        recorder_case c{"-u",
                        {"-f", "-w", "1", "-u"},
                        {rtp_blocks(0, 40, {5, 6}), rtp_blocks(40, 40, {77})},
                        {},
                        {}};
        c.files = {payloads(c.trains)};
        c.reports = {"(77 packets)\n" + rtp_lost};
        c.summary = {{77, 77 * (kBlock - 12)}};
        cases.push_back(c);
    }
    {
        // -c: the count ends the recording inside the second buffer.
        recorder_case c{"-c", {"-f", "-c", "50"}, {blocks(0, 40), blocks(40, 40)}, {}, {}};
        c.files = {joined(c.trains, 0, 50)};
        c.reports = {"(50 packets)\n"};
        cases.push_back(c);
    }
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(run_case(c, true));
        ASSERT_NO_FATAL_FAILURE(run_case(c, false));
    }
}

// After a train of 2, trains of 40, 2, 40 and 3 come in one batch (the
// recorder is stopped while they are sent): buffers of very different
// lengths side by side in the queue; the file still holds every datagram
// in the order sent.
TEST_F(offload_recorder_e2e, trains_of_mixed_lengths_in_one_batch_keep_their_order)
{
    const std::vector<std::vector<std::string>> first = {blocks(0, 2)};
    const std::vector<std::vector<std::string>> rest = {blocks(2, 40), blocks(42, 2),
                                                        blocks(44, 40), blocks(84, 3, 500)};
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "--no-offload");
        port_++;
        testproc::temp_dir dir;
        testproc::child rec;
        testproc::child::options opt;
        opt.cwd = dir.path();
        std::vector<std::string> args = {"-f", "-w", "1"};
        if (!offload) {
            args.push_back("--no-offload");
        }
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, args, kGroup, opt));
        testgso::gso_sender tx(kGroup, port_);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx.send_train(first[0], kBlock)) << std::strerror(errno);
        ASSERT_TRUE(e2e::wait_for_receive_wait(rec, port_));
        ASSERT_TRUE(testproc::stop_process(rec.pid()));
        for (const auto &train : rest) {
            ASSERT_TRUE(tx.send_train(train, kBlock)) << std::strerror(errno);
        }
        ASSERT_TRUE(testproc::wait_until([&] { return e2e::rx_queue(port_) > 0; }, 5000));
        ASSERT_EQ(::kill(rec.pid(), SIGCONT), 0);
        ASSERT_TRUE(rec.wait(10000)) << "recorder did not end";
        EXPECT_EQ(rec.exit_code(), 0);
        const std::vector<std::string> names = e2e::reported_files(rec.err());
        ASSERT_EQ(names.size(), 1u) << rec.err();
        std::string want = joined(first);
        want += joined(rest);
        const std::string got = testproc::read_file(dir.path() + "/" + names[0]);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the file holds every datagram in the order sent";
        EXPECT_EQ(rec.err(), banner(std::string(kGroup) + " ") +
                                 "[veth1] New log file: " + names[0] + " (87 packets)\n");
    }
}

using testproc::stalled_pipe;

// Small coalesced buffers take the queue's room of their bytes, not of the
// longest buffer there may be: with standard output blocked, 280 trains of
// 2 datagrams (737 KB) go into a queue of 1 MiB while the socket, whose
// buffer holds a few dozen of them, is emptied after each; once the output
// is read again, all of them are written.
TEST_F(offload_recorder_e2e, small_coalesced_buffers_fill_the_queue_by_their_bytes)
{
    constexpr int kTrains = 280;
    testproc::temp_dir dir;
    stalled_pipe out(dir.path());
    ASSERT_TRUE(out.ok());
    const std::string summary = dir.path() + "/summary.jsonl";
    testproc::child rec;
    ASSERT_NO_FATAL_FAILURE(
        start_on_pipe(rec, out, {"-w", "1", "-Q", "1M", "-b", "65536", "-j", summary}));
    testgso::gso_sender tx(kGroup, port_);
    ASSERT_TRUE(tx.ok());
    std::string sent;
    int queued = 0;
    for (; queued < kTrains; queued++) {
        const auto train = blocks(static_cast<size_t>(queued) * 2, 2);
        ASSERT_TRUE(tx.send_train(train, kBlock)) << std::strerror(errno);
        sent += joined({train});
        if (!testproc::wait_until([&] { return e2e::rx_queue(port_) == 0; }, 2000, 1)) {
            break;
        }
    }
    EXPECT_EQ(queued, kTrains) << "the queue took no more";
    std::string got;
    ASSERT_TRUE(out.read_until_end(rec, &got, 20000));
    EXPECT_EQ(rec.exit_code(), 0);
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["queue_drops"], 0) << lines[0].dump();
    EXPECT_EQ(lines[0]["host_drops"], 0) << lines[0].dump();
    EXPECT_TRUE(got == sent) << "everything sent is written, in order";
}

// A queue of 1 MiB that single datagrams have nearly filled while standard
// output is blocked, then trains of 40: a coalesced buffer that finds no
// room in the queue waits in the socket while its buffer has room, as a
// datagram does when the queue is full; once that buffer is near full the
// buffers are taken and dropped, and every datagram of them counts as
// dropped by the queue.  Each datagram the kernel delivered is in the
// summary's datagrams or its queue drops, and the report's warning gives
// the same count.  Where the socket holds them, the trains come while the
// recorder is stopped, so that its first receive after the single
// datagrams finds them all at once.
TEST_F(offload_recorder_e2e, coalesced_buffers_wait_for_room_in_the_queue_and_count_when_dropped)
{
    struct drop_case {
        const char *name;
        const char *rcvbuf;  // -b; the kernel's buffer is twice that
        int trains;
        long pace;  // bytes the socket may hold before the next train
        bool drops;
        bool stopped;  // the recorder stopped while the trains are sent
    };
    const drop_case cases[] = {
        {"the socket holds the trains", "4194304", 20, 4L << 20, false, true},
        {"the socket fills", "1048576", 60, 1600L << 10, true, false},
    };
    constexpr int kSingles = 600;  // of the 682 the queue holds
    constexpr int kPerTrain = 40;
    for (const auto &dc : cases) {
        SCOPED_TRACE(dc.name);
        port_++;
        testproc::temp_dir dir;
        stalled_pipe out(dir.path());
        ASSERT_TRUE(out.ok());
        const std::string summary = dir.path() + "/summary.jsonl";
        testproc::child rec;
        ASSERT_NO_FATAL_FAILURE(
            start_on_pipe(rec, out, {"-w", "1", "-Q", "1M", "-b", dc.rcvbuf, "-j", summary}));
        const std::vector<std::string> singles = blocks(0, kSingles);
        std::string sent;
        {
            testproc::sender tx(kGroup, port_);
            for (const auto &d : singles) {
                ASSERT_TRUE(
                    testproc::wait_until([&] { return e2e::rx_queue(port_) <= dc.pace; }, 5000, 1));
                ASSERT_TRUE(tx.send(d));
                sent += d;
            }
        }
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                return e2e::rx_queue(port_) == 0 &&
                       testproc::some_thread_blocked_in(rec.pid(), {SYS_writev, SYS_write});
            },
            5000));
        testgso::gso_sender tx(kGroup, port_);
        ASSERT_TRUE(tx.ok());
        if (dc.stopped) {
            ASSERT_TRUE(testproc::stop_process(rec.pid()));
        }
        for (int t = 0; t < dc.trains; t++) {
            ASSERT_TRUE(
                testproc::wait_until([&] { return e2e::rx_queue(port_) <= dc.pace; }, 5000, 1));
            const auto train = blocks(
                static_cast<size_t>(kSingles) + static_cast<size_t>(t) * kPerTrain, kPerTrain);
            ASSERT_TRUE(tx.send_train(train, kBlock)) << std::strerror(errno);
            sent += joined({train});
        }
        if (dc.stopped) {
            rec.signal(SIGCONT);
        }
        std::string got;
        ASSERT_TRUE(out.read_until_end(rec, &got, 20000));
        EXPECT_TRUE(rec.exited());
        EXPECT_EQ(rec.exit_code(), 0);
        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), 1u);
        const auto &j = lines[0];
        SCOPED_TRACE(j.dump());
        const uint64_t datagrams = j["datagrams"], queue_drops = j["queue_drops"];
        EXPECT_EQ(j["host_drops"], 0) << "the test sent too fast";
        EXPECT_EQ(datagrams + queue_drops, static_cast<uint64_t>(kSingles + dc.trains * kPerTrain));
        EXPECT_EQ(got.size(), datagrams * kBlock);
        std::string err = banner(std::string(kGroup) + " ");
        if (dc.drops) {
            EXPECT_GT(queue_drops, 0u) << "the socket's buffer never filled";
            // What was written is whole datagrams as sent, in order, with
            // those dropped left out.
            EXPECT_TRUE(e2e::sent_in_order(got, sent, kBlock)) << "a datagram written was not sent";
            err += e2e::drop_warnings(0, queue_drops);
        } else {
            EXPECT_EQ(queue_drops, 0u);
            EXPECT_TRUE(got == sent) << "everything sent is written, in order";
        }
        EXPECT_EQ(rec.err(), err);
    }
}

}  // namespace
