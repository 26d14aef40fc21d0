// Receive offload: with udp_set_receive_offload on, a train of datagrams
// that a sender handed the kernel in one call (UDP_SEGMENT) comes as few
// coalesced buffers, and udp_read_batch_segments tells the size of the
// datagrams in each, so that cutting every buffer at its segment size gives
// back exactly the datagrams sent, in order, the last short one included.
// Without offload every buffer is one datagram.
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gso_sender.h"
#include "mcast.h"
#include "netns.h"

namespace {

constexpr const char *kGroup = "ff18:5100::c";
constexpr int kRoom = 65535;  // holds any coalesced buffer

std::string datagram(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(seed * 131 + i * 7 + 1);
    }
    return s;
}

// "" when got holds the datagrams of want, else where they differ.
std::string difference(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    for (size_t i = 0; i < got.size() && i < want.size(); i++) {
        if (got[i] != want[i]) {
            return "datagram " + std::to_string(i) + ": " + std::to_string(got[i].size()) +
                   " bytes, not the " + std::to_string(want[i].size()) + " sent";
        }
    }
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " datagrams, not " + std::to_string(want.size());
    }
    return "";
}

// What the reads gave: the datagrams cut out of the buffers, and per
// buffer its length and segment size.
struct taken {
    std::vector<std::string> datagrams;
    std::vector<int> lengths;
    std::vector<int> segments;
    std::vector<int> truncated;
};

class offload_read : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS();
        static int next_port = 34000;
        port_ = next_port++;
        ctx_ = client_udp_open_str(kGroup, port_, "veth1");
        ASSERT_NE(ctx_, nullptr);
        ASSERT_TRUE(testns::wait_for_membership(kGroup, "veth1"));
        // Room for every train of a test without offload, whose datagrams
        // the kernel queues one by one.
        ASSERT_GE(udp_set_receive_buffer(ctx_, 4 << 20), 1 << 20);
    }
    void TearDown() override
    {
        if (ctx_ != nullptr) {
            udp_close(ctx_);
        }
    }

    // Reads into slots of room bytes until want datagrams have come (or a
    // second passes without one), cutting each buffer at its segment size.
    taken read_all(size_t want, int room = kRoom)
    {
        constexpr int kSlots = 8;
        std::vector<unsigned char> data(static_cast<size_t>(kSlots) * static_cast<size_t>(room));
        struct iovec iov[kSlots];
        udp_datagram d[kSlots];
        int seg[kSlots];
        for (int i = 0; i < kSlots; i++) {
            iov[i] = {data.data() + static_cast<size_t>(i) * static_cast<size_t>(room),
                      static_cast<size_t>(room)};
            d[i].iov = &iov[i];
            d[i].iovcnt = 1;
        }
        taken t;
        while (t.datagrams.size() < want) {
            int n = udp_read_batch_segments(ctx_, d, seg, kSlots, 1000000);
            if (n < 0) {
                ADD_FAILURE() << "after " << t.datagrams.size()
                              << " datagrams: " << std::strerror(errno);
                break;
            }
            for (int i = 0; i < n; i++) {
                const char *p = reinterpret_cast<const char *>(iov[i].iov_base);
                t.lengths.push_back(d[i].len);
                t.segments.push_back(seg[i]);
                t.truncated.push_back(d[i].truncated);
                EXPECT_EQ(d[i].len == 0, seg[i] == 0);
                if (d[i].len == 0) {
                    t.datagrams.emplace_back();
                    continue;
                }
                for (int at = 0; at < d[i].len; at += seg[i]) {
                    t.datagrams.emplace_back(p + at,
                                             static_cast<size_t>(std::min(seg[i], d[i].len - at)));
                }
            }
        }
        return t;
    }

    int port_ = 0;
    udp_context *ctx_ = nullptr;
};

// Trains of 40 datagrams of 1316 bytes, one with a short last datagram, one
// of a single datagram and one of 64 small ones.
std::vector<std::vector<std::string>> trains()
{
    std::vector<std::vector<std::string>> t;
    unsigned seed = 0;
    auto train = [&](size_t count, size_t size, size_t last) {
        std::vector<std::string> v;
        for (size_t i = 0; i < count; i++) {
            v.push_back(datagram(i + 1 == count ? last : size, seed++));
        }
        t.push_back(v);
    };
    train(40, 1316, 1316);
    train(17, 1316, 400);
    train(1, 1316, 1316);
    train(64, 188, 1);
    train(40, 1316, 1316);
    return t;
}

