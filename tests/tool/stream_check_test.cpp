// The stream inspection of the recorder: made streams whose damage is known
// (continuity counters, sync bytes, transport errors, RTP sequence numbers)
// and the RTP header rules, each a table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream_check.h"

namespace {

// A TS packet of pid with continuity counter cc; control is its
// adaptation_field_control (1: payload, 2: adaptation only, 3: both).
struct ts {
    // Untouched, the fields make a valid payload packet. Their order matters: the tests write
    // ts{0x100, 1} for pid and cc, so a field put between them would change those packets without
    // an error.
    int pid = 0x100;
    int cc = 0;
    int control = 1;
    bool discontinuity = false;
    bool tei = false;
    unsigned char sync = 0x47;
};

std::string packet(const ts &t)
{
    std::string p(188, '\xff');
    p[0] = static_cast<char>(t.sync);
    // The 13 bits of the PID are split, the upper five here and the lower eight in the next byte:
    // 0x1000 becomes 0x10 and 0x00.
    p[1] = static_cast<char>((t.tei ? 0x80 : 0) | (t.pid >> 8 & 0x1f));
    p[2] = static_cast<char>(t.pid & 0xff);
    // The counter is cut to its 4 bits, the control value is not and must stay within 0 to 3.
    // Control 3 with counter 6 gives 0x36.
    p[3] = static_cast<char>(t.control << 4 | (t.cc & 0x0f));
    // Only control values 2 and 3 carry an adaptation field, so setting discontinuity without one
    // of them has no effect on the packet.
    if ((t.control & 2) != 0) {
        p[4] = 1;  // one flags byte
        p[5] = static_cast<char>(t.discontinuity ? 0x80 : 0);
    }
    return p;
}

// An RTP datagram of sequence number seq around payload, with csrcs CSRCs,
// an extension of ext_words words (-1: none) and pad bytes of padding.
std::string rtp(uint16_t seq, const std::string &payload, int csrcs = 0, int ext_words = -1,
                int pad = 0)
{
    std::string d(12, '\0');
    // 0x80 is RTP version 2, and the low four bits hold the CSRC count, so csrcs must be 0 to 15.
    // Three CSRCs without padding or extension give 0x83.
    d[0] = static_cast<char>(0x80 | (pad > 0 ? 0x20 : 0) | (ext_words >= 0 ? 0x10 : 0) | csrcs);
    d[1] = 33;  // MP2T
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq & 0xff);
    d.append(4u * static_cast<unsigned>(csrcs), '\x11');
    // Zero words still write the 4-byte extension header, which is why "none" is -1. The payload
    // then starts at 16 instead of 12.
    if (ext_words >= 0) {
        d += std::string("\xbe\xde", 2);
        d += static_cast<char>(ext_words >> 8);
        d += static_cast<char>(ext_words & 0xff);
        d.append(4u * static_cast<unsigned>(ext_words), '\x22');
    }
    d += payload;
    // The last byte counts itself: pad 4 appends three zeros and a 4.
    if (pad > 0) {
        d.append(static_cast<size_t>(pad - 1), '\0');
        d += static_cast<char>(pad);
    }
    return d;
}

const unsigned char *bytes(const std::string &s)
{
    // The pointer is into s and holds only as long as that string lives unchanged.
    return reinterpret_cast<const unsigned char *>(s.data());
}

uint32_t size(const std::string &s)
{
    return static_cast<uint32_t>(s.size());
}

// A datagram of the packets pk.
std::string datagram(const std::vector<ts> &pk)
{
    std::string d;
    for (const ts &t : pk) {
        d += packet(t);
    }
    return d;
}

// Feeds each datagram of ds into a new stream's check.
stream_check feed(const std::vector<std::string> &ds)
{
    stream_check c;
    // The checker is told of the stream before its first datagram; the datagrams then share one
    // state, and no file boundary is made between them.
    c.new_stream();
    for (const std::string &d : ds) {
        c.datagram(bytes(d), size(d));
    }
    return c;
}

