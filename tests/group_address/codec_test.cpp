// Tuning parameter codec: exact addresses, round trips, rounding, the
// reception-system rules and the decoder's refusals.
#include "mcg.h"
#include "mcg_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using mcgtest::from_text;
using mcgtest::from_words;
using mcgtest::get;
using mcgtest::put;
using mcgtest::to_text;
using mcgtest::to_words;
using mcgtest::words;

namespace {

// The builders below start from all-zero bytes because same_bytes compares the whole structure,
// including union bytes that the chosen delivery system does not use.
dvb_frontend_parameters zero_params()
{
    dvb_frontend_parameters p;
    std::memset(&p, 0, sizeof p);
    return p;
}

// The memset matters as much as the three fields: the tests compare this structure with memcmp, so
// its other bytes must be zero as well.
mcg_sat_settings sat_settings(int high, int mid, int low)
{
    mcg_sat_settings s;
    std::memset(&s, 0, sizeof s);
    s.pol_high = high;
    s.pol_mid = mid;
    s.pol_low = low;
    return s;
}

// The frequency is in kHz here, while the cable and terrestrial builders take Hz. The fec value
// may carry a modulation code from bit 16 upwards next to the code rate in its low four bits, as
// in 3 | 9 << 16.
dvb_frontend_parameters sat_params(std::uint32_t khz, std::uint32_t inversion, std::uint32_t rate,
                                   std::uint32_t fec)
{
    dvb_frontend_parameters p = zero_params();
    p.frequency = khz;
    put(p.inversion, inversion);
    p.u.qpsk.symbol_rate = rate;
    put(p.u.qpsk.fec_inner, fec);
    return p;
}

dvb_frontend_parameters cable_params(std::uint32_t hz, std::uint32_t inversion, std::uint32_t rate,
                                     std::uint32_t modulation)
{
    dvb_frontend_parameters p = zero_params();
    p.frequency = hz;
    put(p.inversion, inversion);
    p.u.qam.symbol_rate = rate;
    put(p.u.qam.modulation, modulation);
    return p;
}

// Plain integers instead of the API's enumerations, so that a test can pass any code that fits the
// address field, or one that does not. The cases fill it by position, so the member order matters.
struct ofdm_codes {
    std::uint32_t bandwidth, hp, lp, constellation, mode, guard, hierarchy;
};

dvb_frontend_parameters terr_params(std::uint32_t hz, std::uint32_t inversion, const ofdm_codes &c)
{
    dvb_frontend_parameters p = zero_params();
    p.frequency = hz;
    put(p.inversion, inversion);
    put(p.u.ofdm.bandwidth, c.bandwidth);
    put(p.u.ofdm.code_rate_HP, c.hp);
    put(p.u.ofdm.code_rate_LP, c.lp);
    put(p.u.ofdm.constellation, c.constellation);
    put(p.u.ofdm.transmission_mode, c.mode);
    put(p.u.ofdm.guard_interval, c.guard);
    put(p.u.ofdm.hierarchy_information, c.hierarchy);
    return p;
}

// This is stricter than comparing fields: a stray byte in an unused part of the union makes it
// false. Both sides must therefore have been fully written, by a builder or by the decoder.
bool same_bytes(const dvb_frontend_parameters &a, const dvb_frontend_parameters &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string describe(const dvb_frontend_parameters &p)
{
    std::string s = "frequency " + std::to_string(p.frequency) + " words";
    // Copying into an array of 32-bit words allows the union to be printed without knowing which
    // member is in use.
    std::uint32_t w[sizeof p / 4];
    std::memcpy(w, &p, sizeof w);
    for (std::uint32_t v : w) {
        s += ' ';
        s += std::to_string(v);
    }
    return s;
}

// The initial values mark an output as not written: -2 differs from both results the tests expect,
// 0 and -1, and -1 is neither a type nor a PID that the decoder is expected to give. The two
// structures have no initial value and are filled by decode.
struct decoded {
    int rc = -2;
    int type = -1;
    mcg_sat_settings sat;
    dvb_frontend_parameters params;
    int pid = -1;
};

// Fills both structures with 0x5a before the call. After a success, a leftover 0x5a reveals a byte
// the decoder failed to set; after a refusal, the same pattern proves that it wrote nothing.
decoded decode(const in6_addr &a)
{
    decoded d;
    std::memset(&d.sat, 0x5a, sizeof d.sat);
    std::memset(&d.params, 0x5a, sizeof d.params);
    d.rc = mcg_decode_tuning(&a, &d.type, &d.sat, &d.params, &d.pid);
    return d;
}

// Simple deterministic generator for mixed code values.
struct lcg {
    std::uint32_t s;
    // Returns a value from 0 to n - 1, so n must not be 0. The state wraps modulo 2^32, and the
    // low eight bits are dropped because they repeat with short periods in such a generator. The
    // remaining 24 bits cover the largest n used here, 2^19.
    std::uint32_t next(std::uint32_t n)
    {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % n;
    }
};

// Pins the address bits themselves, which a round trip cannot do, since an encoder and decoder
// that share a mistake would still agree. Only the satellite case passes satellite settings; the
// others pass null, so the encoder must not need them there.
TEST(mcg_encode, writes_the_exact_address_for_known_tunings)
{
    const mcg_sat_settings hv = sat_settings(1, 0, 0);
    // 11778000 kHz in steps of 50 kHz is 235560, or 0x39828: 0x9828 goes to word 6 and the 3 to
    // the top of word 7, where PID 0x100 makes it 0x6100. The rate 27500000 / 1000 is 0x6b6c.
    // Inversion 2, modulation code 9 and code rate 3 combine to 0x8013 in word 5.
    const dvb_frontend_parameters sat = sat_params(11778000, 2, 27500000, 3 | 9 << 16);
    // Cable steps are 25000/12 Hz, so 434000000 * 12 / 25000 is 208320, or 0x32dc0. The symbol
    // rate unit is 200, and 6900000 / 200 is 34500, or 0x86c4.
    const dvb_frontend_parameters cable = cable_params(434000000, 0, 6900000, 3);
    // Word 4 takes the mode above the two code rates: mode 1, HP 3 and LP 1 give 0x131.
    const dvb_frontend_parameters terr = terr_params(506000000, 1, {0, 3, 1, 3, 1, 2, 0});
    dvb_frontend_parameters atsc = zero_params();
    atsc.frequency = 57000000;
    put(atsc.u.vsb.modulation, 7);
    // Inversion, symbol rate and modulation are set on purpose: for type 7 the expected address
    // has zeros in words 4 and 5, so the encoder leaves all three out and keeps the frequency and
    // PID.
    dvb_frontend_parameters other = cable_params(1000000, 3, 6900000, 3);

    const struct {
        const char *name;
        int group, type;
        const mcg_sat_settings *sat;
        const dvb_frontend_parameters *params;
        int pid;
        const char *expected;
    } cases[] = {
        {"satellite S2", 3, 4, &hv, &sat, 0x100, "ff18:3004:0:8fff:6b6c:8013:9828:6100"},
        {"cable", 3, 1, nullptr, &cable, 0x1fff, "ff18:3001:0:fff:86c4:3:2dc0:7fff"},
        {"cable group 0x15", 0x15, 1, nullptr, &cable, 0, "ff18:5001:0:fff:86c4:3:2dc0:6000"},
        {"terrestrial", 3, 2, nullptr, &terr, 0x44, "ff18:3002:0:fff:131:4403:b4c0:6044"},
        {"ATSC", 3, 3, nullptr, &atsc, 0x30, "ff18:3003:0:fff:0:7:6ae0:30"},
        {"other type", 3, 7, nullptr, &other, 0x1fff, "ff18:3007:0:fff::1e0:1fff"},
        {"PID masked", 3, 1, nullptr, &cable, 0x3fff, "ff18:3001:0:fff:86c4:3:2dc0:7fff"},
    };
    for (const auto &c : cases) {
        in6_addr a;
        // Stale bytes in the target must not leak into the address, so the encoder has to write
        // all sixteen, also the words that end up zero.
        std::memset(&a, 0xee, sizeof a);
        mcg_encode_tuning(&a, c.group, c.type, c.sat, c.params, c.pid);
        EXPECT_EQ(to_text(a), c.expected) << c.name;
    }
}

// Covers all 2^19 values that the 19 step bits can hold. The frequency sent is the one the decoder
// produces for that step count, so nothing may be lost on the way and the structures must match
// byte for byte.
TEST(mcg_codec, cable_round_trips_over_all_step_counts)
{
    lcg g{1};
    for (std::uint32_t steps = 0; steps < (1u << 19); ++steps) {
        // The product needs 64 bits: the last step count times 25000 is about 13.1 billion.
        // Division truncates, so the frequency lies up to 1 Hz below the exact step, and the
        // encoder has to round rather than truncate to get the same count back.
        const std::uint32_t hz = static_cast<std::uint32_t>(std::uint64_t{steps} * 25000 / 12);
        const std::uint32_t rate = g.next(65536) * 200;
        const dvb_frontend_parameters p = cable_params(hz, g.next(4), rate, g.next(16));
        const int pid = static_cast<int>(g.next(8192));
        in6_addr a;
        mcg_encode_tuning(&a, 3, 1, nullptr, &p, pid);
        const decoded d = decode(a);
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.type, 1);
        ASSERT_EQ(d.pid, pid);
        ASSERT_TRUE(same_bytes(d.params, p))
            << "steps " << steps << ": sent " << describe(p) << ", got " << describe(d.params);
    }
    // The extreme PIDs, symbol rate and codes.
    const dvb_frontend_parameters p = cable_params(1041666666, 3, 65535 * 200, 15);
    // PID and top frequency bits share word 7. With 500000 steps (0x7a120) those three bits are
    // all set, so a PID of all zeros or all ones shows any spill between the two.
    for (int pid : {0, 0x1fff}) {
        in6_addr a;
        mcg_encode_tuning(&a, 3, 1, nullptr, &p, pid);
        const decoded d = decode(a);
        EXPECT_EQ(d.pid, pid);
        EXPECT_TRUE(same_bytes(d.params, p)) << describe(d.params);
    }
}

TEST(mcg_codec, terrestrial_round_trips_every_code)
{
    lcg g{7};
    // Each code runs through its whole range; the others are mixed.
    for (int i = 0; i < 20000; ++i) {
        // Braces evaluate the draws from left to right, so the codes come out in the same order
        // with any compiler. The bounds are the field widths: 3 bits for the guard interval, 4 for
        // code rates and constellation, 2 for the rest.
        const ofdm_codes c{g.next(4), g.next(16), g.next(16), g.next(16),
                           g.next(4), g.next(8),  g.next(4)};
        const std::uint32_t steps = g.next(1u << 19);
        const std::uint32_t hz = static_cast<std::uint32_t>(std::uint64_t{steps} * 25000 / 12);
        const dvb_frontend_parameters p = terr_params(hz, g.next(4), c);
        const int pid = static_cast<int>(g.next(8192));
        in6_addr a;
        mcg_encode_tuning(&a, 3, 2, nullptr, &p, pid);
        const decoded d = decode(a);
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.type, 2);
        ASSERT_EQ(d.pid, pid);
        ASSERT_TRUE(same_bytes(d.params, p))
            << "sent " << describe(p) << ", got " << describe(d.params);
    }
}

