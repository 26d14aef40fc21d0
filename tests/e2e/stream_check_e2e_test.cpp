// The stream inspection end to end: a transport stream in RTP recorded with
// -u is the plain stream, a stream with known damage gives the exact
// warning line and summary counts, files cut by -C keep the continuity
// (and -C counts what -u writes), and other payloads carry no stream keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_lines.h"

namespace {

using e2e::reported_files;
using json = nlohmann::json;

constexpr int kPids[] = {0x100, 0x101, 0x102};

// A transport stream of kPids in turn, each PID with its own counter.
class ts_source {
public:
    // The next packet; skip_counter: the counter jumps one ahead first.
    std::string next(bool skip_counter = false)
    {
        const int pid = kPids[index_++ % 3];
        unsigned &cc = counters_[pid - kPids[0]];
        if (skip_counter) {
            cc++;
        }
        std::string p = packet(pid, cc++ & 0x0f);
        return p;
    }
    static std::string packet(int pid, unsigned cc)
    {
        std::string p(188, static_cast<char>(pid & 0xff));
        p[0] = 0x47;
        p[1] = static_cast<char>(pid >> 8 & 0x1f);
        p[2] = static_cast<char>(pid & 0xff);
        p[3] = static_cast<char>(0x10 | cc);
        return p;
    }
    // Seven packets.
    std::string datagram()
    {
        std::string d;
        for (int k = 0; k < 7; k++) {
            d += next();
        }
        return d;
    }

private:
    size_t index_ = 0;
    unsigned counters_[3] = {};
};

// payload in RTP with sequence number seq; with a few CSRCs, an extension
// or padding by form (0: none of them).
std::string rtp(uint16_t seq, const std::string &payload, int form = 0)
{
    const int csrcs = form == 1 ? 2 : 0;
    const bool ext = form == 2;
    const int pad = form == 3 ? 5 : 0;
    std::string d(12, '\0');
    d[0] = static_cast<char>(0x80 | (pad > 0 ? 0x20 : 0) | (ext ? 0x10 : 0) | csrcs);
    d[1] = 33;
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq & 0xff);
    d[8] = 0x12;  // SSRC
    d.append(4u * static_cast<unsigned>(csrcs), '\x33');
    if (ext) {
        d += std::string("\xbe\xde\x00\x03", 4);
        d.append(12, '\x44');
    }
    d += payload;
    if (pad > 0) {
        d.append(static_cast<size_t>(pad - 1), '\0');
        d += static_cast<char>(pad);
    }
    return d;
}

class stream_check_e2e : public mcgrab_e2e {
protected:
    // Sends d no faster than the recorder reads (as continuous_e2e does).
    void send_paced(testproc::sender &tx, const std::string &d)
    {
        static const long limit = default_buffer_granted() ? (1L << 20) : (32L << 10);
        ASSERT_TRUE(testproc::wait_until([&] { return e2e::rx_queue(port_) <= limit; }, 10000, 1));
        ASSERT_TRUE(tx.send(d));
    }

    // The recorder ends by its idle time-out with status 0 and the kernel
    // dropped nothing.
    void expect_clean_end(testproc::child &c)
    {
        ASSERT_TRUE(c.wait(20000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_EQ(c.err().find("dropped by this host"), std::string::npos)
            << "the kernel dropped datagrams: the test sent too fast";
    }

    static std::string report(const std::string &name, size_t packets)
    {
        return "[veth1] New log file: " + name + " (" + std::to_string(packets) + " packets)\n";
    }
};

TEST_F(stream_check_e2e, clean_rtp_ts_recorded_with_strip_rtp_is_the_plain_stream)
{
    constexpr int kCount = 200;
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-u", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    ts_source ts;
    std::string plain;
    for (int i = 0; i < kCount; i++) {
        const std::string d = ts.datagram();
        plain += d;
        // The numbers run across 65535 -> 0; every form of header.
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, rtp(static_cast<uint16_t>(65450 + i), d, i % 4)));
    }
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(c));
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(file(names[0]) == plain) << "the recording is not the plain stream";
    EXPECT_EQ(c.err(), banner() + report(names[0], kCount)) << "no warning for a clean stream";
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    const json &j = lines[0];
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["payload"], "rtp-ts");
    EXPECT_EQ(j["datagrams"], kCount);
    EXPECT_EQ(j["bytes"], kCount * 1316);
    EXPECT_EQ(j["ts_packets"], kCount * 7);
    EXPECT_EQ(j["ts_sync_errors"], 0);
    EXPECT_EQ(j["ts_transport_errors"], 0);
    EXPECT_EQ(j["cc_errors"], 0);
    EXPECT_EQ(j["pids"], 3);
    EXPECT_EQ(j["rtp_lost"], 0);
    EXPECT_EQ(j["rtp_duplicates"], 0);
    EXPECT_EQ(j["rtp_reordered"], 0);
}

