// Fuzzes the header-mode frame sequencer with arbitrary datagram sequences
// and checks every plan against an independent model of the numbering
// rules: the exact steps (restarts with the finished file's counters, runs
// of zero frames, the 1408 bytes of every payload slot), the counters of
// the current file and the number expected next; at the end, the held
// frame counted as a stray.  Each datagram lives in an allocation of
// exactly its length, and is scribbled over once its plan is checked, so a
// read past it or a plan that keeps pointing at it is caught.  Apart from
// the model, the zero frames any one datagram can ask for are bounded: at
// most the fill limit, and up to the jump limit only in the plan that
// takes a held frame and its successor, right after a datagram that asked
// for nothing; so no stream gets more than about half the jump limit of
// zero frames per datagram.
//
// Input: records of an op byte and an arg byte, then op-dependent bytes.
//   op 0-3   the expected number
//   op 4     a gap of 1 + arg missing numbers (arg < 128), else of
//            1020 + (arg - 128): around the fill limit
//   op 5     a gap around the jump limit (65534 .. 65538 missing)
//   op 6     a late or repeated number, 1 + arg % 8 below the expected one
//   op 7     65534 .. 65538 below the expected number
//   op 8     the held frame's successor (the expected number when none)
//   op 9     the held frame's number again
//   op 10    3 bytes: a number 1025 + them ahead (held: a fill or a restart)
//   op 11    4 bytes: any number
//   op 12    half the number range away (one either side of it, too)
//   op 13    no datagram: the caller starts a new file
//   op 14    2 bytes: any length 0 .. 2047, the number chosen by arg as above
//   op 15    a datagram shorter than its header (arg % 16 bytes)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "frame_sequencer.h"

namespace {

constexpr size_t kMaxDatagrams = 2000;
constexpr int64_t kLimit = 65536;
constexpr int64_t kFillLimit = 1024;
constexpr int64_t kRange = int64_t{1} << 32;

[[noreturn]] void fail(const char *what, size_t index)
{
    fuzz_input::fail("fuzz_sequencer", what, index);
}

// One step of a plan, as the model and the check compare it.
struct event {
    enum kind_t { restart, zeros, slot } kind;
    uint64_t count = 0;         // zeros
    std::string bytes;          // slot: 1408 bytes
    uint64_t finished[5] = {};  // restart: frames, lost, late, stray, shorts
    static event make_restart(uint64_t frames, uint64_t lost, uint64_t late, uint64_t stray,
                              uint64_t shorts)
    {
        event e{restart, 0, {}, {frames, lost, late, stray, shorts}};
        return e;
    }
    static event make_zeros(uint64_t n) { return event{zeros, n, {}, {}}; }
    static event make_slot(std::string b) { return event{slot, 0, std::move(b), {}}; }
    bool operator==(const event &o) const
    {
        return kind == o.kind && count == o.count && bytes == o.bytes &&
               std::memcmp(finished, o.finished, sizeof finished) == 0;
    }
};

// The numbering rules, written from their description: the signed distance
// in 32-bit serial arithmetic decides; a far frame waits for its successor.
struct model {
    uint32_t next = 0;
    bool waiting = false;
    bool waiting_fills = false;  // the waiting frame is ahead within kLimit
    uint32_t waiting_number = 0;
    std::string waiting_slot;
    // The current file: slots and zero frames of it; frames dropped as late
    // or stray.
    uint64_t payload_slots = 0, zero_slots = 0;
    uint64_t late = 0, stray = 0, shorts = 0;

    static int64_t distance(uint32_t number, uint32_t from)
    {
        int64_t d = (static_cast<int64_t>(number) - static_cast<int64_t>(from)) % kRange;
        if (d < 0) {
            d += kRange;
        }
        if (d >= kRange / 2) {
            d -= kRange;
        }
        return d;
    }

    void new_file() { payload_slots = zero_slots = late = stray = shorts = 0; }