TEST(stream_check, rtp_header_rules)
{
    const std::string ts7 = datagram(std::vector<ts>(7));
    struct row {
        const char *what;
        std::string d;
        bool is_rtp;
        uint32_t offset;
        uint32_t len;
    };
    std::string version1 = rtp(1, ts7);
    version1[0] = static_cast<char>(0x40);
    std::string zero_pad = rtp(1, ts7, 0, -1, 4);
    zero_pad.back() = '\0';
    std::string short_ext = rtp(1, "", 0, 0);
    short_ext.resize(15);  // the extension header cut short
    // Expected offsets are 12 + 4 per CSRC, plus 4 + 4 per word with an extension: "all of it" has
    // 1 CSRC and 3 words, so 12 + 4 + 4 + 12 = 32. Padding may take up to the whole payload: 5 of
    // 5 bytes pass, while the last row claims 6 where only 5 follow the header. A TS packet is
    // refused because 0x47 starts with the bits 01 and RTP version 2 with 10.
    const row rows[] = {
        {"plain header", rtp(7, ts7), true, 12, 1316},
        {"three CSRCs", rtp(7, ts7, 3), true, 24, 1316},
        {"fifteen CSRCs", rtp(7, ts7, 15), true, 72, 1316},
        {"an extension of 2 words", rtp(7, ts7, 0, 2), true, 24, 1316},
        {"an empty extension", rtp(7, ts7, 0, 0), true, 16, 1316},
        {"CSRCs and an extension", rtp(7, ts7, 2, 1), true, 28, 1316},
        {"padding of 4", rtp(7, ts7, 0, -1, 4), true, 12, 1316},
        {"all of it", rtp(7, ts7, 1, 3, 9), true, 32, 1316},
        {"only a header", rtp(7, ""), true, 12, 0},
        {"padding that takes the whole payload", rtp(7, "", 0, -1, 5), true, 12, 0},
        {"11 bytes", rtp(7, "").substr(0, 11), false, 0, 0},
        {"version 1", version1, false, 0, 0},
        {"version 0: a TS packet", ts7, false, 0, 0},
        {"CSRCs past the end", rtp(7, "", 3).substr(0, 20), false, 0, 0},
        {"extension header past the end", short_ext, false, 0, 0},
        {"extension words past the end", rtp(7, "", 0, 3).substr(0, 27), false, 0, 0},
        {"padding count 0", zero_pad, false, 0, 0},
        {"padding past the header", rtp(7, "ab", 0, -1, 3).replace(16, 1, 1, '\x06'), false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Filled with values that no row expects, so a field that rtp_parse leaves unset shows up.
        // Rows that are accepted must use sequence number 7, as it is compared below.
        rtp_view v = {99, 99, 0};
        ASSERT_EQ(rtp_parse(bytes(r.d), size(r.d), &v), r.is_rtp);
        if (r.is_rtp) {
            EXPECT_EQ(v.payload_offset, r.offset);
            EXPECT_EQ(v.payload_len, r.len);
            EXPECT_EQ(v.sequence, 7);
        }
    }
}

TEST(stream_check, a_file_is_of_the_kind_of_its_first_datagram)
{
    const std::string ts7 = datagram(std::vector<ts>(7));
    std::string bad_sync = ts7;
    // Damages the fourth packet of seven: a check of the first sync byte alone would still call
    // this TS.
    bad_sync[188 * 3] = 0x46;
    struct row {
        const char *what;
        std::string first;
        payload_kind kind;
        const char *name;
    };
    const row rows[] = {
        {"RTP carrying TS", rtp(1, ts7, 2, 1, 3), payload_kind::rtp_ts, "rtp-ts"},
        {"TS", ts7, payload_kind::ts, "ts"},
        {"one TS packet", ts7.substr(0, 188), payload_kind::ts, "ts"},
        {"RTP of something else", rtp(1, "abcdef"), payload_kind::rtp, "rtp"},
        {"RTP without payload", rtp(1, ""), payload_kind::rtp, "rtp"},
        {"RTP of a TS packet short by a byte", rtp(1, ts7.substr(1)), payload_kind::rtp, "rtp"},
        {"TS with a bad sync byte", bad_sync, payload_kind::other, "other"},
        {"TS short by a byte", ts7.substr(1), payload_kind::other, "other"},
        {"anything", "hello", payload_kind::other, "other"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The TS datagram and the "x" that follow must not change the kind set by the first one.
        stream_check c = feed({r.first, ts7, "x"});
        EXPECT_EQ(c.kind(), r.kind);
        EXPECT_STREQ(payload_kind_name(c.kind()), r.name);
    }
    EXPECT_EQ(payload_kind_name(payload_kind::none), nullptr);
    stream_check c;
    c.new_stream();
    EXPECT_EQ(c.kind(), payload_kind::none);
}

// One PID's packets, counter by counter, in datagrams of up to 7.
TEST(stream_check, continuity_counters)
{
    struct row {
        const char *what;
        std::vector<ts> packets;
        uint64_t cc_errors;
        uint64_t packets_counted;
    };
    auto run = [](std::initializer_list<int> ccs) {
        std::vector<ts> v;
        for (int cc : ccs) {
            ts t;
            t.cc = cc;
            v.push_back(t);
        }
        return v;
    };
    // Takes the packets by value and returns the changed copy, so a row can alter one packet of a
    // run in place.
    auto with = [](std::vector<ts> v, size_t at, auto change) {
        change(&v[at]);
        return v;
    };
    // After an error the check goes on from the counter it saw: in {1, 5, 5, 6} the first 5 is an
    // error, the second its one legal duplicate, and 6 follows, so 1 error. One repeat is allowed
    // per counter value: {1, 1, 1, 1} gives 2 errors, but {1, 1, 2, 2, 3} none. Packets with a bad
    // sync byte leave the state alone, so in {3, 4, 5, 6} with the 5 damaged, 6 is compared with 4
    // and fails.
    const row rows[] = {
        {"in order, across the wrap", run({13, 14, 15, 0, 1, 2}), 0, 6},
        {"the first packet takes any counter", run({9, 10}), 0, 2},
        {"a skipped counter", run({1, 2, 4, 5}), 1, 4},
        {"a counter going back", run({5, 6, 2, 3}), 1, 4},
        {"one repeat: a legal duplicate", run({1, 2, 2, 3}), 0, 4},
        {"two repeats", run({1, 2, 2, 2, 3}), 1, 5},
        {"every repeat after the first", run({1, 1, 1, 1}), 2, 4},
        {"a repeat, then a step, then a repeat", run({1, 1, 2, 2, 3}), 0, 5},
        {"two errors in a row", run({1, 3, 7, 8}), 2, 4},
        {"a duplicate after a resynchronisation", run({1, 5, 5, 6}), 1, 4},
        {"adaptation-only packets are not checked",
         with(run({3, 4, 9, 5}), 2, [](ts *t) { t->control = 2; }), 0, 4},
        {"adaptation-only packets repeat the counter",
         with(run({3, 4, 4, 5}), 2, [](ts *t) { t->control = 2; }), 0, 4},
        {"the reserved control value is not checked",
         with(run({3, 4, 11, 5}), 2, [](ts *t) { t->control = 0; }), 0, 4},
        {"adaptation and payload are checked",
         with(run({3, 4, 6, 7}), 2, [](ts *t) { t->control = 3; }), 1, 4},
        {"a discontinuity resynchronises",
         with(run({3, 4, 12, 13}), 2,
              [](ts *t) {
                  // The flag sits in the adaptation field, and control 3 gives the packet that
                  // field while keeping its payload. Counter 12 after 4 is then accepted and 13
                  // follows it.
                  t->control = 3;
                  t->discontinuity = true;
              }),
         0, 4},
        {"a discontinuity of an adaptation-only packet lets the next begin anew",
         with(run({3, 4, 0, 12, 13}), 2,
              [](ts *t) {
                  // Without payload the packet's own counter, 0, is not taken as the new start:
                  // the 12 after it is accepted as if it were the first.
                  t->control = 2;
                  t->discontinuity = true;
              }),
         0, 5},
        {"a transport error is still checked",
         with(run({3, 4, 9}), 2, [](ts *t) { t->tei = true; }), 1, 3},
        {"a bad sync byte: not counted, not checked",
         with(run({3, 4, 9, 5}), 2, [](ts *t) { t->sync = 0x48; }), 0, 3},
        {"a lost packet behind a bad sync byte",
         with(run({3, 4, 5, 6}), 2, [](ts *t) { t->sync = 0x48; }), 1, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> ds;
        for (size_t i = 0; i < r.packets.size(); i += 7) {
            const size_t n = std::min<size_t>(7, r.packets.size() - i);
            ds.push_back(datagram({r.packets.begin() + static_cast<long>(i),
                                   r.packets.begin() + static_cast<long>(i + n)}));
        }
        // The same packets also one per datagram: the counters go on from
        // one datagram to the next.  A packet of another PID comes first,
        // so that the file is one of TS whatever the first of the row.
        for (const bool single : {false, true}) {
            std::vector<std::string> each = {packet(ts{0x1000, 0})};
            for (const ts &t : r.packets) {
                each.push_back(packet(t));
            }
            ds.insert(ds.begin(), each[0]);
            const stream_check c = feed(single ? each : ds);
            // Takes the leading packet out again, so that the second pass finds the row's own
            // datagrams as the first did.
            ds.erase(ds.begin());
            EXPECT_EQ(c.counters().cc_errors, r.cc_errors) << (single ? "one per datagram" : "");
            // The one more is the leading packet of PID 0x1000, which the rows do not count.
            EXPECT_EQ(c.counters().ts_packets, r.packets_counted + 1);
            EXPECT_EQ(c.run_cc_errors(), r.cc_errors);
        }
    }
}

TEST(stream_check, pids_sync_and_transport_errors)
{
    ts a, b, null_packet, bad, tei;
    b.pid = 0x200;
    null_packet.pid = TS_NULL_PID;
    bad.sync = 0;
    bad.pid = 0x300;
    tei.pid = 0x100;
    // Counter 1 follows the 0 of packet a, so the transport error is the only fault in that row.
    tei.cc = 1;
    tei.tei = true;
    struct row {
        const char *what;
        std::vector<std::string> ds;
        stream_counters want;
    };
    std::vector<ts> null_run(5, null_packet);
    null_run[2].cc = 9;  // the null PID is never checked
    const std::string two = datagram({a, b});
    // The expected values stand for packets, sync errors, transport errors, counter errors and
    // PIDs. In the row with the cut datagram, 2 + 3 packets count, and the 300 bytes add one sync
    // error however many packets they hold. The 376 bytes of 'x' have the length of two packets,
    // so they give two sync errors.
    const row rows[] = {
        {"two PIDs", {datagram({a, b}), datagram({ts{0x100, 1}, ts{0x200, 1}})}, {4, 0, 0, 0, 2}},
        {"the null PID: no PID, no check", {datagram({a}), datagram(null_run)}, {6, 0, 0, 0, 1}},
        {"a bad sync byte: no PID",
         {datagram({a}), datagram({ts{0x100, 1}, bad})},
         {2, 1, 0, 0, 1}},
        {"a transport error", {datagram({a, tei})}, {2, 0, 1, 0, 1}},
        {"a datagram not of whole packets: one sync error, nothing of it checked",
         {two, two.substr(0, 300), datagram({ts{0x100, 1}, ts{0x200, 1}, ts{0x400, 0}})},
         {5, 1, 0, 0, 3}},
        {"a datagram of bad sync bytes only",
         {datagram({a}), std::string(376, 'x')},
         {1, 2, 0, 0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const stream_check c = feed(r.ds);
        EXPECT_EQ(c.kind(), payload_kind::ts);
        EXPECT_EQ(c.counters().ts_packets, r.want.ts_packets);
        EXPECT_EQ(c.counters().ts_sync_errors, r.want.ts_sync_errors);
        EXPECT_EQ(c.counters().ts_transport_errors, r.want.ts_transport_errors);
        EXPECT_EQ(c.counters().cc_errors, r.want.cc_errors);
        EXPECT_EQ(c.counters().pids, r.want.pids);
    }
}

TEST(stream_check, rtp_sequence_numbers)
{
    struct row {
        const char *what;
        std::vector<int> seqs;
        uint64_t lost, duplicates, reordered;
    };
    // Distances are taken modulo 65536 from the highest number so far. Up to 3000 ahead is a gap:
    // from 1 to 3001, 2999 are missing. Up to 100 behind is late or a duplicate; anything else is
    // a restart and loses nothing. A late number takes back its loss once: in {1, 6, 3, 5, 7} the
    // 6 leaves 4 missing, then 3 and 5 bring that down to 2 and count as reordered. 101 after 200
    // and 201 was never missed, so it is reordered with no loss to take back.
    const row rows[] = {
        {"in order", {10, 11, 12, 13}, 0, 0, 0},
        {"across 65535 -> 0", {65533, 65534, 65535, 0, 1}, 0, 0, 0},
        {"a gap across the wrap", {65534, 1, 2}, 2, 0, 0},
        {"a gap", {1, 2, 5, 6}, 2, 0, 0},
        {"a duplicate", {1, 2, 2, 3}, 0, 1, 0},
        {"an old duplicate", {1, 2, 3, 4, 2}, 0, 1, 0},
        {"a swap", {1, 3, 2, 4}, 0, 0, 1},
        {"a late one across the wrap", {65535, 1, 0, 2}, 0, 0, 1},
        {"a late one that is not taken back twice", {1, 3, 2, 2, 4}, 0, 1, 1},
        {"late ones fill part of a gap", {1, 6, 3, 5, 7}, 2, 0, 2},
        {"3000 ahead is a gap", {1, 3001, 3002}, 2999, 0, 0},
        {"3001 ahead is a restart", {1, 3002, 3003}, 0, 0, 0},
        {"100 behind is late", {200, 201, 101}, 0, 0, 1},
        {"101 behind is a restart", {200, 201, 100, 101}, 0, 0, 0},
        {"a restart back to 0", {40000, 40001, 0, 1, 2}, 0, 0, 0},
        {"a restart, then a gap", {5, 6, 20000, 20003}, 2, 0, 0},
        {"half the range away", {0, 32768, 32769}, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> ds;
        for (int s : r.seqs) {
            ds.push_back(rtp(static_cast<uint16_t>(s), "payload"));
        }
        const stream_check c = feed(ds);
        // The 7 bytes of text are no TS packet, so the kind stays plain RTP.
        EXPECT_EQ(c.kind(), payload_kind::rtp);
        EXPECT_EQ(c.counters().rtp_lost, r.lost);
        EXPECT_EQ(c.counters().rtp_duplicates, r.duplicates);
        EXPECT_EQ(c.counters().rtp_reordered, r.reordered);
        EXPECT_EQ(c.run_rtp_lost(), r.lost);
        EXPECT_EQ(c.counters().ts_packets, 0u) << "no TS counting in a file of RTP";
    }
}

TEST(stream_check, rtp_carrying_ts_is_checked_in_both)
{
    // Counter 2 of PID 0x100 never comes: RTP datagram 12 is lost.
    std::vector<std::string> ds;
    const int numbers[] = {10, 11, 13, 14};
    const int counters[] = {0, 1, 3, 4};
    for (int i = 0; i < 4; i++) {
        // The CSRC and extension in front, and the 8 bytes of padding behind the last packet, must
        // be stripped before the TS check, or the length would not be a multiple of 188.
        ds.push_back(rtp(static_cast<uint16_t>(numbers[i]), packet(ts{0x100, counters[i]}), 1, 1,
                         i == 3 ? 8 : 0));
    }
    ds.push_back(datagram({ts{0x100, 5}}));  // not RTP: checked as it is
    ds.push_back(rtp(15, "not a packet"));   // RTP of something else: one sync error
    const stream_check c = feed(ds);
    EXPECT_EQ(c.kind(), payload_kind::rtp_ts);
    // Four packets in RTP and one without. The bare one continues the counters (5 after 4) but
    // leaves the sequence numbers alone, so 15 still follows 14.
    EXPECT_EQ(c.counters().ts_packets, 5u);
    EXPECT_EQ(c.counters().cc_errors, 1u);
    EXPECT_EQ(c.counters().ts_sync_errors, 1u);
    EXPECT_EQ(c.counters().rtp_lost, 1u);
    EXPECT_EQ(c.counters().pids, 1u);
    EXPECT_TRUE(c.run_had_ts());
    EXPECT_TRUE(c.run_had_rtp());
}

TEST(stream_check, state_goes_on_into_the_next_file_and_ends_with_the_stream)
{
    stream_check c;
    c.new_stream();
    // Feeds the one checker held here; feed would begin a new stream at each call and lose the
    // state this test is about.
    const auto add = [&c](const std::string &d) { c.datagram(bytes(d), size(d)); };
    add(rtp(100, packet(ts{0x100, 14})));
    add(rtp(101, packet(ts{0x100, 15})));
    add(rtp(103, packet(ts{0x100, 0})));  // 102 missing so far
    EXPECT_EQ(c.counters().rtp_lost, 1u);
    // Clears the kind and the file's counts, but keeps the last counters and sequence numbers, so
    // the next datagram is still compared with the one before the boundary.
    c.new_file();
    EXPECT_EQ(c.kind(), payload_kind::none);
    EXPECT_EQ(c.counters().rtp_lost, 0u);
    add(rtp(104, packet(ts{0x100, 1})));  // no error at the file boundary
    add(rtp(102, packet(ts{0x100, 2})));  // late: its loss was the first file's
    add(rtp(106, packet(ts{0x100, 3})));
    add(rtp(105, packet(ts{0x100, 4})));  // late: its loss was this file's
    EXPECT_EQ(c.kind(), payload_kind::rtp_ts);
    EXPECT_EQ(c.counters().cc_errors, 0u);
    // 102 has no loss in this file to take back, so the count stays at 0 instead of going below
    // it. 106 then adds one for 105, and the late 105 removes it; both late ones count as
    // reordered.
    EXPECT_EQ(c.counters().rtp_lost, 0u);
    EXPECT_EQ(c.counters().rtp_reordered, 2u);
    EXPECT_EQ(c.counters().pids, 1u);
    EXPECT_EQ(c.run_rtp_lost(), 1u) << "the first file's loss stays reported";
    // A new stream begins anew: any counter and any number.
    c.new_stream();
    // Counter 9 after 4 would be an error if the old stream's state were still there.
    add(rtp(7, packet(ts{0x100, 9})));
    add(rtp(8, packet(ts{0x100, 10})));
    EXPECT_EQ(c.counters().cc_errors, 0u);
    EXPECT_EQ(c.counters().rtp_lost, 0u);
    EXPECT_EQ(c.run_cc_errors(), 0u);
}

}  // namespace
