// The senders with segmentation offload, end to end: mcgrab -t and -x hand
// the kernel trains of datagrams, and a plain receiver must get exactly the
// datagrams it gets from --no-offload, one by one, in order.  A second
// receiver of the same group with receive offload on shows the trains: the
// datagrams of one train come to it as one coalesced buffer, while the
// short last datagram of -t comes alone, and with --no-offload every
// datagram comes alone.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "datagrams.h"
#include "e2e.h"
#include "mcast.h"

namespace {

constexpr const char *kGroup = "ff18:5100::";
constexpr size_t kBlock = 1316;
constexpr size_t kPayload = 1408;

// Header-mode frame number n with payload (at most 1408 bytes, padded).
std::string frame(uint32_t n, const std::string &payload)
{
    std::string f(1424, '\0');
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    std::memcpy(&f[16], payload.data(), payload.size());
    return f;
}

// What the receive-offload receiver got: the datagrams cut out of its
// buffers, and how many datagrams each buffer held.
struct coalesced {
    std::vector<std::string> datagrams;
    std::vector<size_t> per_buffer;
};

// One send run: what the plain receiver and the coalescing one got.
struct received {
    std::vector<std::string> plain;
    coalesced gro;
};

class offload_senders_e2e : public mcgrab_e2e {
protected:
    udp_context *open_receiver(bool gro)
    {
        udp_context *rx = client_udp_open_str(kGroup, port_, "veth1");
        if (rx != nullptr) {
            (void)udp_set_receive_buffer(rx, 64 << 20);
            if (gro && udp_set_receive_offload(rx, 1) != 0) {
                ADD_FAILURE() << "receive offload: " << std::strerror(errno);
            }
        }
        return rx;
    }

    static coalesced receive_coalesced(udp_context *rx, size_t max, int timeout_ms)
    {
        coalesced got;
        static unsigned char buf[65536];
        struct iovec iov = {buf, sizeof buf};
        udp_datagram d = {};
        d.iov = &iov;
        d.iovcnt = 1;
        while (got.datagrams.size() < max) {
            int segment = 0;
            if (udp_read_batch_segments(rx, &d, &segment, 1, timeout_ms * 1000) != 1) {
                break;
            }
            EXPECT_EQ(d.truncated, 0);
            size_t count = 0;
            for (int at = 0; at < d.len; at += segment, count++) {
                got.datagrams.emplace_back(reinterpret_cast<char *>(buf) + at,
                                           static_cast<size_t>(std::min(segment, d.len - at)));
            }
            got.per_buffer.push_back(count);
        }
        return got;
    }

    // Runs mcgrab with args and input to its end while both receivers
    // listen; each then takes up to max datagrams.
    void send(const std::vector<std::string> &args, const std::string &input, size_t max,
              received *r)
    {
        port_++;
        udp_context *plain = open_receiver(false);
        udp_context *gro = open_receiver(true);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(gro, nullptr);
        ASSERT_TRUE(testns::wait_for_membership(kGroup, "veth1"));
        std::vector<std::string> full = {"-p", std::to_string(port_), "-i", "veth0"};
        full.insert(full.end(), args.begin(), args.end());
        testproc::child::options opt;
        opt.stdin_data = input;
        opt.stdin_devnull = false;
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(start(tx, full, opt));
        ASSERT_TRUE(tx.wait(10000)) << "sender did not end";
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", args[0] == "-t" ? 2 : 3));
        r->plain = testrx::receive(plain, max, 500);
        r->gro = receive_coalesced(gro, max, 500);
        udp_close(plain);
        udp_close(gro);
    }
};

// "" when got holds the datagrams of want, else where they differ.
std::string difference(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    for (size_t i = 0; i < got.size() && i < want.size(); i++) {
        if (got[i] != want[i]) {
            return "datagram " + std::to_string(i) + " differs (" + std::to_string(got[i].size()) +
                   " bytes, " + std::to_string(want[i].size()) + " expected)";
        }
    }
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " datagrams, " + std::to_string(want.size()) +
               " expected";
    }
    return "";
}

TEST_F(offload_senders_e2e, every_datagram_comes_as_without_offload_and_trains_come_coalesced)
{
    struct send_case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> expect;  // empty: as --no-offload sends them
        bool short_last;                  // -t: the last datagram is short
    };
    const std::string blocks = bytes(200 * kBlock + 500, 1);
    std::vector<std::string> block_datagrams;
    for (size_t at = 0; at < blocks.size(); at += kBlock) {
        block_datagrams.push_back(blocks.substr(at, kBlock));
    }
    const std::string payloads = bytes(150 * kPayload + 9, 2);
    std::vector<std::string> frames;
    for (size_t at = 0; at < payloads.size(); at += kPayload) {
        frames.push_back(
            frame(static_cast<uint32_t>(frames.size()), payloads.substr(at, kPayload)));
    }
    const std::string fast = bytes(1000 * kBlock + 1, 3);
    std::vector<std::string> fast_datagrams;
    for (size_t at = 0; at < fast.size(); at += kBlock) {
        fast_datagrams.push_back(fast.substr(at, kBlock));
    }
    const send_case cases[] = {
        {{"-t"}, blocks, block_datagrams, true},
        {{"-t", "-H"}, payloads, frames, false},
        {{"-t", "-R", "400M"}, fast, fast_datagrams, true},
        {{"-t", "-c", "77"},
         blocks,
         std::vector<std::string>(block_datagrams.begin(), block_datagrams.begin() + 77),
         false},
        {{"-x", "-c", "500"}, "", {}, false},
        {{"-x", "-H", "-c", "300"}, "", {}, false},
    };
    for (const send_case &c : cases) {
        std::string name;
        for (const auto &a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        received off, on;
        const size_t max = c.expect.empty() ? 1000 : c.expect.size() + 1;
        std::vector<std::string> args = c.args;
        args.push_back("--no-offload");
        ASSERT_NO_FATAL_FAILURE(send(args, c.input, max, &off));
        ASSERT_NO_FATAL_FAILURE(send(c.args, c.input, max, &on));
        const std::vector<std::string> &expect = c.expect.empty() ? off.plain : c.expect;
        ASSERT_FALSE(expect.empty());
        EXPECT_EQ(difference(off.plain, expect), "") << "--no-offload, plain receiver";
        EXPECT_EQ(difference(on.plain, expect), "") << "plain receiver";
        EXPECT_EQ(difference(off.gro.datagrams, expect), "") << "--no-offload, coalescing receiver";
        EXPECT_EQ(difference(on.gro.datagrams, expect), "") << "coalescing receiver";

        // Without offload every datagram comes alone; with it, trains come.
        for (size_t n : off.gro.per_buffer) {
            ASSERT_EQ(n, 1u) << "--no-offload sent a train";
        }
        size_t largest = 0;
        for (size_t n : on.gro.per_buffer) {
            largest = std::max(largest, n);
        }
        EXPECT_GT(largest, 1u) << "no train was sent";
        EXPECT_LE(largest, 64u);
        if (c.short_last) {
            ASSERT_FALSE(on.gro.per_buffer.empty());
            EXPECT_EQ(on.gro.per_buffer.back(), 1u) << "the short last datagram came in a train";
        }
    }
}

}  // namespace
