// How the senders cut a train into messages with segmentation offload:
// each message a run of datagrams of one length, closed by a shorter one,
// within the kernel's limits of 64 datagrams and 65507 bytes per message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "send_train.h"

namespace {

// The messages as "count x segment" words.
std::string plan_of(const std::vector<size_t> &lengths)
{
    std::vector<train_message> out(lengths.size());
    const size_t n = plan_train(lengths.data(), lengths.size(), out.data());
    std::string s;
    size_t next = 0;
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(out[i].first, next) << "message " << i << " does not follow the one before";
        next += out[i].count;
        if (!s.empty()) {
            s += ' ';
        }
        s.append(std::to_string(out[i].count)).append("x").append(std::to_string(out[i].segment));
    }
    EXPECT_EQ(next, lengths.size()) << "not every datagram is in a message";
    return s;
}

std::vector<size_t> repeat(size_t len, size_t n)
{
    return std::vector<size_t>(n, len);
}

std::vector<size_t> join(std::vector<size_t> a, const std::vector<size_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(send_train, runs_of_one_length_become_messages_within_the_kernels_limits)
{
    const struct {
        const char *what;
        std::vector<size_t> lengths;
        const char *plan;
    } cases[] = {
        {"one datagram", {1316}, "1x1316"},
        // 49 x 1316 = 64484 bytes; a 50th would pass 65507.
        {"blocks of -t", repeat(1316, 100), "49x1316 49x1316 2x1316"},
        // 46 x 1424 = 65504 bytes.
        {"frames of -H", repeat(1424, 64), "46x1424 18x1424"},
        {"at most 64 datagrams", repeat(188, 70), "64x188 6x188"},
        {"a short last one closes its message", join(repeat(1316, 3), {500, 1316}),
         "4x1316 1x1316"},
        {"a longer one begins a new message", {752, 752, 1316, 1316, 940}, "2x752 3x1316"},
        {"sizes of -x", {940, 1128, 752, 1316, 1316, 752, 752}, "1x940 2x1128 3x1316 1x752"},
        {"an empty datagram goes alone", {1316, 0, 1316, 1316}, "1x1316 1x0 2x1316"},
        {"nothing", {}, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(plan_of(c.lengths), c.plan) << c.what;
    }
}

}  // namespace
