// The stream clock of -R pcr on transport streams made here: PCR fields,
// the clock between and around PCRs, discontinuities, the wrap of the base,
// sync loss, and the look-ahead the sender needs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pcr.h"
#include "ts_stream.h"

namespace {

using tstest::kHz;
using tstest::kPacket;
using tstest::kWrap;

constexpr uint64_t kDatagram = 1316;
constexpr int64_t kRate = 3000000;       // bits/s of the test streams
constexpr int64_t kTicksPerByte = 72;    // 27 MHz * 8 / 3 Mbit/s
const int64_t kInterval = 20 * kPacket;  // bytes between two PCRs

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

TEST(pcr_field, base_and_extension_are_read_from_the_adaptation_field)
{
    for (int64_t pcr :
         {int64_t{0}, int64_t{1}, int64_t{299}, int64_t{300}, int64_t{123456789012}, kWrap - 1}) {
        SCOPED_TRACE(pcr);
        for (bool disc : {false, true}) {
            std::string p = tstest::packet(0x1abc, pcr, disc);
            int64_t got = -1;
            int pid = 0;
            bool got_disc = !disc;
            ASSERT_TRUE(ts_packet_pcr(bytes(p), &got, &pid, &got_disc));
            EXPECT_EQ(got, pcr);
            EXPECT_EQ(pid, 0x1abc);
            EXPECT_EQ(got_disc, disc);
        }
    }
}

TEST(pcr_field, packets_without_a_valid_pcr_give_none)
{
    int64_t pcr = 0;
    int pid = 0;
    bool disc = false;
    const std::string with = tstest::packet(0x100, 1000);
    ASSERT_TRUE(ts_packet_pcr(bytes(with), &pcr, &pid, &disc));

    std::vector<std::pair<const char *, std::function<void(std::string &)>>> spoil = {
        {"no sync byte", [](std::string &p) { p[0] = 0x46; }},
        {"transport_error_indicator", [](std::string &p) { p[1] |= '\x80'; }},
        {"payload only", [](std::string &p) { p[3] = 0x10; }},
        {"adaptation field too short", [](std::string &p) { p[4] = 6; }},
        {"adaptation field too long", [](std::string &p) { p[4] = static_cast<char>(184); }},
        {"no PCR flag", [](std::string &p) { p[5] = 0x00; }},
        {"extension of 300 or more",
         [](std::string &p) {
             p[10] |= 1;
             p[11] = '\xff';
         }},
    };
    for (auto &[what, change] : spoil) {
        std::string p = with;
        change(p);
        EXPECT_FALSE(ts_packet_pcr(bytes(p), &pcr, &pid, &disc)) << what;
    }
}

// The stream clock at every datagram start of ts, as the sender asks for it:
// input in pieces of chunk bytes, more read until the clock is known there,
// points dropped behind.  -1 where it is never known.
std::vector<int64_t> clock_at_datagrams(const std::string &ts, size_t chunk)
{
    pcr_clock c;
    size_t have = 0;
    auto feed = [&] {
        have = std::min(ts.size(), have + chunk);
        pcr_clock_scan(&c, bytes(ts), 0, have, have == ts.size());
    };
    std::vector<int64_t> out;
    for (uint64_t x = 0; x < ts.size(); x += kDatagram) {
        int64_t t = -1;
        while (!pcr_clock_ticks(&c, x, have == ts.size(), &t)) {
            if (have == ts.size()) {
                t = -1;
                break;
            }
            feed();
        }
        out.push_back(t);
        pcr_clock_forget(&c, x);
    }
    return out;
}

struct clock_case {
    const char *name;
    std::string ts;
    std::function<int64_t(uint64_t)> expect;  // ticks at byte offset x
};

int64_t linear(uint64_t x)
{
    return static_cast<int64_t>(x) * kTicksPerByte;
}

std::vector<clock_case> clock_cases()
{
    std::vector<clock_case> cases;
    tstest::stream_layout s;
    s.bits_per_second = kRate;
    s.packets = 1000;
    cases.push_back({"regular PCRs", tstest::stream(s), linear});

    tstest::stream_layout wrap = s;
    wrap.first_pcr = kWrap - kHz / 2;  // the base wraps after half a second
    cases.push_back({"wrap of the 33-bit base", tstest::stream(wrap), linear});

    for (int64_t jump : {10 * kHz, 3 * kHz / 2, -3 * kHz, -kHz / 2}) {
        tstest::stream_layout j = s;
        j.jump_at = 500;
        j.jump = jump;
        j.jump_flagged = false;
        cases.push_back({"jump without discontinuity_indicator", tstest::stream(j), linear});
        j.jump_flagged = true;
        cases.push_back({"jump with discontinuity_indicator", tstest::stream(j), linear});
    }
    tstest::stream_layout small = s;
    small.jump_at = 500;
    small.jump = kHz / 2;
    small.jump_flagged = true;
    cases.push_back({"small jump with discontinuity_indicator", tstest::stream(small), linear});

    // A gap of half a second in the PCRs without the flag is time of the
    // stream: the interval before packet 500 takes it.
    small.jump_flagged = false;
    constexpr uint64_t at = 500 * kPacket;
    auto kept = [](uint64_t x) {
        if (x <= at - kInterval) {
            return linear(x);
        }
        if (x >= at) {
            return linear(x) + kHz / 2;
        }
        return linear(x) + (kHz / 2) * static_cast<int64_t>(x - (at - kInterval)) / kInterval;
    };
    cases.push_back({"small jump without the flag is kept", tstest::stream(small), kept});
    // The same, with the base wrapping inside that interval: a wrap is no
    // discontinuity.
    small.first_pcr = kWrap - linear(at) - kHz / 4;
    cases.push_back({"wrap inside a kept jump", tstest::stream(small), kept});

    // Input that does not begin on a packet: the clock starts at the first
    // packet, bytes before it go at the first interval's rate.
    cases.push_back({"leading bytes before the first packet",
                     std::string(100, '\x47') + tstest::stream(s),
                     [](uint64_t x) { return (static_cast<int64_t>(x) - 100) * kTicksPerByte; }});

    // A broken packet between two PCRs, and sync found again after it.
    std::string broken = tstest::stream(s);
    broken[301 * kPacket] = 0x00;
    broken.insert(310 * kPacket, "junk");
    cases.push_back({"lost sync", broken, [](uint64_t x) {
                         if (x <= 300 * kPacket) {
                             return linear(x);
                         }
                         if (x >= 320 * kPacket + 4) {
                             return linear(x - 4);
                         }
                         // the interval from PCR 300 to 320 is 4 bytes longer
                         return linear(300 * kPacket) +
                                (20 * static_cast<int64_t>(kPacket) * kTicksPerByte) *
                                    static_cast<int64_t>(x - 300 * kPacket) /
                                    static_cast<int64_t>(kInterval + 4);
                     }});

    // Only the first PID with a PCR is followed.
    std::string two;
    const std::string one = tstest::stream(s);
    for (size_t i = 0; i < 1000; i++) {
        std::string p = one.substr(i * kPacket, kPacket);
        if (i % 20 == 10) {
            p = tstest::packet(0x300, static_cast<int64_t>(i) * 999999);
        }
        two += p;
    }
    cases.push_back({"second PCR PID ignored", two, linear});
    return cases;
}

TEST(pcr_clock, follows_the_pcr_through_jumps_wraps_and_sync_loss)
{
    for (const clock_case &c : clock_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t{1}, size_t{187}, size_t{1000}, size_t{65536}}) {
            SCOPED_TRACE(chunk);
            std::vector<int64_t> got = clock_at_datagrams(c.ts, chunk);
            ASSERT_EQ(got.size(), (c.ts.size() + kDatagram - 1) / kDatagram);
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_NEAR(got[i], c.expect(i * kDatagram), 1) << "datagram " << i;
            }
        }
    }
}