// Inversion and modulation have just 64 combinations, so all are tried instead of drawn at random.
TEST(mcg_codec, atsc_round_trips_every_code)
{
    for (std::uint32_t inversion = 0; inversion < 4; ++inversion) {
        for (std::uint32_t mod = 0; mod < 16; ++mod) {
            dvb_frontend_parameters p = zero_params();
            // Adding the modulation code shifts the frequency by one step per case; step 227040
            // itself is exactly 473000000 Hz.
            p.frequency = static_cast<std::uint32_t>(std::uint64_t{227040 + mod} * 25000 / 12);
            put(p.inversion, inversion);
            put(p.u.vsb.modulation, mod);
            in6_addr a;
            mcg_encode_tuning(&a, 3, 3, nullptr, &p, 0x1ff0);
            const decoded d = decode(a);
            EXPECT_EQ(d.type, 3);
            EXPECT_EQ(d.pid, 0x1ff0);
            EXPECT_TRUE(same_bytes(d.params, p)) << describe(d.params);
        }
    }
}

// Covers each step count with mixed codes. Rates are multiples of 1000 and frequencies multiples
// of 50 kHz, so rounding does not alter them. The three polarisation values are drawn from 1, 1
// and 2 bits, which fill the top four bits of word 3.
TEST(mcg_codec, satellite_round_trips_over_all_step_counts)
{
    lcg g{3};
    const std::uint32_t mods[] = {0, 9, 10};
    for (std::uint32_t steps = 0; steps < (1u << 19); ++steps) {
        const std::uint32_t mod = mods[g.next(3)];
        const std::uint32_t fec = g.next(16) | mod << 16;
        const dvb_frontend_parameters p =
            sat_params(steps * 50, g.next(4), g.next(65536) * 1000, fec);
        const mcg_sat_settings s = sat_settings(
            static_cast<int>(g.next(2)), static_cast<int>(g.next(2)), static_cast<int>(g.next(4)));
        // Drawn independently of the modulation code, so types 0 and 4 each meet codes that do not
        // belong to them.
        const int type = g.next(2) ? 4 : 0;
        const int pid = static_cast<int>(g.next(8192));
        in6_addr a;
        mcg_encode_tuning(&a, 3, type, &s, &p, pid);
        const decoded d = decode(a);
        ASSERT_EQ(d.rc, 0);
        // The decoded type follows the modulation code, not the type given.
        ASSERT_EQ(d.type, mod ? 4 : 0) << "type " << type << " fec " << std::hex << fec;
        ASSERT_EQ(d.pid, pid);
        ASSERT_EQ(std::memcmp(&d.sat, &s, sizeof s), 0);
        ASSERT_TRUE(same_bytes(d.params, p))
            << "sent " << describe(p) << ", got " << describe(d.params);
    }
}

