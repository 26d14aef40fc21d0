// Fuzzes header-mode frame assembly with arbitrary datagram sequences and
// checks every step against an independent model: the exact output bytes
// (payloads in number order, 1408 zeros per missing number), expected_seq,
// lost_frames, bytes_requested, and one length message per datagram that
// is not 1424 bytes.  Each datagram lives in an allocation of exactly its
// length, so a read past it is caught by AddressSanitizer.
//
// Input: a flags byte, optional start state and stop point, then records.
//   flags bit 0: 8 bytes follow, the start values of expected_seq and
//                lost_frames (big-endian), e.g. near INT32_MAX;
//   flags bit 1: 3 bytes follow, an output length at which a stop request
//                arrives (set from the output stream, as a signal would).
//   record: op, arg, then op-dependent bytes:
//     op 0-3  the expected number
//     op 4    a gap of 1 + arg % 64 missing numbers
//     op 5    a late or repeated number, 1 + arg % 8 below the expected one
//     op 6    4 bytes: any number (large gaps are cut down to 64)
//     op 7    2 bytes: any length 1 .. 2048, number chosen by arg as above
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_sequencer.h"
#include "mcgrab.h"

namespace {

constexpr size_t kMaxDatagrams = 1000;
constexpr uint32_t kMaxGap = 64;
constexpr uint64_t kMaxZeroFrames = 512;

[[noreturn]] void fail(const char *what, size_t index)
{
    std::fprintf(stderr, "fuzz_sequencer: datagram %zu: %s\n", index, what);
    std::abort();
}

// The output stream: collects every byte and raises the stop request once
// the output has reached stop_at bytes.
struct sink {
    std::string bytes;
    uint64_t stop_at = UINT64_MAX;
};

ssize_t sink_write(void *cookie, const char *buf, size_t size)
{
    auto *s = static_cast<sink *>(cookie);
    s->bytes.append(buf, size);
    if (s->bytes.size() >= s->stop_at) {
        stop_requested = 1;
    }
    return static_cast<ssize_t>(size);
}

struct model {
    int32_t expected_seq = 0;
    int32_t lost_frames = 0;
    std::string out;
    std::string messages;
    uint64_t stop_at = UINT64_MAX;

    bool stopped() const { return out.size() >= stop_at; }

    void feed(const std::vector<unsigned char> &d)
    {
        const int len = static_cast<int>(d.size());
        if (len != FRAME_SIZE) {
            messages += "Expected header length mismatch " + std::to_string(len) + " != 1424!\n";
        }
        if (len < FRAME_HEADER_SIZE) {
            return;  // no complete header
        }
        uint32_t number = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                          static_cast<uint32_t>(d[2]) << 8 | d[3];
        int64_t n = static_cast<int32_t>(number);
        if (n < expected_seq) {
            return;
        }
        int64_t gap = n - expected_seq;
        int64_t filled = 0;
        while (filled < gap && !stopped()) {
            out.append(static_cast<size_t>(FRAME_PAYLOAD_SIZE), '\0');
            filled++;
        }
        lost_frames = static_cast<int32_t>(static_cast<uint32_t>(lost_frames) +
                                           static_cast<uint32_t>(filled));
        expected_seq = static_cast<int32_t>(static_cast<uint32_t>(expected_seq) +
                                            static_cast<uint32_t>(filled));
        if (filled < gap) {
            return;
        }
        out.append(reinterpret_cast<const char *>(d.data()) + FRAME_HEADER_SIZE,
                   d.size() - FRAME_HEADER_SIZE);
        expected_seq = static_cast<int32_t>(static_cast<uint32_t>(expected_seq) + 1);
    }
};

// Datagram contents: a window into a fixed pseudo-random block, so that
// datagrams differ without a per-byte loop in the harness.
const unsigned char *pattern()
{
    static const auto *block = [] {
        static unsigned char b[4096 + 2048];
        uint32_t x = 2463534242u;
        for (unsigned char &c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<unsigned char>(x);
        }
        return b;
    }();
    return block;
}

struct reader {
    const uint8_t *p;
    size_t left;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8;
            if (left > 0) {
                v |= *p++;
                left--;
            }
        }
        return v;
    }
};

