// The send modes end to end: mcgrab -t and -x in the private namespace,
// received by the recorder itself or by a plain endpoint of the library.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "datagrams.h"
#include "e2e.h"
#include "mcast.h"
#include "ts_stream.h"
#include "veth_pair.h"

namespace {

constexpr int kBlock = 1316;
constexpr size_t kFrame = 1424;
constexpr size_t kPayload = 1408;
constexpr const char *kGroup = "ff18:5100::";
const std::string kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
    "<seconds timeout> -H\n";

// A datagram as a receiving socket saw it: its bytes, when the kernel took
// it (nanoseconds) and the hop limit it came with.
struct timed {
    std::string data;
    int64_t ns;
    int hops;
};

// Header-mode frame number n with payload (at most 1408 bytes, padded).
std::string frame(uint32_t n, const std::string &payload)
{
    std::string f(kFrame, '\0');
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    std::memcpy(&f[16], payload.data(), payload.size());
    return f;
}

// The random sender's buffer: 131072 bytes of the unseeded generator.
std::string random_buffer()
{
    std::srand(1);
    std::string buffer(131072, '\0');
    for (auto &byte : buffer) {
        byte = static_cast<char>(std::rand() & 0xff);
    }
    return buffer;
}

// Checks that got went out at rate bits per second of UDP payload: the
// time from the first to the last datagram is what the bits before the
// last take at that rate (generous upwards: a loaded machine may stall a
// sender), and no 10 ms hold more than twice the rate's share (a catch-up
// after a stall of up to 10 ms) and two datagrams.
void expect_paced(const std::vector<timed> &got, double rate, double expect_s)
{
    ASSERT_GE(got.size(), 2u);
    const double took = static_cast<double>(got.back().ns - got.front().ns) / 1e9;
    EXPECT_GE(took, 0.95 * expect_s) << "sent too fast";
    EXPECT_LE(took, 1.5 * expect_s) << "sent too slowly";
    size_t largest = 0;
    for (const timed &t : got) {
        largest = std::max(largest, t.data.size());
    }
    const double allowed = 2 * rate / 8 * 0.010 + 2.0 * static_cast<double>(largest);
    size_t j = 0;
    double window = 0, most = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // the datagrams in [got[i].ns, got[i].ns + 10 ms)
        while (j < got.size() && got[j].ns < got[i].ns + 10'000'000) {
            window += static_cast<double>(got[j].data.size());
            j++;
        }
        most = std::max(most, window);
        window -= static_cast<double>(got[i].data.size());
    }
    EXPECT_LE(most, allowed) << "a burst: " << most << " bytes within 10 ms";
}

std::string join_words(const std::vector<std::string> &words)
{
    std::string s;
    for (const auto &w : words) {
        s += (s.empty() ? "" : " ") + w;
    }
    return s;
}

class senders_e2e : public mcgrab_e2e {
protected:
    // Runs mcgrab as a sender to group entry 0 with input on standard input
    // and waits for its end.
    void run_sender(testproc::child &c, const std::vector<std::string> &args,
                    const std::string &input, const char *ifname = "veth0")
    {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-i", ifname};
        full.insert(full.end(), args.begin(), args.end());
        testproc::child::options opt;
        opt.stdin_data = input;
        opt.stdin_devnull = false;
        ASSERT_NO_FATAL_FAILURE(start(c, full, opt));
        ASSERT_TRUE(c.wait(10000)) << "sender did not end";
    }