    std::vector<event> feed(const std::vector<unsigned char> &d)
    {
        std::vector<event> ev;
        if (d.size() < 16) {
            shorts++;
            return ev;
        }
        const uint32_t number = static_cast<uint32_t>(d[0]) << 24 |
                                static_cast<uint32_t>(d[1]) << 16 |
                                static_cast<uint32_t>(d[2]) << 8 | d[3];
        std::string slot(d.begin() + 16, d.end());
        slot.resize(1408, '\0');
        if (waiting && number == static_cast<uint32_t>(waiting_number + 1u)) {
            if (waiting_fills) {
                const auto gap = static_cast<uint64_t>(distance(waiting_number, next));
                ev.push_back(event::make_zeros(gap));
                zero_slots += gap;
            } else if (payload_slots + zero_slots > 0) {
                ev.push_back(event::make_restart(payload_slots + zero_slots, zero_slots, late,
                                                 stray, shorts));
                new_file();
            }
            ev.push_back(event::make_slot(waiting_slot));
            ev.push_back(event::make_slot(slot));
            payload_slots += 2;
            next = number + 1u;
            waiting = false;
            return ev;
        }
        if (waiting) {
            stray++;
            waiting = false;
        }
        const int64_t dist = distance(number, next);
        if (dist == 0 || (dist > 0 && dist <= kFillLimit)) {
            if (dist > 0) {
                ev.push_back(event::make_zeros(static_cast<uint64_t>(dist)));
                zero_slots += static_cast<uint64_t>(dist);
            }
            ev.push_back(event::make_slot(slot));
            payload_slots++;
            next = number + 1u;
        } else if (dist < 0 && dist >= -kLimit) {
            late++;
        } else {
            waiting = true;
            waiting_fills = dist > 0 && dist <= kLimit;
            waiting_number = number;
            waiting_slot = slot;
        }
        return ev;
    }

