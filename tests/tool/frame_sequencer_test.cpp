// The frame sequencer's plans for tables of datagram sequences: the slots
// of every file (payloads by datagram, runs of zero frames), where the
// files split when a sender restarts, and each file's counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frame_sequencer.h"

// Found by argument-dependent lookup, so next to the type's own namespace.
static bool operator==(const frame_counters &a, const frame_counters &b)
{
    return a.frames == b.frames && a.lost == b.lost && a.late == b.late && a.stray == b.stray &&
           a.shorts == b.shorts;
}

static std::ostream &operator<<(std::ostream &os, const frame_counters &c)
{
    return os << "{frames " << c.frames << ", lost " << c.lost << ", late " << c.late << ", stray "
              << c.stray << ", shorts " << c.shorts << "}";
}

namespace {

// One datagram: its sequence number and length (16 header bytes included).
struct frame_spec {
    uint32_t number;
    int len = FRAME_SIZE;
};

// The bytes of datagram `index`: distinct pseudo-random bytes, the number
// in its first four.
std::string datagram_bytes(const frame_spec &f, int index)
{
    std::string d(static_cast<size_t>(f.len), '\0');
    unsigned x = static_cast<unsigned>(index) * 2654435761u + 7;
    for (auto &c : d) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    for (int i = 0; i < 4 && i < f.len; i++) {
        d[static_cast<size_t>(i)] = static_cast<char>(f.number >> (24 - 8 * i));
    }
    return d;
}

// The 1408-byte slot datagram `index` must fill: its bytes after the
// header, cut or padded with zeros.
std::string slot_of(const frame_spec &f, int index)
{
    std::string s = datagram_bytes(f, index).substr(FRAME_HEADER_SIZE);
    s.resize(FRAME_PAYLOAD_SIZE, '\0');
    return s;
}

// A file's slots as tokens: i >= 0 the payload of datagram i, Z(n) a run
// of n zero frames.  A payload that matches no datagram shows as kUnknown.
using slots = std::vector<long>;
constexpr long Z(long n)
{
    return -n;
}
constexpr long kUnknown = -1000000000L;

struct file_result {
    slots got;
    frame_counters counters{};
};

// Runs frames through a fresh sequencer the way a caller must: each plan is
// applied before the next datagram, whose bytes then replace the last
// ones.  Every datagram lives in an allocation of exactly its length
// (reads past it show under AddressSanitizer) and is scribbled over when
// it is done, so a plan that keeps pointing at it shows as wrong bytes.
// Checks each plan's form on the way.
std::vector<file_result> run_frames(const std::vector<frame_spec> &frames)
{
    std::vector<std::string> expect_slot;
    for (size_t i = 0; i < frames.size(); i++) {
        expect_slot.push_back(frames[i].len >= FRAME_HEADER_SIZE
                                  ? slot_of(frames[i], static_cast<int>(i))
                                  : std::string());
    }
    auto token_of = [&](const std::string &slot) {
        for (size_t i = 0; i < expect_slot.size(); i++) {
            if (expect_slot[i] == slot) {
                return static_cast<long>(i);
            }
        }
        return kUnknown;
    };

    frame_sequencer seq;
    frame_sequencer_init(&seq);
    std::vector<file_result> files(1);
    auto add_zeros = [&](uint32_t n) {
        slots &s = files.back().got;
        if (!s.empty() && s.back() < 0 && s.back() != kUnknown) {
            s.back() -= n;
        } else {
            s.push_back(Z(n));
        }
    };
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const std::string bytes = datagram_bytes(frames[i], static_cast<int>(i));
        const auto len = static_cast<size_t>(frames[i].len);
        auto d = std::make_unique<unsigned char[]>(len == 0 ? 1 : len);
        std::memcpy(d.get(), bytes.data(), len);
        frame_plan plan;
        frame_sequencer_plan(&seq, d.get(), frames[i].len, &plan);
        EXPECT_EQ(plan.length_mismatch, frames[i].len != FRAME_SIZE);
        EXPECT_GE(plan.count, 0);
        EXPECT_LE(plan.count, 3);
        uint64_t planned_zeros = 0;
        int payloads = 0;
        for (int k = 0; k < plan.count; k++) {
            const frame_step &st = plan.steps[k];
            switch (st.kind) {
            case FRAME_STEP_RESTART:
                EXPECT_EQ(k, 0) << "a restart comes first";
                files.back().counters = st.finished;
                files.emplace_back();
                break;
            case FRAME_STEP_ZEROS:
                EXPECT_GT(st.zero_frames, 0u);
                add_zeros(st.zero_frames);
                planned_zeros += st.zero_frames;
                break;
            case FRAME_STEP_PAYLOAD: {
                EXPECT_EQ(st.len + st.pad, static_cast<uint32_t>(FRAME_PAYLOAD_SIZE));
                const bool in_datagram =
                    st.data >= d.get() + FRAME_HEADER_SIZE && st.data + st.len <= d.get() + len;
                const bool in_sequencer =
                    st.data >= seq.held && st.data + st.len <= seq.held + sizeof seq.held;
                EXPECT_TRUE(in_datagram || in_sequencer) << "payload points elsewhere";
                std::string slot(reinterpret_cast<const char *>(st.data), st.len);
                slot.append(st.pad, '\0');
                files.back().got.push_back(token_of(slot));
                payloads++;
                break;
            }
            default:
                ADD_FAILURE() << "unknown step kind " << st.kind;
            }
        }
        // One datagram asks for a long fill only with the held frame and
        // its successor, whose two payloads follow the fill.
        EXPECT_LE(planned_zeros, payloads == 2 ? FRAME_JUMP_LIMIT : FRAME_FILL_LIMIT);
        std::memset(d.get(), 0xee, len);
    }
    frame_sequencer_finish(&seq);
    files.back().counters = seq.counters;
    return files;
}