// Known damage: datagram 10 carries a null packet whose sync byte is
// wrong, datagram 20 a packet with transport_error_indicator, datagram 30
// never comes (one RTP number, and a continuity error on each of the three
// PIDs), datagram 35 skips a counter, and datagram 40 repeats a packet once
// (a legal duplicate).  Recorded as it came (no -u).
TEST_F(stream_check_e2e, damaged_stream_gives_the_warning_line_and_the_counts)
{
    constexpr int kCount = 60;
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    ts_source ts;
    std::string recorded;
    uint64_t sent = 0;
    for (int i = 0; i < kCount; i++) {
        std::string d;
        for (int k = 0; k < 7; k++) {
            if (i == 10 && k == 3) {
                std::string null_packet = ts_source::packet(0x1fff, 0);
                null_packet[0] = 0x07;
                d += null_packet;
                continue;
            }
            std::string p = ts.next(i == 35 && k == 0);
            if (i == 20 && k == 5) {
                p[1] = static_cast<char>(p[1] | 0x80);
            }
            d += p;
            if (i == 40 && k == 2) {
                d += p;
            }
        }
        if (i == 30) {
            continue;
        }
        const std::string datagram = rtp(static_cast<uint16_t>(1000 + i), d);
        recorded += datagram;
        sent++;
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, datagram));
    }
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(c));
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(file(names[0]) == recorded) << "without -u the datagrams are written whole";
    EXPECT_EQ(c.err(), banner() + report(names[0], sent) +
                           "Warning: stream damaged: 4 continuity errors, 1 sync errors, 1 "
                           "transport errors, 1 RTP datagrams lost\n");
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    const json &j = lines[0];
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["payload"], "rtp-ts");
    EXPECT_EQ(j["datagrams"], sent);
    EXPECT_EQ(j["bytes"], recorded.size());
    EXPECT_EQ(j["ts_packets"], sent * 7);  // one more (the repeat), one less (the bad sync)
    EXPECT_EQ(j["ts_sync_errors"], 1);
    EXPECT_EQ(j["ts_transport_errors"], 1);
    EXPECT_EQ(j["cc_errors"], 4);
    EXPECT_EQ(j["pids"], 3);
    EXPECT_EQ(j["rtp_lost"], 1);
    EXPECT_EQ(j["rtp_duplicates"], 0);
    EXPECT_EQ(j["rtp_reordered"], 0);
}

// -C 13160 with -u: ten stripped datagrams of 1316 bytes fill a file
// exactly (unstripped, nine would).  The counters and numbers go on across
// every cut: together the files are the plain stream, and damage right at
// a cut is the next file's: the first datagram of file 3 skips a
// continuity counter, the sender's numbering skips one before the first
// datagram of file 6.  A state begun anew in each file would see neither.
TEST_F(stream_check_e2e, size_rotation_carries_the_stream_state_and_counts_what_is_written)
{
    constexpr int kFiles = 10;
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-f", "-w", "1", "-u", "-C", "13160", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    ts_source ts;
    std::string plain;
    for (int i = 0; i < kFiles * 10; i++) {
        std::string d;
        for (int k = 0; k < 7; k++) {
            d += ts.next(i == 30 && k == 0);
        }
        plain += d;
        const auto seq = static_cast<uint16_t>(65500 + i + (i >= 60 ? 1 : 0));
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, rtp(seq, d)));
    }
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(c));
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), static_cast<size_t>(kFiles));
    std::string joined;
    std::string err = banner();
    for (size_t f = 0; f < names.size(); f++) {
        joined += file(names[f]);
        err += report(names[f], 10);
        if (f == 3) {
            err += "Warning: stream damaged: 1 continuity errors, 0 sync errors, 0 transport "
                   "errors, 0 RTP datagrams lost\n";
        }
        if (f == 6) {
            err += "Warning: stream damaged: 0 continuity errors, 0 sync errors, 0 transport "
                   "errors, 1 RTP datagrams lost\n";
        }
    }
    EXPECT_TRUE(joined == plain) << "the files together are not the plain stream";
    EXPECT_EQ(c.err(), err);
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles));
    for (size_t f = 0; f < lines.size(); f++) {
        const json &j = lines[f];
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(j["payload"], "rtp-ts");
        EXPECT_EQ(j["datagrams"], 10);
        EXPECT_EQ(j["bytes"], 13160);
        EXPECT_EQ(j["ts_packets"], 70);
        EXPECT_EQ(j["pids"], 3);
        EXPECT_EQ(j["cc_errors"], f == 3 ? 1 : 0);
        EXPECT_EQ(j["rtp_lost"], f == 6 ? 1 : 0);
        EXPECT_EQ(j["end"], f + 1 < lines.size() ? "rotate" : "idle");
    }
}