    void finish()
    {
        if (waiting) {
            stray++;
        }
        waiting = false;
    }
};

// Datagram contents: a window into a fixed pseudo-random block.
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

using fuzz_input::reader;

uint32_t pick_number(const model &m, uint8_t op, uint8_t arg, reader *r)
{
    const uint32_t e = m.next;
    switch (op) {
    case 4:
        return arg < 128 ? e + 1u + arg : e + 1020u + (arg - 128u);
    case 5:
        return e + 65534u + arg % 5u + 1u;
    case 6:
        return e - 1u - arg % 8u;
    case 7:
        return e - 65534u - arg % 5u;
    case 8:
        return m.waiting ? m.waiting_number + 1u : e;
    case 9:
        return m.waiting ? m.waiting_number : e;
    case 10:
        return e + 1025u + r->take(3);
    case 11:
        return r->take(4);
    case 12:
        return e + 0x80000000u + arg % 3u - 1u;
    default:
        return e;
    }
}

void check_counters(const frame_sequencer &seq, const model &m, size_t i)
{
    const frame_counters &c = seq.counters;
    if (c.frames != m.payload_slots + m.zero_slots) {
        fail("frames differs from the model", i);
    }
    if (c.lost != m.zero_slots) {
        fail("lost differs from the model", i);
    }
    if (c.late != m.late) {
        fail("late differs from the model", i);
    }
    if (c.stray != m.stray) {
        fail("stray differs from the model", i);
    }
    if (c.shorts != m.shorts) {
        fail("shorts differs from the model", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size};
    model m;
    frame_sequencer seq;
    std::memset(&seq, 0xa5, sizeof seq);  // init must set everything that matters
    frame_sequencer_init(&seq);

    uint64_t previous_zeros = 0;  // asked for by the datagram before
    bool previous_asked = false;  // it planned any step
    for (size_t i = 0; i < kMaxDatagrams && r.left >= 2; i++) {
        const auto op = static_cast<uint8_t>(r.take(1) % 16);
        const auto arg = static_cast<uint8_t>(r.take(1));
        if (op == 13) {
            frame_sequencer_new_file(&seq);
            m.new_file();
            check_counters(seq, m, i);
            continue;
        }
        size_t len = FRAME_SIZE;
        uint32_t number;
        if (op == 14) {
            len = r.take(2) % 2048;
            number = pick_number(m, static_cast<uint8_t>(arg % 13), arg, &r);
        } else if (op == 15) {
            len = arg % 16u;
            number = m.next;
        } else {
            number = pick_number(m, op, arg, &r);
        }
        // An allocation of exactly len bytes (one for an empty datagram).
        auto *d = static_cast<unsigned char *>(std::malloc(len == 0 ? 1 : len));
        if (d == nullptr) {
            std::abort();
        }
        std::memcpy(d, pattern() + (i * 131 + arg) % 4096, len);
        for (size_t k = 0; k < 4 && k < len; k++) {
            d[k] = static_cast<unsigned char>(number >> (24 - 8 * k));
        }
        const std::vector<unsigned char> copy(d, d + len);

        const std::vector<event> want = m.feed(copy);
        frame_plan plan;
        frame_sequencer_plan(&seq, d, static_cast<int>(len), &plan);

        if (plan.length_mismatch != (len != FRAME_SIZE)) {
            fail("length_mismatch is wrong", i);
        }
        if (plan.count < 0 || plan.count > FRAME_PLAN_MAX_STEPS) {
            fail("step count out of range", i);
        }
        std::vector<event> got;
        for (int k = 0; k < plan.count; k++) {
            const frame_step &st = plan.steps[k];
            if (st.kind == FRAME_STEP_RESTART) {
                got.push_back(event::make_restart(st.finished.frames, st.finished.lost,
                                                  st.finished.late, st.finished.stray,
                                                  st.finished.shorts));
            } else if (st.kind == FRAME_STEP_ZEROS) {
                got.push_back(event::make_zeros(st.zero_frames));
            } else if (st.kind == FRAME_STEP_PAYLOAD) {
                if (st.len > FRAME_PAYLOAD_SIZE || st.len + st.pad != FRAME_PAYLOAD_SIZE) {
                    fail("payload step is not one slot", i);
                }
                const bool in_datagram = st.data >= d && st.data + st.len <= d + len;
                const bool in_sequencer =
                    st.data >= seq.held && st.data + st.len <= seq.held + sizeof seq.held;
                if (!in_datagram && !in_sequencer) {
                    fail("payload points elsewhere", i);
                }
                std::string slot(reinterpret_cast<const char *>(st.data), st.len);
                slot.append(st.pad, '\0');
                got.push_back(event::make_slot(slot));
            } else {
                fail("unknown step kind", i);
            }
        }
        uint64_t zeros = 0;
        int payloads = 0;
        for (const event &ev : got) {
            zeros += ev.kind == event::zeros ? ev.count : 0;
            payloads += ev.kind == event::slot ? 1 : 0;
        }
        if (zeros > static_cast<uint64_t>(kFillLimit) &&
            (payloads != 2 || previous_asked || zeros > static_cast<uint64_t>(kLimit))) {
            fail("a long fill without a held frame and its successor", i);
        }
        if (previous_zeros + zeros > static_cast<uint64_t>(kLimit + kFillLimit)) {
            fail("two datagrams in a row asked for too many zero frames", i);
        }
        previous_zeros = zeros;
        previous_asked = !got.empty();
        if (got != want) {
            fail("plan differs from the model", i);
        }
        check_counters(seq, m, i);
        if (seq.expected != m.next) {
            fail("expected number differs from the model", i);
        }
        std::memset(d, 0xee, len);
        std::free(d);
    }
    frame_sequencer_finish(&seq);
    m.finish();
    check_counters(seq, m, kMaxDatagrams);
    return 0;
}