TEST(pcr_clock, is_known_only_with_a_pcr_beyond_or_at_the_end)
{
    tstest::stream_layout s;
    s.bits_per_second = kRate;
    s.packets = 60;
    const std::string ts = tstest::stream(s);
    pcr_clock c;
    int64_t t = -1;

    // No PCR yet: unknown, also at the end.
    pcr_clock_scan(&c, bytes(ts), 0, 100, false);
    EXPECT_FALSE(pcr_clock_ticks(&c, 0, false, &t));
    EXPECT_FALSE(pcr_clock_ticks(&c, 0, true, &t));

    // One PCR: known at its packet; later bytes need the next PCR, or the
    // end of input (no rate yet: the time of the last PCR).  Five packets
    // take the boundary.
    pcr_clock_scan(&c, bytes(ts), 0, 5 * kPacket, false);
    ASSERT_TRUE(pcr_clock_ticks(&c, 0, false, &t));
    EXPECT_EQ(t, 0);
    EXPECT_FALSE(pcr_clock_ticks(&c, kDatagram, false, &t));
    ASSERT_TRUE(pcr_clock_ticks(&c, kDatagram, true, &t));
    EXPECT_EQ(t, 0);

    // Two PCRs: interpolated between them.
    pcr_clock_scan(&c, bytes(ts), 0, 21 * kPacket, false);
    ASSERT_TRUE(pcr_clock_ticks(&c, kDatagram, false, &t));
    EXPECT_EQ(t, linear(kDatagram));

    // All of it: beyond the last PCR at the last rate.
    pcr_clock_scan(&c, bytes(ts), 0, ts.size(), true);
    EXPECT_FALSE(pcr_clock_ticks(&c, ts.size() - 1, false, &t));
    ASSERT_TRUE(pcr_clock_ticks(&c, ts.size() - 1, true, &t));
    EXPECT_EQ(t, linear(ts.size() - 1));
    EXPECT_EQ(c.pcr_count, 3u);
    EXPECT_EQ(c.discontinuities, 0u);
}