TEST_F(offload_read, coalesced_buffers_cut_at_their_segment_size_give_the_datagrams_sent)
{
    // With and without the addresses: the segment size comes either way.
    for (int addresses : {1, 0}) {
        SCOPED_TRACE(addresses);
        ASSERT_EQ(udp_set_batch_addresses(ctx_, addresses), 0);
        ASSERT_EQ(udp_set_receive_offload(ctx_, 1), 0) << std::strerror(errno);
        testgso::gso_sender tx(kGroup, port_);
        ASSERT_TRUE(tx.ok());
        std::vector<std::string> sent;
        for (const auto &train : trains()) {
            ASSERT_TRUE(tx.send_train(train, train.front().size())) << std::strerror(errno);
            sent.insert(sent.end(), train.begin(), train.end());
        }
        const taken t = read_all(sent.size());
        EXPECT_EQ(difference(t.datagrams, sent), "");
        // Far fewer buffers than datagrams, each no more than 64 datagrams,
        // of the sizes of its train; a short last datagram ends a buffer.
        EXPECT_LT(t.lengths.size(), sent.size() / 4) << "nothing was coalesced";
        bool short_last = false;
        for (size_t i = 0; i < t.lengths.size(); i++) {
            EXPECT_TRUE(t.segments[i] == 1316 || t.segments[i] == 188 || t.segments[i] == 400 ||
                        t.segments[i] == 1)
                << "buffer " << i << " segment " << t.segments[i];
            EXPECT_LE(t.lengths[i], 64 * t.segments[i]);
            EXPECT_EQ(t.truncated[i], 0);
            short_last = short_last || (t.segments[i] == 1316 && t.lengths[i] % 1316 == 400);
        }
        EXPECT_TRUE(short_last) << "the 400-byte datagram did not end a coalesced buffer";
    }
}

TEST_F(offload_read, without_offload_every_buffer_is_one_datagram)
{
    // As from the open, and after offload was on and is off again.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_EQ(udp_set_receive_offload(ctx_, 1), 0);
            ASSERT_EQ(udp_set_receive_offload(ctx_, 0), 0);
        }
        testgso::gso_sender tx(kGroup, port_);
        ASSERT_TRUE(tx.ok());
        std::vector<std::string> sent;
        for (const auto &train : trains()) {
            ASSERT_TRUE(tx.send_train(train, train.front().size()));
            sent.insert(sent.end(), train.begin(), train.end());
        }
        const taken t = read_all(sent.size());
        EXPECT_EQ(difference(t.datagrams, sent), "");
        ASSERT_EQ(t.lengths.size(), sent.size());
        for (size_t i = 0; i < t.lengths.size(); i++) {
            EXPECT_EQ(t.segments[i], t.lengths[i]) << "buffer " << i;
        }
    }
}

TEST_F(offload_read, a_buffer_longer_than_its_slot_is_cut_at_the_slot_end)
{
    ASSERT_EQ(udp_set_receive_offload(ctx_, 1), 0);
    testgso::gso_sender tx(kGroup, port_);
    ASSERT_TRUE(tx.ok());
    std::vector<std::string> train;
    for (unsigned i = 0; i < 10; i++) {
        train.push_back(datagram(1316, i));
    }
    ASSERT_TRUE(tx.send_train(train, 1316));
    // The 10 datagrams may come in more than one buffer; the first holds at
    // least two, so that a room of 2000 bytes cuts it inside the second.
    const taken t = read_all(1, 2000);
    ASSERT_GE(t.lengths.size(), 1u);
    EXPECT_EQ(t.segments[0], 1316);
    EXPECT_EQ(t.lengths[0], 2000);
    EXPECT_EQ(t.truncated[0], 1);
    ASSERT_GE(t.datagrams.size(), 2u);
    EXPECT_TRUE(t.datagrams[0] == train[0]);
    EXPECT_TRUE(t.datagrams[1] == train[1].substr(0, 2000 - 1316));
}

TEST_F(offload_read, refuses_what_it_cannot_do)
{
    udp_datagram d[1] = {};
    EXPECT_EQ(udp_read_batch_segments(ctx_, d, nullptr, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    int seg[1];
    EXPECT_EQ(udp_read_batch_segments(ctx_, d, seg, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(udp_set_receive_offload(ctx_, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(udp_read_batch_segments(ctx_, d, seg, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
