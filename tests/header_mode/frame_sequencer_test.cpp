// frame_sequencer_write on in-memory streams: exact bytes, counters and
// messages for in-order, missing, late, repeated and mis-sized frames.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_sequencer.h"
#include "mcgrab.h"

namespace {

// One datagram: its sequence number and length (16 header bytes included).
struct frame_spec {
    uint32_t number;
    int len;
};

// Builds the datagram with a distinct header rest and payload per index.
// Each datagram gets an allocation of exactly its length, so that a read
// past its end shows under the address sanitizer.
std::unique_ptr<unsigned char[]> make_datagram(const frame_spec &f, int index)
{
    auto d = std::make_unique<unsigned char[]>(static_cast<size_t>(f.len));
    unsigned x = static_cast<unsigned>(index) * 2654435761u + 7;
    for (int i = 0; i < f.len; i++) {
        x = x * 1103515245u + 12345u;
        d[static_cast<size_t>(i)] = static_cast<unsigned char>(x >> 16);
    }
    const unsigned char be[4] = {static_cast<unsigned char>(f.number >> 24),
                                 static_cast<unsigned char>(f.number >> 16),
                                 static_cast<unsigned char>(f.number >> 8),
                                 static_cast<unsigned char>(f.number)};
    for (int i = 0; i < 4 && i < f.len; i++) {
        d[static_cast<size_t>(i)] = be[i];
    }
    return d;
}


// What a run produced.
struct result {
    std::string out;
    std::string err;
    frame_sequencer seq;
};

result run_frames(const std::vector<frame_spec> &frames)
{
    result r{};
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    EXPECT_NE(out, nullptr);
    {
        testio::capture cap;
        for (size_t i = 0; i < frames.size(); i++) {
            auto d = make_datagram(frames[i], static_cast<int>(i));
            frame_sequencer_write(&r.seq, d.get(), frames[i].len, out);
        }
        r.err = cap.text();
    }
    std::fclose(out);
    r.out.assign(buf, size);
    std::free(buf);
    return r;
}

// Expected output slot: the payload of datagram `index`, or a zero frame.
constexpr int Z = -1;

std::string expected_output(const std::vector<frame_spec> &frames, const std::vector<int> &slots)
{
    std::string s;
    for (int slot : slots) {
        if (slot == Z) {
            s.append(FRAME_PAYLOAD_SIZE, '\0');
            continue;
        }
        const frame_spec &f = frames[static_cast<size_t>(slot)];
        auto d = make_datagram(f, slot);
        s.append(reinterpret_cast<const char *>(d.get()) + FRAME_HEADER_SIZE,
                 static_cast<size_t>(f.len - FRAME_HEADER_SIZE));
    }
    return s;
}

std::string mismatch(int len)
{
    return "Expected header length mismatch " + std::to_string(len) + " != 1424!\n";
}

struct sequencer_case {
    const char *name;
    std::vector<frame_spec> frames;
    std::vector<int> slots;  // datagram indexes or Z, in output order
    int32_t expected_seq;
    int32_t lost_frames;
    std::string err;
};

const sequencer_case cases[] = {
    {"in_order", {{0, 1424}, {1, 1424}, {2, 1424}}, {0, 1, 2}, 3, 0, ""},
    {"one_missing", {{0, 1424}, {1, 1424}, {3, 1424}, {4, 1424}}, {0, 1, Z, 2, 3}, 5, 1, ""},
    {"first_frame_five", {{5, 1424}}, {Z, Z, Z, Z, Z, 0}, 6, 5, ""},
    {"repeated_frame_dropped",
     {{0, 1424}, {1, 1424}, {2, 1424}, {1, 1424}, {3, 1424}},
     {0, 1, 2, 4},
     4,
     0,
     ""},
    {"late_frames_leave_no_trace",
     {{0, 1424}, {3, 1424}, {1, 1424}, {2, 1424}, {4, 1424}},
     {0, Z, Z, 1, 4},
     5,
     2,
     ""},
    {"top_bit_counts_as_lower",
     {{0, 1424}, {0x80000000u, 1424}, {0xffffffffu, 1424}, {1, 1424}},
     {0, 3},
     2,
     0,
     ""},
    {"top_bit_first_frame_dropped", {{0xfffffffbu, 1424}}, {}, 0, 0, ""},
    {"short_datagram_written_after_header",
     {{0, 1000}, {1, 1424}},
     {0, 1},
     2,
     0,
     mismatch(1000)},
    {"oversized_datagram_written_whole_after_header",
     {{0, 3000}, {2, 1425}},
     {0, Z, 1},
     3,
     1,
     mismatch(3000) + mismatch(1425)},
    {"header_only_datagram_counts", {{0, 16}, {1, 1424}}, {1}, 2, 0, mismatch(16)},
    {"shorter_than_header_dropped_uncounted",
     {{0, 15}, {0, 1}, {0, 1424}, {7, 4}, {1, 1424}},
     {2, 4},
     2,
     0,
     mismatch(15) + mismatch(1) + mismatch(4)},
};

void PrintTo(const sequencer_case &c, std::ostream *os)
{
    *os << c.name;
}

class sequencer_table : public ::testing::TestWithParam<sequencer_case> {};

TEST_P(sequencer_table, writes_payloads_in_number_order)
{
    const sequencer_case &c = GetParam();
    result r = run_frames(c.frames);
    std::string expect = expected_output(c.frames, c.slots);
    EXPECT_EQ(r.out.size(), expect.size());
    EXPECT_TRUE(r.out == expect) << "output bytes differ";
    EXPECT_EQ(r.seq.expected_seq, c.expected_seq);
    EXPECT_EQ(r.seq.lost_frames, c.lost_frames);
    EXPECT_EQ(r.seq.bytes_requested, expect.size());
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(frames, sequencer_table, ::testing::ValuesIn(cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(frame_sequencer, counts_continue_from_the_state_it_is_given)
{
    // A period that reached number 41: 41 itself is written, 40 is late,
    // and a jump to 44 fills two slots.
    frame_sequencer seq{41, 3, 0};
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    for (uint32_t n : {41u, 40u, 44u}) {
        auto d = make_datagram({n, FRAME_SIZE}, 0);
        frame_sequencer_write(&seq, d.get(), FRAME_SIZE, out);
    }
    std::fclose(out);
    EXPECT_EQ(size, 4u * FRAME_PAYLOAD_SIZE);
    std::free(buf);
    EXPECT_EQ(seq.expected_seq, 45);
    EXPECT_EQ(seq.lost_frames, 5);
}

// A stream that keeps the first bytes written and counts all of them, and
// raises the stop flag once stop_after bytes have gone through.
struct stopping_sink {
    std::string kept;
    uint64_t total = 0;
    uint64_t stop_after = 0;
};

ssize_t sink_write(void *cookie, const char *buf, size_t size)
{
    auto *s = static_cast<stopping_sink *>(cookie);
    if (s->kept.size() < (1u << 20)) {
        s->kept.append(buf, size);
    }
    s->total += size;
    if (s->total >= s->stop_after) {
        stop_requested = 1;
    }
    return static_cast<ssize_t>(size);
}

TEST(frame_sequencer, stop_request_cuts_a_zero_fill_short)
{
    stopping_sink sink;
    sink.stop_after = FRAME_PAYLOAD_SIZE + 10 * FRAME_PAYLOAD_SIZE;  // frame 0, then 10 zero frames
    cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
    FILE *out = fopencookie(&sink, "w", io);
    ASSERT_NE(out, nullptr);
    setvbuf(out, nullptr, _IONBF, 0);

    frame_sequencer seq{};
    auto first = make_datagram({0, FRAME_SIZE}, 0);
    auto far = make_datagram({100000, FRAME_SIZE}, 1);
    frame_sequencer_write(&seq, first.get(), FRAME_SIZE, out);
    frame_sequencer_write(&seq, far.get(), FRAME_SIZE, out);
    std::fclose(out);
    stop_requested = 0;

    // Frame 0, then whole zero frames only: the far frame's payload is not
    // written, and the counters say what was.
    ASSERT_GE(sink.total, 2u * FRAME_PAYLOAD_SIZE);
    ASSERT_LT(sink.total, 1000u * FRAME_PAYLOAD_SIZE) << "the fill ran on after the stop";
    ASSERT_EQ(sink.total % FRAME_PAYLOAD_SIZE, 0u);
    const auto zeros = static_cast<int32_t>(sink.total / FRAME_PAYLOAD_SIZE - 1);
    std::string expect(reinterpret_cast<const char *>(first.get()) + FRAME_HEADER_SIZE,
                       FRAME_PAYLOAD_SIZE);
    expect.append(static_cast<size_t>(zeros) * FRAME_PAYLOAD_SIZE, '\0');
    EXPECT_TRUE(sink.kept == expect);
    EXPECT_EQ(seq.expected_seq, 1 + zeros);
    EXPECT_EQ(seq.lost_frames, zeros);
    EXPECT_EQ(seq.bytes_requested, sink.total);
}

TEST(frame_sequencer, stop_request_before_a_gap_writes_nothing_more)
{
    // A frame that needs no fill is still written whole; one that needs a
    // fill writes nothing once the stop flag is up.
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    frame_sequencer seq{};
    stop_requested = 1;
    auto d0 = make_datagram({0, FRAME_SIZE}, 0);
    auto d5 = make_datagram({5, FRAME_SIZE}, 1);
    frame_sequencer_write(&seq, d0.get(), FRAME_SIZE, out);
    frame_sequencer_write(&seq, d5.get(), FRAME_SIZE, out);
    stop_requested = 0;
    std::fclose(out);
    EXPECT_EQ(std::string(buf, size),
              std::string(reinterpret_cast<const char *>(d0.get()) + FRAME_HEADER_SIZE,
                          FRAME_PAYLOAD_SIZE));
    std::free(buf);
    EXPECT_EQ(seq.expected_seq, 1);
    EXPECT_EQ(seq.lost_frames, 0);
}

TEST(frame_sequencer, count_past_the_signed_range_wraps_without_overflow)
{
    // Number 0x7fffffff as expected: the next expected number is 0x80000000,
    // which the report prints unsigned as 2147483648 packets.
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    frame_sequencer seq{0x7fffffff, 0, 0};
    auto last = make_datagram({0x7fffffffu, FRAME_SIZE}, 0);
    auto next = make_datagram({0x80000000u, FRAME_SIZE}, 1);
    frame_sequencer_write(&seq, last.get(), FRAME_SIZE, out);
    EXPECT_EQ(static_cast<uint32_t>(seq.expected_seq), 0x80000000u);
    frame_sequencer_write(&seq, next.get(), FRAME_SIZE, out);
    EXPECT_EQ(static_cast<uint32_t>(seq.expected_seq), 0x80000001u);
    std::fclose(out);
    EXPECT_EQ(size, 2u * FRAME_PAYLOAD_SIZE);
    std::free(buf);
    EXPECT_EQ(seq.lost_frames, 0);
}

}  // namespace