    // A receiving endpoint of the library on veth1 with room for a long
    // burst, so that nothing a fast sender sends is dropped by the test.
    udp_context *open_receiver(const char *group)
    {
        udp_context *rx = client_udp_open_str(group, port_, "veth1");
        if (rx != nullptr) {
            int size = 64 << 20;
            if (setsockopt(rx->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
                (void)setsockopt(rx->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
        return rx;
    }

    // As open_receiver, with the kernel's time stamp and the hop limit of
    // every datagram.
    udp_context *open_timed_receiver(const char *group)
    {
        udp_context *rx = open_receiver(group);
        int on = 1;
        if (rx != nullptr &&
            (setsockopt(rx->sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
             setsockopt(rx->sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0)) {
            udp_close(rx);
            return nullptr;
        }
        return rx;
    }

    // Datagrams that reach rx within timeout_ms of each other, at most max,
    // with their time stamps and hop limits.
    static std::vector<timed> receive_timed(udp_context *rx, size_t max, int timeout_ms)
    {
        std::vector<timed> got;
        timed t{"", -1, -1};
        while (got.size() < max &&
               testrx::receive_with_control(rx->sock, timeout_ms, &t.data, [&](const cmsghdr *c) {
                   if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                       struct timespec ts;
                       std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                       t.ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                   } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                       std::memcpy(&t.hops, CMSG_DATA(c), sizeof t.hops);
                   }
               })) {
            got.push_back(t);
            t = timed{"", -1, -1};
        }
        return got;
    }

    // Runs "before exec mcgrab -p PORT -i veth0 args after" through sh, so
    // that standard input may come from a redirection or a pipe, and waits
    // for its end.
    void run_shell(testproc::child &c, const std::string &before, const std::string &args,
                   const std::string &after, int timeout_ms = 10000)
    {
        const std::string line = before + " exec " + MCGRAB_BINARY + " -p " +
                                 std::to_string(port_) + " -i veth0 " + args + " " + after;
        testproc::child::options opt;
        opt.cwd = dir_.path();
        ASSERT_TRUE(c.start({"/bin/sh", "-c", line}, opt));
        ASSERT_TRUE(c.wait(timeout_ms)) << "sender did not end";
    }

    // Moves to a port of its own, runs the sender tx with args and input to
    // its end, and sets *got to the datagrams that a receiver of kGroup
    // opened before it got within timeout_ms of each other, at most max.
    void send_and_receive(testproc::child &tx, const std::vector<std::string> &args,
                          const std::string &input, size_t max, int timeout_ms,
                          std::vector<std::string> *got)
    {
        port_++;
        udp_context *rx = open_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        run_sender(tx, args, input);
        if (!HasFatalFailure()) {
            *got = receive(rx, max, timeout_ms);
        }
        udp_close(rx);
    }

    // Datagrams that reach rx within timeout_ms of each other, at most max.
    static std::vector<std::string> receive(udp_context *rx, size_t max, int timeout_ms)
    {
        return testrx::receive(rx, max, timeout_ms);
    }
};

TEST_F(senders_e2e, every_byte_of_standard_input_goes_out_in_blocks_in_order)
{
    struct input_case {
        size_t input_size;
        int datagrams;
    };
    // A short last block is a datagram of its own length.
    for (const input_case ic :
         {input_case{kBlock + kBlock / 2, 2}, input_case{3 * kBlock, 3}, input_case{100, 1}}) {
        SCOPED_TRACE(ic.input_size);
        port_++;
        testproc::temp_dir dir;
        testproc::child rec;
        testproc::child::options ropt;
        ropt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, {"-f", "-w", "1"}, kGroup, ropt));

        const std::string input = bytes(ic.input_size, static_cast<int>(ic.input_size));
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t"}, input));
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));
        EXPECT_TRUE(tx.out().empty());

        ASSERT_TRUE(rec.wait(10000));
        EXPECT_EQ(rec.exit_code(), 0);
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testproc::read_file(dir.path() + "/" + files[0]), input);
        EXPECT_EQ(rec.err(), banner() + "[veth1] New log file: " + files[0] + " (" +
                                 std::to_string(ic.datagrams) + " packets)\n");
    }
}

TEST_F(senders_e2e, empty_input_sends_nothing_and_ends_with_zero)
{
    testproc::child tx;
    std::vector<std::string> got;
    ASSERT_NO_FATAL_FAILURE(send_and_receive(tx, {"-t"}, "", 1, 300, &got));
    EXPECT_EQ(tx.exit_code(), 0);
    EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));
    EXPECT_TRUE(got.empty());
}

