// Group address layout: base group and single-field accessors.
#include "mcg.h"
#include "mcg_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using mcgtest::from_text;
using mcgtest::from_words;
using mcgtest::to_words;
using mcgtest::words;

namespace {

// A cable tuning with PID 0x1fff whose step count (0x32dc0) has frequency
// bits in word 7.
const char CABLE_1FFF[] = "ff18:3001:0:fff:86c4:3:2dc0:7fff";

// Every bit pattern differs from word to word, so a write to the wrong word
// or the wrong bits shows.
const words PATTERN = {0xa5c3, 0x9e7b, 0x1234, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xb00f};

// The address is filled with 0xaa first, so a word that mcg_base_group_init leaves alone shows up
// in the comparison. Group 5 goes into bits 15-12 of word 1 above a fixed 0x100, which gives
// 0x5100.
TEST(mcg_base_group, makes_the_default_recorder_group)
{
    in6_addr a;
    std::memset(&a, 0xaa, sizeof a);
    mcg_base_group_init(&a, 5);
    EXPECT_EQ(mcgtest::to_text(a), "ff18:5100::");
    EXPECT_EQ(to_words(a), (words{0xff18, 0x5100, 0, 0, 0, 0, 0, 0}));
}

// An out-of-range group is masked, not refused: 21 is 0x15 and gives 5, 0x1234 gives 4, and -1 has
// all its bits set and gives 15. Starting from PATTERN also shows that the old priority, CAM
// handling and PID are overwritten.
TEST(mcg_base_group, keeps_only_the_low_four_bits_of_the_group)
{
    const struct {
        int group;
        std::uint16_t word1;
    } cases[] = {{0, 0x0100},  {3, 0x3100},      {15, 0xf100},
                 {21, 0x5100}, {0x1234, 0x4100}, {-1, 0xf100}};
    for (const auto &c : cases) {
        in6_addr a = from_words(PATTERN);
        mcg_base_group_init(&a, c.group);
        EXPECT_EQ(to_words(a), (words{0xff18, c.word1, 0, 0, 0, 0, 0, 0})) << "group " << c.group;
    }
}

// The outputs start at -1, which no expected value equals, so a getter that stores nothing fails.
// Word 7 is 0x7fff, and its top three bits belong to the frequency steps; the PID getter has to
// drop them to give 0x1fff.
TEST(mcg_getters, read_the_fields_of_an_encoded_cable_address)
{
    const in6_addr a = from_text(CABLE_1FFF);
    int pid = -1, group = -1, prio = -1, pos = -1, cam = -1;
    mcg_pid_get(&a, &pid);
    mcg_streaming_group_get(&a, &group);
    mcg_priority_get(&a, &prio);
    mcg_sat_position_get(&a, &pos);
    mcg_cam_handling_get(&a, &cam);
    EXPECT_EQ(pid, 0x1fff);
    EXPECT_EQ(group, 3);
    EXPECT_EQ(prio, 0);
    EXPECT_EQ(pos, 0xfff);
    EXPECT_EQ(cam, 0);
}

TEST(mcg_getters, extract_exactly_their_bits)
{
    // The neighbours of each field hold set bits, so a mask that is too wide shows: word 1 is
    // 0x9e7b and gives group 9 and priority 0xe, word 3 is 0xfedc and gives 0xedc, and word 7 is
    // 0xb00f, whose low 13 bits are 0x100f.
    const in6_addr a = from_words(PATTERN);
    const struct {
        const char *name;
        void (*get)(const in6_addr *, int *);
        int expected;
    } cases[] = {
        {"streaming_group", mcg_streaming_group_get, 0x9}, {"priority", mcg_priority_get, 0xe},
        {"sat_position", mcg_sat_position_get, 0xedc},     {"pid", mcg_pid_get, 0x100f},
        {"cam_handling", mcg_cam_handling_get, 0x1234},
    };
    for (const auto &c : cases) {
        int out = -1;
        c.get(&a, &out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// A null output pointer is a permitted argument for these five getters: the call has to return
// without storing anything.
TEST(mcg_getters, skip_a_null_output)
{
    const in6_addr a = from_words(PATTERN);
    for (auto get : {mcg_streaming_group_get, mcg_priority_get, mcg_sat_position_get, mcg_pid_get,
                     mcg_cam_handling_get}) {
        get(&a, nullptr);
    }
    EXPECT_EQ(to_words(a), PATTERN);
}

TEST(mcg_setters, change_only_their_field)
{
    // Each case compares all eight words, and values wider than the field are cut: priority 0x12
    // becomes 2. The PID shares word 7 with the top frequency bits, so PID 0 turns 0xb00f into
    // 0xa000. Setting the streaming group reaches further than its own four bits: it also zeroes
    // CAM handling in word 2 and the PID.
    const struct {
        const char *name;
        void (*set)(in6_addr *, int);
        int value;
        words expected;
    } cases[] = {
        {"priority",
         mcg_priority_set,
         0x3,
         {0xa5c3, 0x937b, 0x1234, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"priority masked",
         mcg_priority_set,
         0x12,
         {0xa5c3, 0x927b, 0x1234, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"sat_position",
         mcg_sat_position_set,
         0x123,
         {0xa5c3, 0x9e7b, 0x1234, 0xf123, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"sat_position masked",
         mcg_sat_position_set,
         0x5abc,
         {0xa5c3, 0x9e7b, 0x1234, 0xfabc, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"pid",
         mcg_pid_set,
         0x0abc,
         {0xa5c3, 0x9e7b, 0x1234, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xaabc}},
        {"pid 0", mcg_pid_set, 0, {0xa5c3, 0x9e7b, 0x1234, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xa000}},
        {"cam_handling",
         mcg_cam_handling_set,
         0xbeef,
         {0xa5c3, 0x9e7b, 0xbeef, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"cam_handling masked",
         mcg_cam_handling_set,
         0x12345,
         {0xa5c3, 0x9e7b, 0x2345, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xb00f}},
        {"streaming_group",
         mcg_streaming_group_set,
         0x4,
         {0xa5c3, 0x4e7b, 0x0000, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xa000}},
        {"streaming_group masked",
         mcg_streaming_group_set,
         0x1f,
         {0xa5c3, 0xfe7b, 0x0000, 0xfedc, 0x5a5a, 0xc0de, 0x7777, 0xa000}},
    };
    for (const auto &c : cases) {
        // A fresh address for each case keeps one setter's change out of the next comparison.
        in6_addr a = from_words(PATTERN);
        c.set(&a, c.value);
        EXPECT_EQ(to_words(a), c.expected) << c.name << " " << std::hex << c.value;
    }
}

TEST(mcg_setters, streaming_group_set_on_an_encoded_cable_address)
{
    in6_addr a = from_text(CABLE_1FFF);
    mcg_streaming_group_set(&a, 5);
    // Priority and reception system kept, satellite position and words 4-6
    // kept, CAM handling and PID cleared, top frequency bits kept.
    EXPECT_EQ(to_words(a), (words{0xff18, 0x5001, 0, 0x0fff, 0x86c4, 0x0003, 0x2dc0, 0x6000}));
}

}  // namespace
