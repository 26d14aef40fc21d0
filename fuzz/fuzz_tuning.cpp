// Fuzzes the tuning codec: arbitrary 16-byte group addresses through the
// decoder, and arbitrary tunings (raw field bits, as a C caller may store
// them) through the encoder.
//
// Input: bytes 0-15 an address; the rest, if any, a tuning: streaming
// group, type, satellite settings, frontend parameters and PID as raw bytes.
//
// Checked:
//  - an address of another streaming group than 3 is refused and no output
//    is touched; the record keeps all but its address copy;
//  - an accepted address decodes the same through every output subset, in
//    the record (with the satellite position and the aux slots), and with
//    the field getters;
//  - decode, encode, decode gives the same tuning again (the inversion
//    excepted for types above 4, which do not carry it), and encoding that
//    again gives the same address: encode is a left inverse of decode on
//    every address it makes;
//  - an arbitrary tuning encodes to the streaming group's low 4 bits, the
//    PID's low 13 bits and the step count of an independent model (rounded
//    to the nearest step, low 19 bits kept), and decodes back to them.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcg.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_tuning: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fail(what);
    }
}

struct decoded {
    int rc = 0;
    int type = 0;
    mcg_sat_settings sat;
    dvb_frontend_parameters params;
    int pid = 0;
};

decoded decode(const in6_addr &a)
{
    decoded d;
    std::memset(&d.sat, 0x5a, sizeof d.sat);
    std::memset(&d.params, 0x5a, sizeof d.params);
    d.type = 0x5a5a5a5a;
    d.pid = 0x5a5a5a5a;
    d.rc = mcg_decode_tuning(&a, &d.type, &d.sat, &d.params, &d.pid);
    return d;
}

uint32_t word(const in6_addr &a, int i)
{
    return static_cast<uint32_t>(a.s6_addr[2 * i]) << 8 | a.s6_addr[2 * i + 1];
}

uint32_t bits32(const void *field)
{
    uint32_t v;
    std::memcpy(&v, field, 4);
    return v;
}

bool same(const decoded &x, const decoded &y, bool ignore_inversion)
{
    dvb_frontend_parameters px = x.params, py = y.params;
    if (ignore_inversion) {
        std::memset(&px.inversion, 0, sizeof px.inversion);
        std::memset(&py.inversion, 0, sizeof py.inversion);
    }
    return x.rc == y.rc && x.type == y.type && x.pid == y.pid &&
           std::memcmp(&x.sat, &y.sat, sizeof x.sat) == 0 && std::memcmp(&px, &py, sizeof px) == 0;
}

in6_addr encode(int group, const decoded &d)
{
    in6_addr a;
    std::memset(&a, 0xa5, sizeof a);
    mcg_encode_tuning(&a, group, d.type, &d.sat, &d.params, d.pid);
    return a;
}

void check_address(const in6_addr &a)
{
    const decoded d = decode(a);
    check(d.rc == 0 || d.rc == -1, "decoder result neither 0 nor -1");
    check((d.rc == 0) == (word(a, 1) >> 12 == MCG_TUNING_GROUP),
          "decoder refuses or accepts against the streaming group");

    mcg_tuning_record r, before;
    std::memset(&r, 0x5a, sizeof r);
    before = r;
    check(mcg_decode_tuning_record(&a, &r) == d.rc, "record decoder differs in its result");
    check(std::memcmp(&r.mcg, &a, sizeof a) == 0, "record without the address copy");

    // Every output subset gives the same values (or stays untouched).
    int type = 0x5a5a5a5a, pid = 0x5a5a5a5a;
    check(mcg_decode_tuning(&a, nullptr, nullptr, nullptr, nullptr) == d.rc, "null outputs");
    check(mcg_decode_tuning(&a, &type, nullptr, nullptr, nullptr) == d.rc, "type only");
    check(mcg_decode_tuning(&a, nullptr, nullptr, nullptr, &pid) == d.rc, "pid only");

    if (d.rc != 0) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&d.sat);
        for (size_t i = 0; i < sizeof d.sat; i++) {
            check(p[i] == 0x5a, "refusal wrote sat");
        }
        p = reinterpret_cast<const unsigned char *>(&d.params);
        for (size_t i = 0; i < sizeof d.params; i++) {
            check(p[i] == 0x5a, "refusal wrote params");
        }
        check(d.type == 0x5a5a5a5a && d.pid == 0x5a5a5a5a, "refusal wrote type or pid");
        check(type == 0x5a5a5a5a && pid == 0x5a5a5a5a, "refusal wrote an output");
        before.mcg = a;
        check(std::memcmp(&r, &before, sizeof r) == 0, "refused record changed beyond the copy");
        return;
    }

    check(type == d.type && pid == d.pid, "an output subset decodes differently");
    check(d.pid == static_cast<int>(word(a, 7) & 0x1fff), "PID is not bits 12-0 of word 7");
    int got = -1;
    mcg_pid_get(&a, &got);
    check(got == d.pid, "mcg_pid_get differs from the decoder");
    mcg_streaming_group_get(&a, &got);
    check(got == MCG_TUNING_GROUP, "mcg_streaming_group_get differs");
    check(r.type == d.type && r.pid == d.pid && std::memcmp(&r.sat, &d.sat, sizeof d.sat) == 0 &&
              std::memcmp(&r.params, &d.params, sizeof d.params) == 0,
          "record differs from the decoder");
    mcg_sat_position_get(&a, &got);
    check(r.sat_position == static_cast<int>(word(a, 3) & 0xfff) && got == r.sat_position,
          "satellite position");
    for (const auto &slot : r.aux_slots) {
        check(slot[0] == -1 && slot[1] == 0 && slot[2] == 0, "aux slot not (-1, 0, 0)");
    }
    for (unsigned char b : d.sat.prefix_bytes) {
        check(b == 0, "prefix bytes not cleared");
    }

    // decode -> encode -> decode: the same tuning; encode again: same address.
    const in6_addr a2 = encode(MCG_TUNING_GROUP, d);
    const decoded d2 = decode(a2);
    check(d2.rc == 0, "re-encoded address refused");
    check(same(d, d2, d.type > MCG_TYPE_SAT_S2), "decode(encode(decode(a))) != decode(a)");
    const in6_addr a3 = encode(MCG_TUNING_GROUP, d2);
    check(std::memcmp(&a2, &a3, sizeof a2) == 0, "encode(decode(a2)) != a2");
    check(word(a2, 6) == word(a, 6) && (word(a2, 7) >> 13) == (word(a, 7) >> 13),
          "step count does not survive a round trip");
}