// The remainder below one unit is dropped, not rounded to nearest: 27500999 / 1000 gives 27500,
// and 6900199 / 200 gives 34500, so 999 and 199 are lost.
TEST(mcg_codec, symbol_rates_are_rounded_down_to_their_unit)
{
    const mcg_sat_settings s = sat_settings(0, 0, 0);
    const dvb_frontend_parameters sat = sat_params(10000, 0, 27500999, 3);
    const dvb_frontend_parameters cable = cable_params(434000000, 0, 6900199, 3);
    in6_addr a;
    mcg_encode_tuning(&a, 3, 0, &s, &sat, 0);
    EXPECT_EQ(decode(a).params.u.qpsk.symbol_rate, 27500000u);
    mcg_encode_tuning(&a, 3, 1, nullptr, &cable, 0);
    EXPECT_EQ(decode(a).params.u.qam.symbol_rate, 6900000u);
}

// Pins where the step count changes, which the round trips cannot show because they send
// frequencies that match a step. A satellite frequency exactly halfway goes down: 25 kHz gives 0
// steps and 26 gives 1. For the other types the change comes between 1042 and 1043 Hz. 2000000000
// Hz is 960000 steps, or 0xea600, and its low 19 bits are 0x6a600, so it decodes to a different
// frequency without an error.
TEST(mcg_codec, frequencies_round_at_step_boundaries)
{
    const mcg_sat_settings s = sat_settings(0, 0, 0);
    const struct {
        int type;
        std::uint32_t frequency;
        std::uint32_t steps;    // word 7 bits 15-13 and word 6
        std::uint32_t decoded;  // frequency from those steps
    } cases[] = {
        {0, 0, 0, 0},
        {0, 24, 0, 0},
        {0, 25, 0, 0},
        {0, 26, 1, 50},
        {4, 75, 1, 50},
        {4, 76, 2, 100},
        {0, 11778000, 235560, 11778000},
        {1, 1042, 0, 0},
        {1, 1043, 1, 2083},
        {2, 3125, 1, 2083},
        {3, 3126, 2, 4166},
        {9, 1043, 1, 2083},
        // More than 19 bits of steps: only the low 19 bits survive.
        {1, 2000000000, 0x6a600, 907733333},
        // The product needs more than 32 bits at the top of the range.
        {1, 4294967295u, 0x77510, 1018166666},
    };
    for (const auto &c : cases) {
        // Types 0 and 4 count in 50 kHz steps; the rest, including the unassigned type 9, share
        // the 25000/12 Hz step. The cable builder serves them all because only the frequency is
        // checked.
        const dvb_frontend_parameters p = (c.type == 0 || c.type == 4)
                                              ? sat_params(c.frequency, 0, 0, 0)
                                              : cable_params(c.frequency, 0, 0, 0);
        in6_addr a;
        mcg_encode_tuning(&a, 3, c.type, &s, &p, 0);
        const words w = to_words(a);
        // Rebuilds the 19-bit count by hand, so the encoder is checked apart from the decoder.
        // Shifts bind tighter than the bitwise or, so the three top bits move to bits 18-16 before
        // word 6 is added.
        EXPECT_EQ(static_cast<std::uint32_t>(w[7] >> 13) << 16 | w[6], c.steps)
            << "type " << c.type << " frequency " << c.frequency;
        const decoded d = decode(a);
        EXPECT_EQ(d.params.frequency, c.decoded)
            << "type " << c.type << " frequency " << c.frequency;
    }
}

