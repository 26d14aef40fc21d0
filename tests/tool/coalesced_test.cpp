// A queue slot that holds a coalesced buffer of receive offload is cut into
// its datagrams at the segment size, the last one what is left; a slot of
// one datagram stays as it is.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coalesced.h"

namespace {

// The datagrams of a slot made of bytes and segment, as strings.
std::vector<std::string> cut(const std::string &bytes, uint32_t segment)
{
    queue_slot e{reinterpret_cast<const unsigned char *>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()), slot_kind::datagram, 1234, segment};
    std::vector<std::string> out;
    for (uint32_t k = 0, n = coalesced_count(e.len, e.segment); k < n; k++) {
        const queue_slot d = coalesced_datagram(e, k);
        EXPECT_EQ(d.kind, slot_kind::datagram);
        EXPECT_EQ(d.arrival_ns, 1234);
        EXPECT_EQ(d.segment, e.segment == 0 || e.segment >= e.len ? e.segment : 0u);
        out.emplace_back(reinterpret_cast<const char *>(d.data), d.len);
    }
    return out;
}

TEST(coalesced, a_buffer_is_cut_at_its_segment_size_the_last_datagram_what_is_left)
{
    std::string b;
    for (int i = 0; i < 5000; i++) {
        b += static_cast<char>(i * 7 + i / 256);
    }
    const struct {
        const char *what;
        std::string bytes;
        uint32_t segment;
        std::vector<size_t> lengths;
    } cases[] = {
        {"one datagram, no segment size", b.substr(0, 1316), 0, {1316}},
        {"one datagram of the segment size", b.substr(0, 1316), 1316, {1316}},
        {"one datagram shorter than the segment", b.substr(0, 700), 1316, {700}},
        {"whole segments", b.substr(0, 3 * 1424), 1424, {1424, 1424, 1424}},
        {"a short last one", b.substr(0, 2 * 1316 + 400), 1316, {1316, 1316, 400}},
        {"a last one of one byte", b.substr(0, 4 * 188 + 1), 188, {188, 188, 188, 188, 1}},
        {"an empty datagram", "", 0, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = cut(c.bytes, c.segment);
        ASSERT_EQ(got.size(), c.lengths.size());
        std::string again;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].size(), c.lengths[i]) << "datagram " << i;
            again += got[i];
        }
        EXPECT_TRUE(again == c.bytes) << "the datagrams are not the buffer in order";
    }
}

}  // namespace