// Steps of the frequency, as an independent model: nearest step, 19 bits.
uint32_t model_steps(int type, uint32_t frequency)
{
    uint64_t steps = type == MCG_TYPE_SAT || type == MCG_TYPE_SAT_S2
                         ? static_cast<uint32_t>(frequency + 24u) / 50u
                         : (static_cast<uint64_t>(frequency) + 1041u) * 12u / 25000u;
    return static_cast<uint32_t>(steps & 0x7ffff);
}

void check_tuning(const uint8_t *data, size_t size)
{
    int32_t group = 0, type = 0, pid = 0;
    mcg_sat_settings sat;
    dvb_frontend_parameters params;
    std::memset(&sat, 0, sizeof sat);
    std::memset(&params, 0, sizeof params);
    unsigned char raw[4 + 4 + sizeof sat + sizeof params + 4] = {};
    std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    const unsigned char *p = raw;
    std::memcpy(&group, p, 4);
    std::memcpy(&type, p + 4, 4);
    std::memcpy(&sat, p + 8, sizeof sat);
    std::memcpy(&params, p + 8 + sizeof sat, sizeof params);
    std::memcpy(&pid, p + 8 + sizeof sat + sizeof params, 4);
    // Types near the known ones are the interesting ones.
    type = type % 8;

    in6_addr a;
    std::memset(&a, 0xa5, sizeof a);
    mcg_encode_tuning(&a, group, type, &sat, &params, pid);
    check(word(a, 0) == 0xff18, "word 0 is not ff18");
    check(word(a, 1) >> 12 == (static_cast<uint32_t>(group) & 0xf), "streaming group bits");
    check((word(a, 1) >> 8 & 0xf) == 0 && word(a, 2) == 0, "priority or cam handling not 0");
    check((word(a, 7) & 0x1fff) == (static_cast<uint32_t>(pid) & 0x1fff), "PID bits");
    const uint32_t steps = model_steps(type, bits32(&params.frequency));
    check(((word(a, 7) >> 13) << 16 | word(a, 6)) == steps, "step count differs from the model");

    const decoded d = decode(a);
    check(d.rc == ((group & 0xf) == MCG_TUNING_GROUP ? 0 : -1), "decoder result");
    if (d.rc == 0) {
        check(d.pid == (pid & 0x1fff), "decoded PID");
        const bool sat_rs = (word(a, 1) & 0xff) == 0 || (word(a, 1) & 0xff) == 4;
        const uint64_t want =
            sat_rs ? static_cast<uint64_t>(steps) * 50 : static_cast<uint64_t>(steps) * 25000 / 12;
        check(bits32(&d.params.frequency) == static_cast<uint32_t>(want), "decoded frequency");
    }
    check_address(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    in6_addr a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(&a, data, size < sizeof a ? size : sizeof a);
    check_address(a);
    if (size > sizeof a) {
        check_tuning(data + sizeof a, size - sizeof a);
    }
    return 0;
}