TEST_F(senders_e2e, only_the_first_group_of_the_list_is_sent_to)
{
    const char *a = "ff18:5100::a";
    const char *b = "ff18:5100::b";
    udp_context *rx_a = open_receiver(a);
    udp_context *rx_b = open_receiver(b);
    ASSERT_NE(rx_a, nullptr);
    ASSERT_NE(rx_b, nullptr);

    const std::string input = bytes(2 * kBlock, 7);
    testproc::child tx;
    ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t", "-g", a, b}, input));
    EXPECT_EQ(tx.exit_code(), 0);
    EXPECT_EQ(tx.err(), banner(std::string(a) + " " + b + " ", 2, 2));

    EXPECT_EQ(receive(rx_a, 3, 300),
              (std::vector<std::string>{input.substr(0, kBlock), input.substr(kBlock)}));
    EXPECT_TRUE(receive(rx_b, 1, 100).empty());
    udp_close(rx_a);
    udp_close(rx_b);
}

TEST_F(senders_e2e, random_datagrams_follow_the_unseeded_generator_in_every_run)
{
    // What the sender must send: its buffer filled once from the unseeded
    // generator, then sizes of 4 to 7 transport stream packets.
    constexpr size_t kCount = 300;
    std::srand(1);
    std::string buffer(131072, '\0');
    for (auto &byte : buffer) {
        byte = static_cast<char>(std::rand() & 0xff);
    }
    std::vector<std::string> expect;
    for (size_t i = 0; i < kCount; i++) {
        expect.push_back(buffer.substr(0, static_cast<size_t>((std::rand() % 4 + 4) * 188)));
    }

    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        udp_context *rx = open_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(start(tx, {"-x", "-p", std::to_string(port_), "-i", "veth0"}));
        std::vector<std::string> got = receive(rx, kCount, 2000);
        tx.signal(SIGKILL);
        ASSERT_TRUE(tx.wait(5000));
        udp_close(rx);

        ASSERT_EQ(got.size(), kCount);
        for (size_t i = 0; i < kCount; i++) {
            ASSERT_EQ(got[i], expect[i]) << "datagram " << i;
        }
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 3));
    }
}

TEST_F(senders_e2e, interface_that_does_not_exist_is_refused_before_sending)
{
    udp_context *rx = open_receiver(kGroup);
    ASSERT_NE(rx, nullptr);
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(
            run_sender(tx, {mode == 2 ? "-t" : "-x"}, bytes(4 * kBlock, mode), "nosuch0"));
        EXPECT_TRUE(tx.exited());
        EXPECT_EQ(tx.exit_code(), 2);
        EXPECT_EQ(tx.err(), "mcgrab: no such network interface: 'nosuch0'\n" + kUsage);
    }
    EXPECT_TRUE(receive(rx, 1, 200).empty());
    udp_close(rx);
}

TEST_F(senders_e2e, rate_paces_every_datagram_without_bursts)
{
    struct rate_case {
        std::vector<std::string> args;
        std::string input;
        size_t datagrams;
        double rate;
        bool blocks_of_input;  // the datagrams are the input's bytes, in order
    };
    const std::string blocks = bytes(1500 * kBlock, 11);
    const std::string frames = bytes(700 * kPayload - 9, 12);
    const rate_case cases[] = {
        {{"-t", "-R", "20M"}, blocks, 1500, 20e6, true},
        {{"-t", "-H", "--rate=8M"}, frames, 700, 8e6, false},
        {{"-x", "-R", "10000k", "-c", "1000"}, "", 1000, 10e6, false},
        // Fast enough for trains of many datagrams, each within 200 us of
        // the stream.
        {{"-t", "-R", "300M"}, blocks, 1500, 300e6, true},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        port_++;
        udp_context *rx = open_timed_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, c.args, c.input));
        std::vector<timed> got = receive_timed(rx, c.datagrams + 1, 500);
        udp_close(rx);
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", c.args[0] == "-t" ? 2 : 3));
        ASSERT_EQ(got.size(), c.datagrams);
        double bits = 0;
        for (size_t i = 0; i + 1 < got.size(); i++) {
            bits += 8.0 * got[i].data.size();
        }
        expect_paced(got, c.rate, bits / c.rate);
        if (c.blocks_of_input) {
            std::string all;
            for (const timed &t : got) {
                all += t.data;
            }
            EXPECT_TRUE(all == c.input);
        }
    }
}