struct expected_file {
    slots s;
    frame_counters c;
};

struct sequencer_case {
    const char *name;
    std::vector<frame_spec> frames;
    std::vector<expected_file> files;
};

void PrintTo(const sequencer_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string text(const slots &s)
{
    std::string t;
    for (long v : s) {
        if (v == kUnknown) {
            t += '?';
        } else {
            t += v < 0 ? "Z" : "";
            t += std::to_string(v < 0 ? -v : v);
        }
        t += ' ';
    }
    return t;
}

// The numbers first..last at full length.
std::vector<frame_spec> run_of(uint32_t first, uint32_t last)
{
    std::vector<frame_spec> v;
    for (uint32_t n = first; n != last + 1; n++) {
        v.push_back({n});
    }
    return v;
}

std::vector<frame_spec> operator+(std::vector<frame_spec> a, const std::vector<frame_spec> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const sequencer_case cases[] = {
    // In order, gaps, late and repeated frames.
    {"in_order", {{0}, {1}, {2}}, {{{0, 1, 2}, {3, 0, 0, 0, 0}}}},
    {"one_missing", {{0}, {1}, {3}, {4}}, {{{0, 1, Z(1), 2, 3}, {5, 1, 0, 0, 0}}}},
    {"first_frame_five", {{5}}, {{{Z(5), 0}, {6, 5, 0, 0, 0}}}},
    {"repeat_counted_late", {{0}, {1}, {2}, {1}, {3}}, {{{0, 1, 2, 4}, {4, 0, 1, 0, 0}}}},
    {"late_after_gap", {{0}, {3}, {1}, {2}, {4}}, {{{0, Z(2), 1, 4}, {5, 2, 2, 0, 0}}}},
    // 2 is 65536 behind 65538, 1 one further: far.
    {"late_at_the_limit",
     {{0}, {65536}, {65537}, {2}, {1}},
     {{{0, Z(65535), 1, 2}, {65538, 65535, 1, 1, 0}}}},
    {"gap_at_the_limit", {{0}, {65537}, {65538}}, {{{0, Z(65536), 1, 2}, {65539, 65536, 0, 0, 0}}}},
    // Far frames: strays, and restarts where the successor follows.
    {"gap_past_the_limit_is_a_stray", {{0}, {65538}, {1}}, {{{0, 2}, {2, 0, 0, 1, 0}}}},
    {"stray_amid_the_stream",
     run_of(0, 3) + std::vector<frame_spec>{{100000}} + run_of(4, 6),
     {{{0, 1, 2, 3, 5, 6, 7}, {7, 0, 0, 1, 0}}}},
    {"two_strays_in_a_row", {{0}, {500000}, {700000}, {1}}, {{{0, 3}, {2, 0, 0, 2, 0}}}},
    {"restart_forward",
     {{0}, {1}, {2}, {1000000}, {1000001}, {1000002}},
     {{{0, 1, 2}, {3, 0, 0, 0, 0}}, {{3, 4, 5}, {3, 0, 0, 0, 0}}}},
    {"restart_back",
     {{100000}, {100001}, {100002}, {0}, {1}, {3}},
     {{{0, 1, 2}, {3, 0, 0, 0, 0}}, {{3, 4, Z(1), 5}, {4, 1, 0, 0, 0}}}},
    {"restart_back_within_the_limit_is_late",
     run_of(0, 4) + run_of(0, 1),
     {{{0, 1, 2, 3, 4}, {5, 0, 2, 0, 0}}}},
    {"finished_file_keeps_its_counters",
     {{0}, {1}, {0}, {500000}, {3}, {900000}, {900001}},
     {{{0, 1, Z(1), 4}, {4, 1, 1, 1, 0}}, {{5, 6}, {2, 0, 0, 0, 0}}}},
    {"repeated_far_frame_then_successor",
     {{0}, {90000}, {90000}, {90001}},
     {{{0}, {1, 0, 0, 1, 0}}, {{2, 3}, {2, 0, 0, 0, 0}}}},
    {"restart_then_late_frame",
     {{0}, {700000}, {700001}, {700000}, {700002}},
     {{{0}, {1, 0, 0, 0, 0}}, {{1, 2, 4}, {3, 0, 1, 0, 0}}}},
    {"half_the_number_range_is_far", {{0}, {0x80000001u}, {1}}, {{{0, 2}, {2, 0, 0, 1, 0}}}},
    {"half_the_number_range_restarts",
     {{0}, {0x80000001u}, {0x80000002u}},
     {{{0}, {1, 0, 0, 0, 0}}, {{1, 2}, {2, 0, 0, 0, 0}}}},
    // Serial-number arithmetic across 2^31 and 2^32.
    {"wrap_at_2_31",
     {{0x7ffffffdu}, {0x7ffffffeu}, {0x7fffffffu}, {0x80000000u}, {0x7ffffffeu}, {0x80000002u}},
     {{{0, 1, 2, 3, Z(1), 5}, {6, 1, 1, 0, 0}}}},
    {"wrap_at_2_32",
     {{0x80000000u}, {0x80000001u}, {0xfffffffeu}, {0xffffffffu}, {0}, {0xffffffffu}, {2}},
     {{{0, 1}, {2, 0, 0, 0, 0}}, {{2, 3, 4, Z(1), 6}, {5, 1, 1, 0, 0}}}},
    // Just below 0 is behind the first number a period expects.
    {"first_frames_just_below_zero_are_late",
     {{0xfffffffeu}, {0xffffffffu}, {0}},
     {{{2}, {1, 0, 2, 0, 0}}}},
    // The first frame of a period far from 0.
    {"far_first_frame_numbers_the_file",
     {{100000}, {100001}, {100003}},
     {{{0, 1, Z(1), 2}, {4, 1, 0, 0, 0}}}},
    {"far_first_frame_then_zero", {{100000}, {0}, {1}}, {{{1, 2}, {2, 0, 0, 1, 0}}}},
    {"far_first_frame_alone", {{100000}}, {{{}, {0, 0, 0, 1, 0}}}},
    {"strays_before_the_first_slot_stay_counted",
     {{100000}, {200000}, {200001}},
     {{{1, 2}, {2, 0, 0, 1, 0}}}},
    {"held_frame_at_the_end_is_a_stray", {{0}, {1}, {200000}}, {{{0, 1}, {2, 0, 0, 1, 0}}}},
    // Lengths: every frame keeps its 1408-byte slot.
    {"odd_lengths_padded_or_cut",
     {{0, 1000}, {1, 3000}, {2, 16}, {3, 1425}, {5, 17}},
     {{{0, 1, 2, 3, Z(1), 4}, {6, 1, 0, 0, 0}}}},
    {"odd_length_far_frames_restart",
     {{0}, {500000, 100}, {500001, 2000}},
     {{{0}, {1, 0, 0, 0, 0}}, {{1, 2}, {2, 0, 0, 0, 0}}}},
    {"shorter_than_header_plans_nothing",
     {{0, 15}, {0, 1}, {0, 0}, {0}, {7, 4}, {1}},
     {{{3, 5}, {2, 0, 0, 0, 4}}}},
    {"short_datagram_leaves_the_held_frame",
     {{0}, {300000}, {300001, 8}, {300001}},
     {{{0}, {1, 0, 0, 0, 1}}, {{1, 3}, {2, 0, 0, 0, 0}}}},
    // Frames far ahead, but within the jump limit: filled up to only when
    // their successor follows, else strays.
    {"gap_at_the_fill_limit_is_filled_at_once",
     {{0}, {1025}, {1026}},
     {{{0, Z(1024), 1, 2}, {1027, 1024, 0, 0, 0}}}},
    {"gap_past_the_fill_limit_waits_for_the_successor",
     {{0}, {1026}, {1027}, {1028}},
     {{{0, Z(1025), 1, 2, 3}, {1029, 1025, 0, 0, 0}}}},
    {"far_ahead_pair_fills_the_gap",
     {{0}, {2001}, {2002}, {2004}, {2005}},
     {{{0, Z(2000), 1, 2, Z(1), 3, 4}, {2006, 2001, 0, 0, 0}}}},
    {"far_ahead_first_pair_of_a_period",
     {{2000}, {2001}},
     {{{Z(2000), 0, 1}, {2002, 2000, 0, 0, 0}}}},
    {"far_ahead_without_successor_is_a_stray",
     {{0}, {2001}, {1}, {2}},
     {{{0, 2, 3}, {3, 0, 0, 1, 0}}}},
    {"steps_of_the_jump_limit_are_all_strays",
     {{0}, {65536}, {131072}, {196608}, {1}},
     {{{0, 4}, {2, 0, 0, 3, 0}}}},
    {"far_ahead_held_at_the_end_is_a_stray", {{0}, {3000}}, {{{0}, {1, 0, 0, 1, 0}}}},
    {"far_ahead_then_late_then_far_ahead",
     {{0}, {1}, {3000}, {0}, {3001}},
     {{{0, 1}, {2, 0, 1, 2, 0}}}},
    {"far_ahead_repeated_then_successor",
     {{0}, {5000}, {5000}, {5001}},
     {{{0, Z(4999), 2, 3}, {5002, 4999, 0, 1, 0}}}},
    {"far_ahead_held_through_a_short_datagram",
     {{0}, {5000}, {5001, 8}, {5001}},
     {{{0, Z(4999), 1, 3}, {5002, 4999, 0, 0, 1}}}},
    {"far_ahead_across_2_32",
     {{0xfffe0000u}, {0xfffe0001u}, {0xfffff800u}, {0xfffff801u}, {0x100}, {0x101}},
     {{{0, 1}, {2, 0, 0, 0, 0}}, {{2, 3, Z(2302), 4, 5}, {2306, 2302, 0, 0, 0}}}},
};

class sequencer_table : public ::testing::TestWithParam<sequencer_case> {};

TEST_P(sequencer_table, plans_each_files_slots_and_counters)
{
    const sequencer_case &c = GetParam();
    std::vector<file_result> got = run_frames(c.frames);
    ASSERT_EQ(got.size(), c.files.size()) << "files";
    for (size_t f = 0; f < got.size(); f++) {
        SCOPED_TRACE("file " + std::to_string(f));
        EXPECT_EQ(text(got[f].got), text(c.files[f].s));
        EXPECT_EQ(got[f].counters, c.files[f].c);
        uint64_t slots_in_file = 0;
        for (long v : got[f].got) {
            slots_in_file += v < 0 ? static_cast<uint64_t>(-v) : 1;
        }
        EXPECT_EQ(slots_in_file, got[f].counters.frames) << "frames counts every slot";
    }
}

INSTANTIATE_TEST_SUITE_P(frames, sequencer_table, ::testing::ValuesIn(cases),
                         [](const auto &p) { return std::string(p.param.name); });

// Plans one full-length frame numbered n.
frame_plan plan_number(frame_sequencer *seq, uint32_t n)
{
    std::string d = datagram_bytes({n}, 0);
    frame_plan plan;
    frame_sequencer_plan(seq, reinterpret_cast<const unsigned char *>(d.data()), FRAME_SIZE, &plan);
    return plan;
}

TEST(frame_sequencer, new_file_restarts_the_counters_and_keeps_the_numbering)
{
    frame_sequencer seq;
    frame_sequencer_init(&seq);
    plan_number(&seq, 0);
    plan_number(&seq, 2);
    plan_number(&seq, 300000);  // held
    frame_sequencer_new_file(&seq);
    EXPECT_EQ(seq.counters, (frame_counters{0, 0, 0, 0, 0}));
    // The held frame's successor still makes it a restart; the new file
    // holds no slot yet, so no file ends.
    frame_plan plan = plan_number(&seq, 300001);
    ASSERT_EQ(plan.count, 2);
    EXPECT_EQ(plan.steps[0].kind, FRAME_STEP_PAYLOAD);
    EXPECT_EQ(plan.steps[1].kind, FRAME_STEP_PAYLOAD);
    plan = plan_number(&seq, 300002);
    ASSERT_EQ(plan.count, 1);
    EXPECT_EQ(seq.counters, (frame_counters{3, 0, 0, 0, 0}));

    frame_sequencer_new_file(&seq);
    plan = plan_number(&seq, 300001);  // late in the new file
    EXPECT_EQ(plan.count, 0);
    EXPECT_EQ(seq.counters, (frame_counters{0, 0, 1, 0, 0}));
}

TEST(frame_sequencer, init_starts_a_period_at_number_zero)
{
    frame_sequencer seq;
    std::memset(&seq, 0x5a, sizeof seq);
    frame_sequencer_init(&seq);
    frame_plan plan = plan_number(&seq, 1);
    ASSERT_EQ(plan.count, 2);
    EXPECT_EQ(plan.steps[0].kind, FRAME_STEP_ZEROS);
    EXPECT_EQ(plan.steps[0].zero_frames, 1u);
    EXPECT_EQ(seq.counters, (frame_counters{2, 1, 0, 0, 0}));
    frame_sequencer_finish(&seq);
    frame_sequencer_finish(&seq);
    EXPECT_EQ(seq.counters.stray, 0u) << "nothing was held";
}

}  // namespace