// On a terminal the status line shows the run's continuity errors and RTP
// losses so far, before the file; the warning follows the report.
TEST_F(stream_check_e2e, status_line_shows_continuity_errors_and_rtp_losses)
{
    testproc::child c;
    testproc::child::options opt;
    opt.stderr_pty = true;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1"}, "ff18:5100::", opt));
    testproc::sender tx("ff18:5100::", port_);
    ts_source ts;
    const std::string shown = "1 cc errors  1 RTP lost  rawfile.temp\033[K";
    const int64_t t0 = e2e::now_ms();
    uint16_t seq = 0;
    for (int i = 0; i < 2000 && e2e::now_ms() - t0 < 10000; i++) {
        std::string d;
        for (int k = 0; k < 7; k++) {
            d += ts.next(i == 5 && k == 0);  // one continuity error
        }
        seq = static_cast<uint16_t>(seq + (i == 3 ? 2 : 1));  // one number lost
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, rtp(seq, d)));
        c.drain(5);  // while the line is not shown, about 200 datagrams a second
        if (c.err().find(shown) != std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    const std::string &err = c.err();
    EXPECT_NE(err.find(" Mbit/s  0 dropped  " + shown), std::string::npos) << err;
    const auto names = reported_files(err);
    ASSERT_EQ(names.size(), 1u) << err;
    EXPECT_NE(err.find(" packets)\r\nWarning: stream damaged: 1 continuity errors, 0 sync errors, "
                       "0 transport errors, 1 RTP datagrams lost\r\n"),
              std::string::npos)
        << err;
}

// Neither RTP nor TS, and plain TS: the payload names them, and only the
// keys of what the file carries are there; -u writes both as they are.
TEST_F(stream_check_e2e, other_and_plain_ts_payloads_have_their_own_keys)
{
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1", "-l", "-u", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::string out;
    std::string other = bytes(300, 5);
    other[0] = 0x00;  // version 0: not RTP
    for (int i = 0; i < 3; i++) {
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, other));
        out += other;
    }
    ASSERT_TRUE(testproc::wait_until([&] { return json_lines(summary).size() >= 1; }, 5000, 20));
    ts_source ts;
    for (int i = 0; i < 3; i++) {
        const std::string d = ts.datagram();
        ASSERT_NO_FATAL_FAILURE(send_paced(tx, d));
        out += d;
    }
    ASSERT_TRUE(testproc::wait_until([&] { return json_lines(summary).size() >= 2; }, 5000, 20));
    ASSERT_NO_FATAL_FAILURE(stop(c));
    EXPECT_TRUE(c.out() == out);
    EXPECT_EQ(c.err().find("Warning"), std::string::npos) << c.err();
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["payload"], "other");
    EXPECT_FALSE(lines[0].contains("ts_packets"));
    EXPECT_FALSE(lines[0].contains("rtp_lost"));
    EXPECT_EQ(lines[1]["payload"], "ts");
    EXPECT_EQ(lines[1]["ts_packets"], 21);
    EXPECT_EQ(lines[1]["cc_errors"], 0);
    EXPECT_FALSE(lines[1].contains("rtp_lost"));
    EXPECT_TRUE(lines[2]["payload"].is_null()) << "the period of the stop had no datagram";
}

// -u with an RTP datagram that has no payload (only its header): nothing of
// it is written, yet it counts and is inspected in its own file.  The lost
// sequence number before it is this file's damage, also when it comes in a
// batch of its own, after the bytes before it were written.
TEST_F(stream_check_e2e, rtp_datagram_without_payload_is_inspected_in_its_file)
{
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-u", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    ts_source ts;
    const std::string d = ts.datagram();
    ASSERT_NO_FATAL_FAILURE(send_paced(tx, rtp(500, d)));
    const std::string temp = dir_.path() + "/rawfile.temp";
    ASSERT_TRUE(testproc::wait_until([&] { return testproc::read_file(temp).size() == d.size(); },
                                     5000, 1));
    ASSERT_NO_FATAL_FAILURE(send_paced(tx, rtp(502, "")));
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(c));
    const auto names = reported_files(c.err());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(file(names[0]) == d);
    EXPECT_EQ(c.err(), banner() + report(names[0], 2) +
                           "Warning: stream damaged: 0 continuity errors, 0 sync errors, 0 "
                           "transport errors, 1 RTP datagrams lost\n");
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["datagrams"], 2);
    EXPECT_EQ(lines[0]["rtp_lost"], 1) << lines[0].dump();
}

}  // namespace