TEST(pcr_clock, packet_boundaries_need_five_sync_bytes_in_a_row)
{
    // Zeros around packets of a transport stream, the first with a PCR.
    struct sync_case {
        const char *name;
        size_t packets;  // in a row, 1000 bytes into the data
        size_t zeros_after;
        bool taken;
    };
    const sync_case cases[] = {
        {"two packets", 2, 4000, false},
        {"four packets", 4, 4000, false},
        {"five packets", 5, 4000, true},
        {"three packets at the end of the input", 3, 0, true},
    };
    for (const sync_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(1000, '\0');
        data += tstest::packet(0x100, 12345);
        for (size_t i = 1; i < c.packets; i++) {
            data += tstest::packet(0x200, -1, false, 0);
        }
        data += std::string(c.zeros_after, '\0');
        for (size_t chunk : {size_t{1}, data.size()}) {
            SCOPED_TRACE(chunk);
            pcr_clock clock;
            for (size_t end = chunk; end - chunk < data.size(); end += chunk) {
                const size_t len = end < data.size() ? end : data.size();
                pcr_clock_scan(&clock, bytes(data), 0, len, len == data.size());
            }
            EXPECT_EQ(clock.pcr_count, c.taken ? 1u : 0u);
            int64_t t = -1;
            EXPECT_EQ(pcr_clock_ticks(&clock, 1000, true, &t), c.taken);
        }
    }
}

TEST(pcr_clock, discontinuity_before_any_rate_takes_no_time)
{
    tstest::stream_layout s;
    s.bits_per_second = kRate;
    s.packets = 100;
    s.jump_at = 20;
    s.jump = 5 * kHz;
    s.jump_flagged = true;
    const std::string ts = tstest::stream(s);
    pcr_clock c;
    pcr_clock_scan(&c, bytes(ts), 0, ts.size(), true);
    int64_t t = -1;
    ASSERT_TRUE(pcr_clock_ticks(&c, 20 * kPacket, true, &t));
    EXPECT_EQ(t, 0);
    ASSERT_TRUE(pcr_clock_ticks(&c, 40 * kPacket, true, &t));
    EXPECT_EQ(t, linear(20 * kPacket));
    EXPECT_EQ(c.discontinuities, 1u);
}

}  // namespace