uint32_t pick_number(uint32_t expected, uint8_t op, uint8_t arg, reader *r)
{
    switch (op) {
    case 4:
        return expected + 1 + arg % kMaxGap;
    case 5:
        return expected - 1 - arg % 8;
    case 6: {
        uint32_t n = r->take(4);
        auto gap = static_cast<int64_t>(static_cast<int32_t>(n)) - static_cast<int32_t>(expected);
        if (gap > kMaxGap) {
            n = expected + static_cast<uint32_t>(gap % (kMaxGap + 1));
        }
        return n;
    }
    default:
        return expected;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size};
    const uint32_t flags = r.take(1);
    model m;
    frame_sequencer seq{};
    if ((flags & 1) != 0) {
        m.expected_seq = static_cast<int32_t>(r.take(4));
        m.lost_frames = static_cast<int32_t>(r.take(4));
        seq.expected_seq = m.expected_seq;
        seq.lost_frames = m.lost_frames;
    }
    sink s;
    if ((flags & 2) != 0) {
        m.stop_at = r.take(3);
        s.stop_at = m.stop_at;
    }
    stop_requested = m.stopped() ? 1 : 0;

    cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
    FILE *out = fopencookie(&s, "w", io);
    char *message_text = nullptr;
    size_t message_size = 0;
    FILE *messages = open_memstream(&message_text, &message_size);
    if (out == nullptr || messages == nullptr) {
        std::abort();
    }
    // Unbuffered, so that the stop request comes exactly at its byte.
    setvbuf(out, nullptr, _IONBF, 0);

    uint64_t zero_frames = 0;
    size_t checked = 0;  // output bytes compared with the model so far
    size_t messages_checked = 0;
    for (size_t i = 0; i < kMaxDatagrams && r.left >= 2; i++) {
        const auto op = static_cast<uint8_t>(r.take(1) % 8);
        const auto arg = static_cast<uint8_t>(r.take(1));
        size_t len = FRAME_SIZE;
        uint32_t number;
        if (op == 7) {
            len = 1 + r.take(2) % 2048;
            number = pick_number(static_cast<uint32_t>(m.expected_seq), arg % 7, arg, &r);
        } else {
            number = pick_number(static_cast<uint32_t>(m.expected_seq), op, arg, &r);
        }
        auto gap = static_cast<int64_t>(static_cast<int32_t>(number)) - m.expected_seq;
        if (gap > 0 && zero_frames + static_cast<uint64_t>(gap) > kMaxZeroFrames) {
            number = static_cast<uint32_t>(m.expected_seq);  // keep the output bounded
            gap = 0;
        }
        if (gap > 0) {
            zero_frames += static_cast<uint64_t>(gap);
        }
        std::vector<unsigned char> d(len);
        std::memcpy(d.data(), pattern() + (i * 131 + arg) % 4096, len);
        for (size_t k = 0; k < 4 && k < len; k++) {
            d[k] = static_cast<unsigned char>(number >> (24 - 8 * k));
        }

        m.feed(d);
        FILE *saved = stderr;
        stderr = messages;
        frame_sequencer_write(&seq, d.data(), static_cast<int>(len), out);
        stderr = saved;

        if (seq.expected_seq != m.expected_seq) fail("expected_seq differs from the model", i);
        if (seq.lost_frames != m.lost_frames) fail("lost_frames differs from the model", i);
        if (s.bytes.size() != m.out.size()) fail("output length differs from the model", i);
        // Only what this datagram added; the rest was compared before.
        if (std::memcmp(s.bytes.data() + checked, m.out.data() + checked,
                        m.out.size() - checked) != 0) {
            fail("output bytes differ from the model", i);
        }
        checked = m.out.size();
        if (seq.bytes_requested != s.bytes.size()) fail("bytes_requested is not the output", i);
        std::fflush(messages);
        if (message_size != m.messages.size() ||
            std::memcmp(message_text + messages_checked, m.messages.data() + messages_checked,
                        message_size - messages_checked) != 0) {
            fail("length messages differ from the model", i);
        }
        messages_checked = message_size;
    }
    std::fclose(out);
    std::fclose(messages);
    std::free(message_text);
    stop_requested = 0;
    return 0;
}