// Encoder and decoder apply different rules. Type 4 is written as 4 only if the code in bits 16-23
// is 9 or 10, and otherwise becomes 0; type 0 stays 0 even with such a code. The decoder goes by
// the modulation bits in word 5, so type 0 with code 9 is written as 0x3000 but comes back as type
// 4. In 0xff090133, only the 9 and the lowest digit, 3, count.
TEST(mcg_codec, reception_system_follows_the_modulation_code_on_satellite)
{
    const mcg_sat_settings s = sat_settings(1, 0, 0);
    const struct {
        const char *name;
        int type;
        std::uint32_t fec;
        std::uint16_t word1;
        std::uint16_t word5;
        int decoded_type;
        std::uint32_t decoded_fec;
    } cases[] = {
        {"type 4, QPSK_S2", 4, 3 | 9 << 16, 0x3004, 0x0013, 4, 3 | 9 << 16},
        {"type 4, PSK8", 4, 3 | 10 << 16, 0x3004, 0x0023, 4, 3 | 10 << 16},
        {"type 4, no modulation code", 4, 3, 0x3000, 0x0003, 0, 3},
        {"type 4, unknown modulation code", 4, 3 | 11 << 16, 0x3000, 0x0003, 0, 3},
        {"type 4, other bits ignored", 4, 0xff090133, 0x3004, 0x0013, 4, 3 | 9 << 16},
        {"type 0, QPSK_S2", 0, 3 | 9 << 16, 0x3000, 0x0013, 4, 3 | 9 << 16},
        {"type 0, PSK8", 0, 5 | 10 << 16, 0x3000, 0x0025, 4, 5 | 10 << 16},
        {"type 0, no modulation code", 0, 8, 0x3000, 0x0008, 0, 8},
    };
    for (const auto &c : cases) {
        const dvb_frontend_parameters p = sat_params(11778000, 0, 27500000, c.fec);
        in6_addr a;
        mcg_encode_tuning(&a, 3, c.type, &s, &p, 0x100);
        const words w = to_words(a);
        EXPECT_EQ(w[1], c.word1) << c.name;
        EXPECT_EQ(w[3], 0x8fff) << c.name;
        EXPECT_EQ(w[5], c.word5) << c.name;
        const decoded d = decode(a);
        EXPECT_EQ(d.type, c.decoded_type) << c.name;
        EXPECT_EQ(get(d.params.u.qpsk.fec_inner), c.decoded_fec) << c.name;
        EXPECT_EQ(d.params.u.qpsk.symbol_rate, 27500000u) << c.name;
        EXPECT_EQ(d.params.frequency, 11778000u) << c.name;
        EXPECT_EQ(d.sat.pol_high, 1) << c.name;
        EXPECT_EQ(d.sat.pol_mid, 0) << c.name;
        EXPECT_EQ(d.sat.pol_low, 0) << c.name;
    }
}