TEST_F(senders_e2e, pcr_paces_a_transport_stream_by_its_clock)
{
    constexpr int64_t kRate = 3000000;
    struct pcr_case {
        const char *name;
        tstest::stream_layout layout;
        bool header;
    };
    tstest::stream_layout plain;
    plain.bits_per_second = kRate;
    plain.packets = 3000;  // 1.504 s
    tstest::stream_layout wrap = plain;
    wrap.first_pcr = tstest::kWrap - tstest::kHz * 3 / 4;
    tstest::stream_layout forward = plain;
    forward.jump_at = 1500;
    forward.jump = 10 * tstest::kHz;
    forward.jump_flagged = true;
    tstest::stream_layout backward = plain;
    backward.jump_at = 1500;
    backward.jump = -5 * tstest::kHz;
    const pcr_case cases[] = {
        {"regular", plain, false},
        {"base wraps", wrap, false},
        {"discontinuity_indicator, 10 s forward", forward, false},
        {"5 s backwards", backward, false},
        {"header-mode frames", plain, true},
    };
    for (const pcr_case &c : cases) {
        SCOPED_TRACE(c.name);
        port_++;
        const std::string ts = tstest::stream(c.layout);
        udp_context *rx = open_timed_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        std::vector<std::string> args = {"-t", "-R", "pcr"};
        if (c.header) {
            args.push_back("-H");
        }
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, args, ts));
        std::vector<timed> got = receive_timed(rx, 10000, 500);
        udp_close(rx);
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));

        const size_t block = c.header ? kPayload : kBlock;
        const size_t n = (ts.size() + block - 1) / block;
        ASSERT_EQ(got.size(), n);
        std::string all;
        for (size_t i = 0; i < n; i++) {
            all += c.header ? got[i].data.substr(16) : got[i].data;
        }
        EXPECT_TRUE(all.substr(0, ts.size()) == ts) << "the stream's bytes, in order";
        // The last datagram is due when its first byte is: the stream's
        // time there, at its constant rate.
        const double last_due = static_cast<double>((n - 1) * block) * 8 / kRate;
        // With -H the datagrams carry 16 header bytes per 1408 of the stream.
        const double rate = c.header ? kRate * static_cast<double>(kFrame) / kPayload : kRate;
        expect_paced(got, rate, last_due);
    }
}

TEST_F(senders_e2e, pcr_pacing_refuses_input_without_a_pcr)
{
    struct refusal_case {
        std::string input;
        int status;
        std::string message;
    };
    std::string no_pcr;
    for (int i = 0; i < 600; i++) {
        no_pcr += tstest::packet(0x100);
    }
    const refusal_case cases[] = {
        {no_pcr, 1,
         "mcgrab: -R pcr: no transport stream PCR in the 112800 bytes of standard input; "
         "nothing sent\n"},
        {std::string(5 << 20, '\0'),  // no sync byte at all
         1,
         "mcgrab: -R pcr: no transport stream PCR in the first 4194304 bytes of standard input; "
         "nothing sent\n"},
        // Bytes of no structure, in which single packet-like patterns
        // with a PCR do occur.
        {bytes(5 << 20, 3), 1,
         "mcgrab: -R pcr: no transport stream PCR in the first 4194304 bytes of standard input; "
         "nothing sent\n"},
        {"", 0, ""},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.input.size());
        testproc::child tx;
        std::vector<std::string> got;
        ASSERT_NO_FATAL_FAILURE(send_and_receive(tx, {"-t", "-R", "pcr"}, c.input, 1, 200, &got));
        EXPECT_EQ(tx.exit_code(), c.status);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2) + c.message);
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(senders_e2e, a_sender_that_cannot_keep_up_says_so_once)
{
    {
        SCOPED_TRACE("standard input too slow");
        testproc::child tx;
        // At 1M the second datagram is due 10.5 ms after the first: far
        // longer than sending the first takes, even on a loaded machine
        // under a sanitizer, so only standard input can be late.
        ASSERT_NO_FATAL_FAILURE(run_shell(
            tx, "(head -c 1316 /dev/zero; sleep 1.3; head -c 1316 /dev/zero) |", "-t -R 1M", ""));
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2) +
                                "mcgrab: cannot keep up with -R 1M: standard input is slower; "
                                "the datagrams go out as it delivers them\n");
    }
    {
        SCOPED_TRACE("sending too slow");
        port_++;
        testproc::child tx;
        // Ended once the message is out; the count only bounds it.
        ASSERT_NO_FATAL_FAILURE(start(
            tx, {"-x", "-R", "100G", "-c", "5000000", "-p", std::to_string(port_), "-i", "veth0"}));
        const std::string message =
            "mcgrab: cannot keep up with -R 100G: sending is slower; the datagrams go out as "
            "fast as they can\n";
        EXPECT_TRUE(e2e::wait_for_err(tx, message, 1, 20000));
        tx.drain(500);
        tx.signal(SIGKILL);
        ASSERT_TRUE(tx.wait(5000));
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 3) + message);
    }
}

