// Tuning parameter codec: DVB tuning descriptions to group addresses and back.
#include "mcg.h"
#include "mcg_words.h"

#include <cstdint>
#include <cstring>

using mcg_detail::field_get;
using mcg_detail::field_put;
using mcg_detail::word_get;
using mcg_detail::word_put;

namespace {

// Frequency step: 50 kHz on satellite (frequency in kHz), 25000/12 Hz on
// the other systems (frequency in Hz).  Encoding adds just under half a
// step, so the count is rounded to the nearest step.
constexpr std::uint32_t SAT_STEP_KHZ = 50;
// 24 rather than 25 sends an exact half down: 11836525 kHz gives 11836549 / 50 = 236730 steps,
// while 11836526 kHz gives 236731.
constexpr std::uint32_t SAT_HALF_STEP = 24;
// 64-bit, because the products outgrow 32 bits: 474000000 Hz gives 474001041 * 12 = 5688012492,
// and dividing by 25000 yields 227520 steps, which decode to exactly 474000000 Hz again.
constexpr std::uint64_t STEP_NUM = 25000;
constexpr std::uint64_t STEP_DEN = 12;
constexpr std::uint64_t HALF_STEP = 1041;

// Word 7 holds the top three bits and word 6 the other 16, so the highest count is 524287:
// 26214350 kHz on satellite, about 1092 MHz elsewhere.
constexpr std::uint32_t FREQ_STEPS_MASK = 0x7ffff;  // 19 bits

bool is_sat(int type)
{
    return type == MCG_TYPE_SAT || type == MCG_TYPE_SAT_S2;
}

std::uint32_t as_bits(std::int32_t v)
{
    return static_cast<std::uint32_t>(v);
}

std::uint32_t frequency_to_steps(int type, std::uint32_t frequency)
{
    if (is_sat(type)) {
        return (frequency + SAT_HALF_STEP) / SAT_STEP_KHZ;
    }
    return static_cast<std::uint32_t>((frequency + HALF_STEP) * STEP_DEN / STEP_NUM);
}

}  // namespace