// Code 9 sets bit 4 of word 5 and code 10 sets bit 5. The encoder cases do not produce both
// together, so the words are built by hand. 0x4035 holds inversion 1, both bits and code rate 5:
// the result is type 0 with the bare code rate, even when word 1 says 4.
TEST(mcg_decode, both_modulation_bits_mean_no_modulation_code)
{
    for (std::uint16_t rs : {0, 4}) {
        const in6_addr a = from_words({0xff18, static_cast<std::uint16_t>(0x3000 | rs), 0, 0x0fff,
                                       0x6b6c, 0x4035, 0x9828, 0x6100});
        const decoded d = decode(a);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.type, 0) << "reception system " << rs;
        EXPECT_EQ(get(d.params.u.qpsk.fec_inner), 5u) << "reception system " << rs;
        EXPECT_EQ(get(d.params.inversion), 1u);
    }
}

// The encoder stores mode 5 whole in the upper byte of word 4, while the decoder keeps its low two
// bits, and 5 & 3 is 1. Modes above 3 therefore do not survive a round trip.
TEST(mcg_codec, transmission_mode_keeps_two_bits_on_decode)
{
    const dvb_frontend_parameters p = terr_params(506000000, 0, {0, 3, 1, 3, 5, 2, 0});
    in6_addr a;
    mcg_encode_tuning(&a, 3, 2, nullptr, &p, 0);
    EXPECT_EQ(to_words(a)[4] >> 8, 5);
    EXPECT_EQ(get(decode(a).params.u.ofdm.transmission_mode), 1u);
}