TEST_F(senders_e2e, hop_limit_is_the_one_of_minus_T)
{
    struct hop_case {
        std::vector<std::string> args;
        int hops;
    };
    const hop_case cases[] = {
        {{"-t"}, 16},
        {{"-t", "-T", "1"}, 1},
        {{"-t", "--hop-limit=255"}, 255},
        {{"-x", "-T", "7", "-c", "3"}, 7},
        {{"-t", "-H", "-R", "1M", "-T", "2"}, 2},
    };
    for (const hop_case &c : cases) {
        SCOPED_TRACE(c.hops);
        port_++;
        udp_context *rx = open_timed_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, c.args, bytes(2 * kBlock, 5)));
        std::vector<timed> got = receive_timed(rx, 10, 300);
        udp_close(rx);
        EXPECT_EQ(tx.exit_code(), 0);
        ASSERT_FALSE(got.empty());
        for (const timed &t : got) {
            EXPECT_EQ(t.hops, c.hops);
        }
    }

    // To a unicast address the hop limit of -T is the unicast one.
    ASSERT_EQ(std::system("ip -6 addr add fd00:5100::2/128 dev veth1 nodad"), 0);
    port_++;
    udp_context *rx = open_timed_receiver("fd00:5100::2");
    ASSERT_NE(rx, nullptr);
    testproc::child tx;
    ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t", "-g", "fd00:5100::2", "-T", "9"}, "hop"));
    std::vector<timed> got = receive_timed(rx, 10, 300);
    udp_close(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hops, 9);
    EXPECT_EQ(got[0].data, "hop");
}

TEST_F(senders_e2e, count_ends_the_senders_with_zero)
{
    const std::string buffer = random_buffer();
    // -x: the first datagrams of the generator's sequence (see above).
    std::vector<std::string> random;
    for (int i = 0; i < 5; i++) {
        random.push_back(buffer.substr(0, static_cast<size_t>((std::rand() % 4 + 4) * 188)));
    }
    // -x -H: frames numbered from 0, payloads from places of the buffer.
    std::srand(1);
    for (size_t i = 0; i < buffer.size(); i++) {
        (void)std::rand();
    }
    std::vector<std::string> random_frames;
    for (uint32_t i = 0; i < 3; i++) {
        size_t at = static_cast<size_t>(std::rand()) % (buffer.size() - kPayload + 1);
        random_frames.push_back(frame(i, buffer.substr(at, kPayload)));
    }
    const std::string input = bytes(5 * kBlock, 9);
    struct count_case {
        std::vector<std::string> args;
        std::vector<std::string> expect;
    };
    const count_case cases[] = {
        {{"-x", "-c", "5"}, random},
        {{"-x", "-H", "--count=3"}, random_frames},
        {{"-t", "-c", "2"}, {input.substr(0, kBlock), input.substr(kBlock, kBlock)}},
        {{"-t", "-c", "9", "-R", "10M"},
         {input.substr(0, kBlock), input.substr(kBlock, kBlock), input.substr(2 * kBlock, kBlock),
          input.substr(3 * kBlock, kBlock), input.substr(4 * kBlock)}},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        testproc::child tx;
        std::vector<std::string> got;
        ASSERT_NO_FATAL_FAILURE(
            send_and_receive(tx, c.args, c.args[0] == "-t" ? input : "", 10, 300, &got));
        EXPECT_TRUE(tx.exited());
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(got, c.expect);
    }
}

