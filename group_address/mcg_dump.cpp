// Diagnostic printers: frontend info, frontend settings and group addresses.
#include "mcg.h"
#include "mcg_words.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

using mcg_detail::field_get;
using mcg_detail::word_get;

namespace {

const char DASH_LINE[] = "-------------------------------------------\n";

// Writes label and name on a line for every row whose value equals value.
template <std::size_t N>
void print_names(const char *label, const dvb_code_name (&table)[N], std::uint32_t value)
{
    // A value without a row prints nothing, not even the label, so an absent line in the output
    // means a code that the table does not hold.
    for (const auto &row : table) {
        if (row.value == value) {
            std::printf("%s%s\n", label, row.name);
        }
    }
}

}  // namespace

extern "C" {

void dvb_dump_frontend_info(const struct dvb_frontend_info *info)
{
    const std::uint32_t caps = field_get(info->caps);

    std::fputs(DASH_LINE, stdout);
    // The name is read no further than its array, terminated or not.
    std::printf("Tuner name: %.*s\n", static_cast<int>(sizeof info->name), info->name);
    std::printf("Tuner type: %u\n", field_get(info->type));
    std::printf("Frequency min.: %u\n", info->frequency_min);
    std::printf("Frequency max.: %u\n", info->frequency_max);
    std::printf("Frequency stepsize: %u\n", info->frequency_stepsize);
    std::printf("Frequency tolerance: %u\n", info->frequency_tolerance);
    std::printf("Symbol rate min: %u\n", info->symbol_rate_min);
    std::printf("Symbol rate max: %u\n", info->symbol_rate_max);
    std::printf("Symbol rate tolerance: %u\n", info->symbol_rate_tolerance);
    std::printf("Notifier delay: %u\n", info->notifier_delay);
    std::printf("Cpas: 0x%x\n", caps);
    std::fputs(DASH_LINE, stdout);
    std::fputs("Frontend Capabilities:\n", stdout);
    for (const auto &row : dvb_caps_names) {
        // The row's value is a bit mask: caps 0x3 prints yes for FE_CAN_INVERSION_AUTO and
        // CAN_FEC_1_2. The first row has the value 0 and so prints no whatever caps holds. The
        // names bring their own colon and space.
        std::printf((caps & row.value) ? "%syes\n" : "%sno\n", row.name);
    }
    std::fputs(DASH_LINE, stdout);
}

// Reads the union as OFDM whatever was stored in it, since nothing here tells the delivery system.
// Apart from frequency and inversion, the lines have a meaning for terrestrial parameters only.
void dvb_dump_frontend_settings(const struct dvb_frontend_parameters *params)
{
    const auto &o = params->u.ofdm;

    std::fputs("\n----- Front End Settings ----- ", stdout);
    std::printf("\nFrequency               : %u \n", params->frequency);
    print_names("Inversion               : ", dvb_inversion_names, field_get(params->inversion));
    print_names("Bandwidth               : ", dvb_bandwidth_names, field_get(o.bandwidth));
    print_names("Code Rate HP            : ", dvb_fec_names, field_get(o.code_rate_HP));
    print_names("Code Rate LP            : ", dvb_fec_names, field_get(o.code_rate_LP));
    print_names("Modulation              : ", dvb_modulation_names, field_get(o.constellation));
    // Modes other than 0 and 1 print no line, just as print_names does for a code it cannot find.
    const std::uint32_t mode = field_get(o.transmission_mode);
    if (mode == 0) {
        std::fputs("Transmission mode       : TRANSMISSION_MODE_2K\n", stdout);
    } else if (mode == 1) {
        std::fputs("Transmission mode       : TRANSMISSION_MODE_8K\n", stdout);
    }
    print_names("Guard interval          : ", dvb_guard_interval_names,
                field_get(o.guard_interval));
    print_names("Hierarchy Information   : ", dvb_hierarchy_names,
                field_get(o.hierarchy_information));
}

// Prints the fields of any address as raw numbers, without the streaming group check of
// mcg_decode_tuning and without interpreting words 3 to 5 by reception system.
void mcg_dump(const struct in6_addr *addr)
{
    std::uint32_t w[mcg_detail::WORD_COUNT];
    for (int i = 0; i < mcg_detail::WORD_COUNT; ++i) {
        w[i] = word_get(addr, i);
    }
    const std::uint32_t steps = (w[7] >> 13) << 16 | w[6];

    // 46 bytes hold the longest IPv6 text with its terminating null. The empty start value gives
    // the printf below a valid string even if inet_ntop fails.
    char text[46] = "";
    inet_ntop(AF_INET6, addr, text, sizeof text);

    std::printf("MCG: %s\n", text);
    std::fputs("\n", stdout);
    std::fputs("TS-Streaming group\n", stdout);
    std::fputs("-----------------------------\n", stdout);
    // A word 1 of 0x5100 prints 0x5, 0x1 and 0x0 on this line and the next two.
    std::printf("Streaming Group - 0x%x \n", w[1] >> 12);
    std::printf("Priority - 0x%x \n", w[1] >> 8 & 0xf);
    std::printf("Reception System - 0x%x \n", w[1] & 0xff);
    std::printf("CAM Handling - 0x%x \n", w[2]);
    // The polarisation bits are shown as one number: a word 3 of 0x9fff prints 0x9 here and 0xfff
    // on the next line.
    std::printf("Polarisation - 0x%x \n", w[3] >> 12);
    std::printf("SATPosition - 0x%x \n", w[3] & 0xfff);
    std::printf("Symbol Rate - 0x%x \n", w[4]);
    std::printf("Modulation - 0x%x \n", w[5]);
    // The first figure counts 2083 Hz a step, the whole part of 25000/12, so 227520 steps print
    // 473924160 where the decoder returns 474000000. With at most 19 bits of steps, both products
    // fit a signed 32-bit number.
    std::printf("Frequency (0x%x) - %d / %d\n\n", steps, static_cast<std::int32_t>(steps * 2083),
                static_cast<std::int32_t>(steps * 31));
    std::printf("PID - 0x%x \n", w[7] & 0x1fff);
}

}  // extern "C"