TEST(mcg_decode, clears_the_outputs_it_fills)
{
    // Cable: the satellite settings (prefix bytes too) and every union byte
    // beyond the cable fields come back zero.
    const in6_addr a = from_text("ff18:3001:0:fff:86c4:3:2dc0:7fff");
    const decoded d = decode(a);
    ASSERT_EQ(d.rc, 0);
    const mcg_sat_settings zero_sat = sat_settings(0, 0, 0);
    EXPECT_EQ(std::memcmp(&d.sat, &zero_sat, sizeof zero_sat), 0);
    EXPECT_TRUE(same_bytes(d.params, cable_params(434000000, 0, 6900000, 3))) << describe(d.params);
}

TEST(mcg_decode, other_reception_systems_give_frequency_inversion_type_and_pid)
{
    // The words that do not apply to type 7 are filled on purpose. The symbol rate 0x1234, the low
    // bits of word 5 and the polarisation must come back as zero, while the top two bits of 0xc0ff
    // give inversion 3 and 0x1e0 steps give 1000000 Hz.
    const in6_addr a = from_words({0xff18, 0x3007, 0xabcd, 0x8123, 0x1234, 0xc0ff, 0x01e0, 0x1fff});
    const decoded d = decode(a);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 7);
    EXPECT_EQ(d.pid, 0x1fff);
    EXPECT_TRUE(same_bytes(d.params, cable_params(1000000, 3, 0, 0))) << describe(d.params);
    const mcg_sat_settings zero_sat = sat_settings(0, 0, 0);
    EXPECT_EQ(std::memcmp(&d.sat, &zero_sat, sizeof zero_sat), 0);
}

// The two addresses differ in word 0, priority, CAM handling and satellite position. Word 3
// changes from 0x8fff to 0x8001, keeping the 8, because those top four bits are polarisation and
// do affect the result.
TEST(mcg_decode, ignores_prefix_priority_cam_handling_and_sat_position)
{
    const in6_addr plain = from_text("ff18:3004:0:8fff:6b6c:8013:9828:6100");
    const in6_addr marked = from_text("1234:3f04:beef:8001:6b6c:8013:9828:6100");
    const decoded a = decode(plain);
    const decoded b = decode(marked);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(std::memcmp(&a.sat, &b.sat, sizeof a.sat), 0);
    EXPECT_TRUE(same_bytes(a.params, b.params));
}

// Streaming group 3 is the one the decoder accepts. The addresses carry groups 5, 0, 2, 4 and 15,
// three of them with an otherwise valid cable tuning, so the refusal depends on the group alone.
TEST(mcg_decode, refuses_other_streaming_groups_and_writes_nothing)
{
    for (const char *text :
         {"ff18:5100::", "ff18::", "ff18:2001:0:fff:86c4:3:2dc0:7fff",
          "ff18:4001:0:fff:86c4:3:2dc0:7fff", "ff18:f001:0:fff:86c4:3:2dc0:7fff"}) {
        const in6_addr a = from_text(text);
        decoded d = decode(a);
        EXPECT_EQ(d.rc, -1) << text;
        EXPECT_EQ(d.type, -1) << text;
        EXPECT_EQ(d.pid, -1) << text;
        // Sized for the parameters and used again for the satellite settings, so that structure
        // must not be larger than this one.
        unsigned char untouched[sizeof d.params];
        std::memset(untouched, 0x5a, sizeof untouched);
        EXPECT_EQ(std::memcmp(&d.params, untouched, sizeof d.params), 0) << text;
        EXPECT_EQ(std::memcmp(&d.sat, untouched, sizeof d.sat), 0) << text;
    }
}