TEST_F(senders_e2e, header_mode_sends_numbered_frames_of_the_input)
{
    struct frame_case {
        size_t input_size;
        size_t frames;
    };
    for (const frame_case fc : {frame_case{0, 0}, frame_case{100, 1}, frame_case{kPayload, 1},
                                frame_case{2 * kPayload + 100, 3}, frame_case{3 * kPayload, 3}}) {
        SCOPED_TRACE(fc.input_size);
        const std::string input = bytes(fc.input_size, static_cast<int>(fc.input_size) + 1);
        testproc::child tx;
        std::vector<std::string> got;
        ASSERT_NO_FATAL_FAILURE(
            send_and_receive(tx, {"-t", "-H"}, input, fc.frames + 1, 300, &got));
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));
        std::vector<std::string> expect;
        for (size_t i = 0; i < fc.frames; i++) {
            expect.push_back(frame(static_cast<uint32_t>(i), input.substr(i * kPayload, kPayload)));
        }
        EXPECT_EQ(got, expect);
    }
}

TEST_F(senders_e2e, header_mode_recording_of_sent_frames_is_the_input_padded)
{
    for (size_t size : {3 * kPayload + 1, 2 * kPayload, size_t{5}}) {
        SCOPED_TRACE(size);
        port_++;
        testproc::temp_dir dir;
        testproc::child rec;
        testproc::child::options ropt;
        ropt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, {"-H", "-f", "-w", "1"}, kGroup, ropt));
        const std::string input = bytes(size, static_cast<int>(size));
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t", "-H"}, input));
        EXPECT_EQ(tx.exit_code(), 0);

        ASSERT_TRUE(rec.wait(10000));
        EXPECT_EQ(rec.exit_code(), 0);
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const size_t frames = (size + kPayload - 1) / kPayload;
        std::string expect = input + std::string(frames * kPayload - size, '\0');
        EXPECT_TRUE(testproc::read_file(dir.path() + "/" + files[0]) == expect);
        EXPECT_EQ(rec.err(), banner() + "[veth1] New log file: " + files[0] + " (" +
                                 std::to_string(frames) + " packets)\n");
    }
}

TEST_F(senders_e2e, read_error_on_standard_input_ends_with_one)
{
    udp_context *rx = open_receiver(kGroup);
    ASSERT_NE(rx, nullptr);
    for (const char *pace : {"", "-R 1M", "-R pcr"}) {
        SCOPED_TRACE(pace);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_shell(tx, "", std::string("-t ") + pace, "< /"));
        EXPECT_EQ(tx.exit_code(), 1);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2) +
                                "mcgrab: read error on standard input: Is a directory\n");
    }
    EXPECT_TRUE(receive(rx, 1, 200).empty());
    udp_close(rx);
}