extern "C" {

// Builds words 3 to 5 by delivery system, then writes all eight words, so nothing of the old
// address survives. params is read for any type, sat just for the two satellite types. An unknown
// type still gets its frequency, PID and type byte, with words 4 and 5 left 0.
void mcg_encode_tuning(struct in6_addr *addr, int streaming_group, int type,
                       const mcg_sat_settings *sat, const struct dvb_frontend_parameters *params,
                       int pid)
{
    const std::uint32_t steps = frequency_to_steps(type, params->frequency);
    const std::uint32_t inversion = field_get(params->inversion);

    // The low 12 bits are the satellite position, which is not taken from the arguments: it stays
    // at 4095 until mcg_sat_position_set replaces it.
    std::uint32_t w3 = 0x0fff;
    std::uint32_t w4 = 0;
    std::uint32_t w5 = 0;

    switch (type) {
    case MCG_TYPE_SAT:
    case MCG_TYPE_SAT_S2: {
        const std::uint32_t fec = field_get(params->u.qpsk.fec_inner);
        const std::uint32_t mod = fec >> 16 & 0xff;
        // pol_high lands in bit 15, pol_mid in bit 14 and pol_low from bit 12 up: high 1, mid 0,
        // low 1 gives 0x9fff.
        w3 = (as_bits(sat->pol_high) << 3 | as_bits(sat->pol_mid) << 2 | as_bits(sat->pol_low))
                 << 12 |
             0x0fff;
        // The remainder is cut off: 27500000 is stored as 27500, but 27499900 as 27499. Cable
        // divides by 200 instead, and the decoder must multiply by the same factors.
        w4 = params->u.qpsk.symbol_rate / 1000;
        w5 = fec & 0xf;
        // Bits 5-4 record an S2 modulation; any other modulation leaves them 0. The decoder tells
        // S2 from plain satellite by these bits alone.
        if (mod == MCG_MOD_PSK8) {
            w5 |= 0x20;
        } else if (mod == MCG_MOD_QPSK_S2) {
            w5 |= 0x10;
        }
        w5 |= inversion << 14;
        break;
    }
    case MCG_TYPE_CABLE:
        w4 = params->u.qam.symbol_rate / 200;
        w5 = inversion << 14 | field_get(params->u.qam.modulation);
        break;
    case MCG_TYPE_TERR: {
        const auto &o = params->u.ofdm;
        w4 = field_get(o.code_rate_HP) << 4 | field_get(o.code_rate_LP) |
             (field_get(o.transmission_mode) & 7) << 8;
        // Bit 6 stays 0 between hierarchy (bits 5-4) and bandwidth (bits 8-7). Constellation 3,
        // guard interval 3 and inversion 2 with the rest 0 give 0x0003 | 0x0600 | 0x8000 = 0x8603.
        w5 = (field_get(o.constellation) & 0xf) | (field_get(o.hierarchy_information) & 3) << 4 |
             (field_get(o.bandwidth) & 3) << 7 | (field_get(o.guard_interval) & 7) << 9 |
             inversion << 14;
        break;
    }
    case MCG_TYPE_ATSC:
        w5 = inversion << 14 | field_get(params->u.vsb.modulation);
        break;
    default:
        break;
    }
    w3 &= 0xffff;
    w4 &= 0xffff;
    w5 &= 0xffff;

    // Values are not range-checked beyond their bit widths: a wider one runs
    // into the neighbouring field (mcg(3), DESCRIPTION, Tuning parameter
    // codec).
    std::uint32_t reception_system;
    // An S2 request without an S2 modulation is stored as plain satellite, so that the type byte
    // agrees with bits 5-4 of word 5.
    if (type == MCG_TYPE_SAT_S2) {
        reception_system = (w5 & 0x30) ? MCG_TYPE_SAT_S2 : MCG_TYPE_SAT;
    } else {
        // Cut to eight bits so that the type cannot reach the priority field above it, which this
        // encoder leaves 0.
        reception_system = static_cast<std::uint32_t>(type) & 0xff;
    }

    word_put(addr, 0, 0xff18);
    word_put(addr, 1, static_cast<std::uint32_t>(streaming_group) << 12 | reception_system);
    word_put(addr, 2, 0);
    word_put(addr, 3, w3);
    word_put(addr, 4, w4);
    word_put(addr, 5, w5);
    word_put(addr, 6, steps & 0xffff);
    // 236730 steps are 0x39cba: word 6 takes 0x9cba and the 3 moves to bits 15-13 here, so PID
    // 0x100 makes this word 0x6100.
    word_put(addr, 7, (steps >> 16) << 13 | (static_cast<std::uint32_t>(pid) & 0x1fff));
}

// Returns -1 before writing any output if the streaming group is not the tuning group. An unknown
// reception system still returns 0, with the frequency, inversion, PID and raw type byte.
int mcg_decode_tuning(const struct in6_addr *addr, int *type, mcg_sat_settings *sat,
                      struct dvb_frontend_parameters *params, int *pid)
{
    std::uint32_t w[mcg_detail::WORD_COUNT];
    for (int i = 0; i < mcg_detail::WORD_COUNT; ++i) {
        w[i] = word_get(addr, i);
    }

    if (w[1] >> 12 != MCG_TUNING_GROUP) {
        return -1;
    }

    // Work on local copies so that the outputs may alias nothing and a null
    // output simply drops its part.
    struct dvb_frontend_parameters p;
    mcg_sat_settings s;
    // Clears the whole union, so that fields the reception system does not fill reach the caller
    // as 0.
    std::memset(&p, 0, sizeof p);
    std::memset(&s, 0, sizeof s);

    const std::uint32_t steps = ((w[7] >> 13) << 16 | w[6]) & FREQ_STEPS_MASK;
    // In Hz, cut to a whole number; the satellite case replaces it with kHz. Encoding the result
    // again gives the same step count.
    p.frequency = static_cast<std::uint32_t>(steps * STEP_NUM / STEP_DEN);
    field_put(p.inversion, w[5] >> 14);

    const std::uint32_t rs = w[1] & 0xff;
    std::uint32_t t = rs;

    switch (rs) {
    case MCG_TYPE_SAT:
    case MCG_TYPE_SAT_S2: {
        p.frequency = steps * SAT_STEP_KHZ;
        s.pol_high = static_cast<std::int32_t>(w[3] >> 15 & 1);
        s.pol_mid = static_cast<std::int32_t>(w[3] >> 14 & 1);
        s.pol_low = static_cast<std::int32_t>(w[3] >> 12 & 3);
        p.u.qpsk.symbol_rate = w[4] * 1000;
        std::uint32_t fec = w[5] & 0xf;
        // These bits outrank the type byte: 0 and 3 report plain satellite even if the byte says
        // S2. The modulation goes back to bits 23-16 of fec_inner, where the encoder looks for it.
        switch (w[5] >> 4 & 3) {
        case 1:
            fec |= std::uint32_t{MCG_MOD_QPSK_S2} << 16;
            t = MCG_TYPE_SAT_S2;
            break;
        case 2:
            fec |= std::uint32_t{MCG_MOD_PSK8} << 16;
            t = MCG_TYPE_SAT_S2;
            break;
        default:
            t = MCG_TYPE_SAT;
            break;
        }
        field_put(p.u.qpsk.fec_inner, fec);
        break;
    }
    case MCG_TYPE_CABLE:
        p.u.qam.symbol_rate = w[4] * 200;
        field_put(p.u.qam.modulation, w[5] & 0xf);
        break;
    case MCG_TYPE_TERR: {
        auto &o = p.u.ofdm;
        field_put(o.code_rate_LP, w[4] & 0xf);
        field_put(o.code_rate_HP, w[4] >> 4 & 0xf);
        field_put(o.transmission_mode, w[4] >> 8 & 3);
        field_put(o.constellation, w[5] & 0xf);
        field_put(o.hierarchy_information, w[5] >> 4 & 3);
        field_put(o.bandwidth, w[5] >> 7 & 3);
        field_put(o.guard_interval, w[5] >> 9 & 7);
        break;
    }
    case MCG_TYPE_ATSC:
        field_put(p.u.vsb.modulation, w[5] & 0xf);
        break;
    default:
        break;
    }

    if (type) {
        *type = static_cast<int>(t);
    }
    if (sat) {
        std::memcpy(sat, &s, sizeof s);
    }
    if (params) {
        std::memcpy(params, &p, sizeof p);
    }
    if (pid) {
        *pid = static_cast<int>(w[7] & 0x1fff);
    }
    return 0;
}

// On failure record->mcg is already set while the other fields keep their old contents, because
// the decoder returns before it writes.
int mcg_decode_tuning_record(const struct in6_addr *addr, mcg_tuning_record *record)
{
    // Read the address first: it may be the record's own copy.
    struct in6_addr a;
    std::memcpy(&a, addr, sizeof a);
    std::memcpy(&record->mcg, &a, sizeof a);

    int type = 0;
    int pid = 0;
    if (mcg_decode_tuning(&a, &type, &record->sat, &record->params, &pid) != 0) {
        return -1;
    }
    record->type = type;
    record->pid = pid;
    // Taken for any reception system, not just satellite; an address fresh from the encoder gives
    // 4095.
    record->sat_position = static_cast<std::int32_t>(word_get(&a, 3) & 0xfff);
    // Each auxiliary slot is (-1, 0, 0) (mcg(3), DESCRIPTION, Tuning
    // parameter codec).
    for (auto &slot : record->aux_slots) {
        slot[0] = -1;
        slot[1] = 0;
        slot[2] = 0;
    }
    return 0;
}

}  // extern "C"