// Each output pointer may be null on its own. The four mask bits run through all 16 combinations:
// a requested output must equal the full decode, and one left out must neither cause a failure nor
// change the others.
TEST(mcg_decode, writes_only_the_outputs_given)
{
    const in6_addr a = from_text("ff18:3004:0:8fff:6b6c:8013:9828:6100");
    const decoded full = decode(a);
    ASSERT_EQ(full.rc, 0);
    for (int mask = 0; mask < 16; ++mask) {
        decoded d;
        std::memset(&d.sat, 0x5a, sizeof d.sat);
        std::memset(&d.params, 0x5a, sizeof d.params);
        // Taken after the fill, so it holds the exact bytes that an output left out must still
        // have.
        const decoded before = d;
        const int rc =
            mcg_decode_tuning(&a, (mask & 1) ? &d.type : nullptr, (mask & 2) ? &d.sat : nullptr,
                              (mask & 4) ? &d.params : nullptr, (mask & 8) ? &d.pid : nullptr);
        EXPECT_EQ(rc, 0) << "mask " << mask;
        EXPECT_EQ(d.type, (mask & 1) ? full.type : before.type) << "mask " << mask;
        EXPECT_EQ(std::memcmp(&d.sat, (mask & 2) ? &full.sat : &before.sat, sizeof d.sat), 0)
            << "mask " << mask;
        EXPECT_TRUE(same_bytes(d.params, (mask & 4) ? full.params : before.params))
            << "mask " << mask;
        EXPECT_EQ(d.pid, (mask & 8) ? full.pid : before.pid) << "mask " << mask;
    }
}

TEST(mcg_decode_record, fills_every_field)
{
    in6_addr a = from_text("ff18:3004:0:8fff:6b6c:8013:9828:6100");
    // A value other than the encoder's 0xfff proves that the record's position is read from the
    // address.
    mcg_sat_position_set(&a, 0x123);
    mcg_tuning_record r;
    std::memset(&r, 0x5a, sizeof r);
    ASSERT_EQ(mcg_decode_tuning_record(&a, &r), 0);
    EXPECT_EQ(std::memcmp(&r.mcg, &a, sizeof a), 0);
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.pid, 0x100);
    EXPECT_EQ(r.sat_position, 0x123);
    const mcg_sat_settings hv = sat_settings(1, 0, 0);
    EXPECT_EQ(std::memcmp(&r.sat, &hv, sizeof hv), 0);
    EXPECT_TRUE(same_bytes(r.params, sat_params(11778000, 2, 27500000, 3 | 9 << 16)))
        << describe(r.params);
    // The slots have no source in the address; a successful decode resets each to -1, 0, 0,
    // replacing the 0x5a fill.
    for (const auto &slot : r.aux_slots) {
        EXPECT_EQ(slot[0], -1);
        EXPECT_EQ(slot[1], 0);
        EXPECT_EQ(slot[2], 0);
    }

    // Decoding the record's own copy of the address gives the same record.
    mcg_tuning_record again = r;
    // Input and output overlap here, so the decoder must not clear the record before it has read
    // the address from it.
    ASSERT_EQ(mcg_decode_tuning_record(&again.mcg, &again), 0);
    EXPECT_EQ(std::memcmp(&again, &r, sizeof r), 0);
}

// The address is stored even when the decode fails, so a caller cannot take a filled mcg member as
// a sign of success and has to check the return value. The rest of the record keeps its earlier
// contents.
TEST(mcg_decode_record, refusal_keeps_all_but_the_address_copy)
{
    const in6_addr a = from_text("ff18:5100::");
    mcg_tuning_record r;
    std::memset(&r, 0x5a, sizeof r);
    mcg_tuning_record expected = r;
    expected.mcg = a;
    EXPECT_EQ(mcg_decode_tuning_record(&a, &r), -1);
    EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0);
}

}  // namespace