TEST_F(senders_e2e, sender_options_out_of_place_refuse_the_command_line)
{
    udp_context *rx = open_receiver(kGroup);
    ASSERT_NE(rx, nullptr);
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const refusal cases[] = {
        {{"-t", "-T", "0"}, "mcgrab: invalid hop limit for -T: '0' (1 to 255)\n"},
        {{"-x", "-R", "pcr"},
         "mcgrab: -R pcr paces a transport stream on standard input: it needs -t, not -x\n"},
        {{"-t", "-T", "5", "-r"},
         "mcgrab: -T (--hop-limit) is an option of the send modes -t and -x, not of the "
         "recorder\n"},
        {{"-t", "-f"},
         "mcgrab: -f (--files) is an option of the recorder, not of the send modes -t and -x\n"},
        {{"-x", "-c", "5", "-b", "1M"},
         "mcgrab: -b (--receive-buffer) is an option of the recorder, not of the send modes -t "
         "and -x\n"},
        {{"-w", "1", "-t"},
         "mcgrab: -w (--idle) is an option of the recorder, not of the send modes -t and -x\n"},
        {{"-x", "-g", "ff18::1%veth0"},
         "mcgrab: a group address takes no zone: 'ff18::1%veth0'; name the interface with -i\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, c.args, bytes(kBlock, 1)));
        EXPECT_EQ(tx.exit_code(), 2);
        EXPECT_EQ(tx.err(), c.message + kUsage);
    }
    EXPECT_TRUE(receive(rx, 1, 200).empty());
    udp_close(rx);
}

// A send the system refuses ends the run with status 1 and a line that
// names the cause, in every send mode and pace.
TEST_F(senders_e2e, a_failed_send_ends_the_sender_with_its_cause)
{
    testns::veth_pair down("nolink0", "nolink1", false);
    ASSERT_TRUE(down.ok());
    const std::string unreachable = "Network is unreachable\n";
    const std::string group = std::string(kGroup) + " ";
    struct failure_case {
        std::vector<std::string> args;
        const char *ifname;
        std::string err;
    };
    const failure_case cases[] = {
        // The interface of -i is down: no route out of it.
        {{"-t"},
         "nolink0",
         banner(group, 2) + "mcgrab: cannot send to ff18:5100::: " + unreachable},
        {{"-t", "-H"},
         "nolink0",
         banner(group, 2) + "mcgrab: cannot send to ff18:5100::: " + unreachable},
        {{"-t", "-R", "10M"},
         "nolink0",
         banner(group, 2) + "mcgrab: cannot send to ff18:5100::: " + unreachable},
        {{"-x", "-c", "100000"},
         "nolink0",
         banner(group, 3) + "mcgrab: cannot send to ff18:5100::: " + unreachable},
        {{"-x", "-H", "-R", "1M"},
         "nolink0",
         banner(group, 3) + "mcgrab: cannot send to ff18:5100::: " + unreachable},
        // A unicast address without a route to it.
        {{"-t", "-g", "2001:db8::1"},
         "veth0",
         banner("2001:db8::1 ", 2) + "mcgrab: cannot send to 2001:db8::1: " + unreachable},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(join_words(c.args) + " -i " + c.ifname);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, c.args, bytes(3 * kBlock, 4), c.ifname));
        EXPECT_TRUE(tx.exited());
        EXPECT_EQ(tx.exit_code(), 1);
        EXPECT_EQ(tx.err(), c.err);
    }
}

// The link goes down while the stream runs: the sender stops there.
TEST_F(senders_e2e, a_link_that_goes_down_ends_the_running_sender)
{
    testns::veth_pair link("flap0", "flap1", true);
    ASSERT_TRUE(link.ok());
    udp_context *rx = client_udp_open_str(kGroup, port_, "flap1");
    ASSERT_NE(rx, nullptr);
    testproc::child tx;
    // Paced and bounded: about 1000 datagrams a second, never more than
    // 1000000 of them.
    start(tx, {"-x", "-R", "8M", "-c", "1000000", "-p", std::to_string(port_), "-i", "flap0"});
    EXPECT_EQ(receive(rx, 3, 5000).size(), 3u) << "the stream never came";
    udp_close(rx);
    ASSERT_EQ(std::system("ip link set flap0 down"), 0);
    ASSERT_TRUE(tx.wait(5000)) << "the sender goes on with its link down";
    EXPECT_TRUE(tx.exited());
    EXPECT_EQ(tx.exit_code(), 1);
    EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 3) +
                            "mcgrab: cannot send to ff18:5100::: Network is unreachable\n");
}

}  // namespace
