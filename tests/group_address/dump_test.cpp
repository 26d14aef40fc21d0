// Diagnostic printers: exact text on standard output.
#include "mcg.h"
#include "cable_sample.h"
#include "mcg_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using mcgtest::capture_stdout;
using mcgtest::dump_text;
using mcgtest::from_text;
using mcgtest::kCableAddress;
using mcgtest::kCableFields;
using mcgtest::put;

namespace {

// Checks three diagnostic printers, for a frontend record, frontend settings and a group address,
// against text spelled out here. For the two frontend printers, one helper builds a baseline
// record and another the text it must print as, so a value changed in one needs the same change in
// the other. Tests take the baseline, often change one field, run the printer inside
// capture_stdout, which points file descriptor 1 at a temporary file meanwhile, and compare the
// result. The address cases use literal addresses and fields instead.
const std::string DASHES = "-------------------------------------------\n";

// Only caps varies between callers; the other values are fixed, and info_head repeats them as
// text.
dvb_frontend_info sample_info(std::uint32_t caps)
{
    dvb_frontend_info fi;
    // Clears the whole record so that no byte, such as the tail of name behind the copied text, is
    // left indeterminate.
    std::memset(&fi, 0, sizeof fi);
    std::strcpy(fi.name, "Test DVB-T frontend");
    put(fi.type, 2);
    fi.frequency_min = 177500000;
    fi.frequency_max = 858000000;
    fi.frequency_stepsize = 166667;
    fi.frequency_tolerance = 0;
    fi.symbol_rate_min = 1000000;
    fi.symbol_rate_max = 45000000;
    fi.symbol_rate_tolerance = 500;
    fi.notifier_delay = 7;
    // A mask such as 0x80000403 equals no single enumerator, so its four bytes are copied in
    // instead of being converted to the enum type.
    put(fi.caps, caps);
    return fi;
}

// Builds the text ahead of the capability rows. The mask comes in as ready-made hex text, so the
// printer's formatting is held against a literal: zero must appear as "0x0". Label spelling counts
// too, "Cpas" included.
std::string info_head(const std::string &name, const char *caps_hex)
{
    return DASHES + "Tuner name: " + name +
           "\n"
           "Tuner type: 2\n"
           "Frequency min.: 177500000\n"
           "Frequency max.: 858000000\n"
           "Frequency stepsize: 166667\n"
           "Frequency tolerance: 0\n"
           "Symbol rate min: 1000000\n"
           "Symbol rate max: 45000000\n"
           "Symbol rate tolerance: 500\n"
           "Notifier delay: 7\n"
           "Cpas: " +
           caps_hex + "\n" + DASHES + "Frontend Capabilities:\n";
}

// The capability lines with the given answers, in table order.
std::string caps_lines(const char *answers)
{
    // A row's index here is the index of its letter in answers: 1 is FE_CAN_INVERSION_AUTO, 10 is
    // FE_CAN_QPSK, 21 is FE_CAN_MUTE_TS. Rows must stand in the order the printer writes them,
    // since the output is compared as one string.
    static const char *const names[] = {"Stupid: ",
                                        "FE_CAN_INVERSION_AUTO: ",
                                        "CAN_FEC_1_2: ",
                                        "CAN_FEC_2_3: ",
                                        "CAN_FEC_3_4: ",
                                        "CAN_FEC_4_5: ",
                                        "CAN_FEC_6_7: ",
                                        "CAN_FEC_7_8: ",
                                        "CAN_FEC_8_9: ",
                                        "CAN_FEC_AUTO: ",
                                        "FE_CAN_QPSK: ",
                                        "FE_CAN_QAM_16: ",
                                        "FE_CAN_QAM_32: ",
                                        "FE_CAN_QAM_64: ",
                                        "FE_CAN_QAM_128: ",
                                        "FE_CAN_QAM_256: ",
                                        "FE_CAN_QAM_AUTO: ",
                                        "FE_CAN_TRANSMISSION_MODE_AUTO: ",
                                        "FE_CAN_BANDWIDTH_AUTO: ",
                                        "FE_CAN_GUARD_INTERVAL_AUTO: ",
                                        "FE_CAN_HIERARCHY_AUTO: ",
                                        "FE_CAN_MUTE_TS:  "};
    // Ties the table to the loop bound below. The length of answers is not checked, so each caller
    // must pass 22 letters; a shorter string would be read past its end.
    static_assert(sizeof names / sizeof names[0] == 22);
    std::string s;
    for (int i = 0; i < 22; ++i) {
        s += std::string(names[i]) + (answers[i] == 'y' ? "yes\n" : "no\n");
    }
    return s;
}

TEST(dvb_dump_frontend_info, prints_the_record_and_each_capability)
{
    // The masks cover no bits, scattered bits, a bit without a row and all bits. In 0x80000403,
    // bit 0 answers row 1, bit 1 row 2, bit 10 row 10 and bit 31 row 21. Bits and rows are not
    // numbered alike, so a letter has to be placed by its row name. The "Stupid: " row stays "no"
    // even when all bits are set.
    const struct {
        std::uint32_t caps;
        const char *hex;
        const char *answers;  // one letter per capability row
    } cases[] = {
        {0, "0x0", "nnnnnnnnnnnnnnnnnnnnnn"},
        {0x80000403, "0x80000403", "nyynnnnnnnynnnnnnnnnny"},
        {0x00000020, "0x20", "nnnnnnnnnnnnnnnnnnnnnn"},  // FEC 5/6 has no row
        {0xffffffff, "0xffffffff", "nyyyyyyyyyyyyyyyyyyyyy"},
    };
    for (const auto &c : cases) {
        const dvb_frontend_info fi = sample_info(c.caps);
        const std::string out = capture_stdout([&] { dvb_dump_frontend_info(&fi); });
        EXPECT_EQ(out, info_head("Test DVB-T frontend", c.hex) + caps_lines(c.answers) + DASHES)
            << "caps " << c.hex;
        // Looks for the rate by itself, so a row added for it is reported even if the expected
        // rows were changed to match.
        EXPECT_EQ(out.find("5_6"), std::string::npos);
    }
}

TEST(dvb_dump_frontend_info, reads_an_unterminated_name_only_to_its_end)
{
    dvb_frontend_info fi = sample_info(0);
    // Overwrites the terminator too, leaving 128 letters and no zero byte. A printer that relied
    // on a terminator would run on into the fields behind name, and the exact comparison would
    // show the extra bytes.
    std::memset(fi.name, 'N', sizeof fi.name);
    const std::string out = capture_stdout([&] { dvb_dump_frontend_info(&fi); });
    EXPECT_EQ(out, info_head(std::string(128, 'N'), "0x0") + caps_lines("nnnnnnnnnnnnnnnnnnnnnn") +
                       DASHES);
}

// Each code set here has a name, so the baseline prints all nine entries of SETTINGS_LINES. The
// two code rates differ, 3 for HP and 10 for LP, so that printing one in place of the other would
// show.
dvb_frontend_parameters sample_settings()
{
    dvb_frontend_parameters p;
    std::memset(&p, 0, sizeof p);
    p.frequency = 506000000;
    put(p.inversion, 2);
    put(p.u.ofdm.bandwidth, 0);
    put(p.u.ofdm.code_rate_HP, 3);
    put(p.u.ofdm.code_rate_LP, 10);
    put(p.u.ofdm.constellation, 3);
    put(p.u.ofdm.transmission_mode, 1);
    put(p.u.ofdm.guard_interval, 2);
    put(p.u.ofdm.hierarchy_information, 0);
    return p;
}

// Entry 0 holds the heading together with the frequency; entries 1 to 8 hold one coded setting
// each. Tests refer to these entries by index, so a reordering must be carried into their line
// numbers.
const char *const SETTINGS_LINES[] = {
    "\n----- Front End Settings ----- \nFrequency               : 506000000 \n",
    "Inversion               : INVERSION_AUTO\n",
    "Bandwidth               : BANDWIDTH_8_MHZ\n",
    "Code Rate HP            : FEC_3_4\n",
    "Code Rate LP            : FEC_1_4\n",
    "Modulation              : QAM_64\n",
    "Transmission mode       : TRANSMISSION_MODE_8K\n",
    "Guard interval          : GUARD_INTERVAL_1_8\n",
    "Hierarchy Information   : HIERARCHY_NONE\n",
};

// Joins the entries in order and skips the one at index missing. An index outside 0 to 8, such as
// -1, skips nothing and gives the complete text.
std::string settings_without(int missing)
{
    std::string s;
    for (int i = 0; i < 9; ++i) {
        if (i != missing) {
            s += SETTINGS_LINES[i];
        }
    }
    return s;
}

using settings_field = void (*)(dvb_frontend_parameters &, std::uint32_t);

// Sets the member of the settings to a plain number.
#define SETTINGS_FIELD(member) [](dvb_frontend_parameters &p, std::uint32_t v) { put(p.member, v); }

// Lambdas without captures convert to plain function pointers, which lets the case tables below
// hold a setter as data. The macro argument may be a nested path such as u.ofdm.bandwidth.
const settings_field SET_INVERSION = SETTINGS_FIELD(inversion);
const settings_field SET_BANDWIDTH = SETTINGS_FIELD(u.ofdm.bandwidth);
const settings_field SET_HP = SETTINGS_FIELD(u.ofdm.code_rate_HP);
const settings_field SET_LP = SETTINGS_FIELD(u.ofdm.code_rate_LP);
const settings_field SET_CONSTELLATION = SETTINGS_FIELD(u.ofdm.constellation);
const settings_field SET_MODE = SETTINGS_FIELD(u.ofdm.transmission_mode);
const settings_field SET_GUARD = SETTINGS_FIELD(u.ofdm.guard_interval);
const settings_field SET_HIERARCHY = SETTINGS_FIELD(u.ofdm.hierarchy_information);

#undef SETTINGS_FIELD

TEST(dvb_dump_frontend_settings, prints_terrestrial_settings_by_name)
{
    const dvb_frontend_parameters p = sample_settings();
    EXPECT_EQ(capture_stdout([&] { dvb_dump_frontend_settings(&p); }), settings_without(-1));
}

TEST(dvb_dump_frontend_settings, leaves_out_the_line_of_a_code_without_a_name)
{
    // Here line is an index into SETTINGS_LINES. The values include the first code past a table,
    // such as 4 for the guard interval, a hole inside one, 13 for the code rates where 14 has a
    // name again, and the largest 32-bit number, which must not be used as an index.
    const struct {
        settings_field set;
        std::uint32_t value;
        int line;
    } cases[] = {
        {SET_INVERSION, 3, 1},
        {SET_BANDWIDTH, 3, 2},
        {SET_HP, 13, 3},
        {SET_LP, 13, 4},
        {SET_LP, 15, 4},
        {SET_CONSTELLATION, 6, 5},
        {SET_CONSTELLATION, 0xffffffff, 5},
        {SET_MODE, 2, 6},
        {SET_GUARD, 4, 7},
        {SET_HIERARCHY, 4, 8},
    };
    for (const auto &c : cases) {
        // A fresh baseline for each case keeps the other settings printable, so exactly one entry
        // may be absent.
        dvb_frontend_parameters p = sample_settings();
        c.set(p, c.value);
        EXPECT_EQ(capture_stdout([&] { dvb_dump_frontend_settings(&p); }), settings_without(c.line))
            << "line " << c.line << " value " << c.value;
    }
}

// Walks each table from 0 up to its final "", which stands for the first code past the last name.
// The LP rate has no table of its own here.
TEST(dvb_dump_frontend_settings, names_each_code_by_the_library_tables)
{
    const struct {
        settings_field set;
        const char *label;
        std::vector<const char *> names;  // by value, "" where none
    } fields[] = {
        {SET_INVERSION,
         "Inversion               : ",
         {"INVERSION_OFF", "INVERSION_ON", "INVERSION_AUTO", ""}},
        {SET_BANDWIDTH,
         "Bandwidth               : ",
         {"BANDWIDTH_8_MHZ", "BANDWIDTH_7_MHZ", "BANDWIDTH_6_MHZ", ""}},
        {SET_HP,
         "Code Rate HP            : ",
         {"FEC_NONE", "FEC_1_2", "FEC_2_3", "FEC_3_4", "FEC_4_5", "FEC_5_6", "FEC_6_7", "FEC_7_8",
          "FEC_8_9", "FEC_AUTO", "FEC_1_4", "FEC_1_3", "FEC_2_5", "", "FEC_9_10", ""}},
        {SET_CONSTELLATION,
         "Modulation              : ",
         {"QPSK", "QAM_16", "QAM_32", "QAM_64", "QAM_128", "QAM_256", "", "", "", "QPSK_S2", "PSK8",
          ""}},
        {SET_MODE,
         "Transmission mode       : ",
         {"TRANSMISSION_MODE_2K", "TRANSMISSION_MODE_8K", "", ""}},
        {SET_GUARD,
         "Guard interval          : ",
         {"GUARD_INTERVAL_1_32", "GUARD_INTERVAL_1_16", "GUARD_INTERVAL_1_8", "GUARD_INTERVAL_1_4",
          ""}},
        {SET_HIERARCHY,
         "Hierarchy Information   : ",
         {"HIERARCHY_NONE", "HIERARCHY_1", "HIERARCHY_2", "HIERARCHY_4", ""}},
    };
    for (const auto &f : fields) {
        for (std::uint32_t v = 0; v < f.names.size(); ++v) {
            dvb_frontend_parameters p = sample_settings();
            f.set(p, v);
            const std::string out = capture_stdout([&] { dvb_dump_frontend_settings(&p); });
            // The newline is part of the search text, so "QPSK" cannot be satisfied by a line that
            // says "QPSK_S2".
            const std::string line = std::string(f.label) + f.names[v] + "\n";
            if (*f.names[v]) {
                EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
            } else {
                // For a code without a name even the label must be absent, not just the value
                // behind it.
                EXPECT_EQ(out.find(f.label), std::string::npos) << f.label << v << " in\n" << out;
            }
        }
    }
}

TEST(mcg_dump, prints_the_address_and_its_fields)
{
    // In the last case word 3a04 splits into group 3, priority a and system 04, and a123 into
    // polarisation a and position 123. The final word 6100 is shared: its top three bits, 3, go
    // above 9828 to give frequency 0x39828, and its low 13 bits give PID 0x100. The two decimal
    // numbers are that field, 235560, times 2083 and times 31. The all-ones address shows each
    // field at its full width.
    const struct {
        const char *addr;
        const char *fields;
    } cases[] = {
        {"ff18:5100::", "Streaming Group - 0x5 \n"
                        "Priority - 0x1 \n"
                        "Reception System - 0x0 \n"
                        "CAM Handling - 0x0 \n"
                        "Polarisation - 0x0 \n"
                        "SATPosition - 0x0 \n"
                        "Symbol Rate - 0x0 \n"
                        "Modulation - 0x0 \n"
                        "Frequency (0x0) - 0 / 0\n\n"
                        "PID - 0x0 \n"},
        // A cable tuning as the encoder writes it.
        {kCableAddress, kCableFields},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "Streaming Group - 0xf \n"
         "Priority - 0xf \n"
         "Reception System - 0xff \n"
         "CAM Handling - 0xffff \n"
         "Polarisation - 0xf \n"
         "SATPosition - 0xfff \n"
         "Symbol Rate - 0xffff \n"
         "Modulation - 0xffff \n"
         "Frequency (0x7ffff) - 1092089821 / 16252897\n\n"
         "PID - 0x1fff \n"},
        {"ff18:3a04:beef:a123:6b6c:8013:9828:6100", "Streaming Group - 0x3 \n"
                                                    "Priority - 0xa \n"
                                                    "Reception System - 0x4 \n"
                                                    "CAM Handling - 0xbeef \n"
                                                    "Polarisation - 0xa \n"
                                                    "SATPosition - 0x123 \n"
                                                    "Symbol Rate - 0x6b6c \n"
                                                    "Modulation - 0x8013 \n"
                                                    "Frequency (0x39828) - 490671480 / 7302360\n\n"
                                                    "PID - 0x100 \n"},
    };
    for (const auto &c : cases) {
        const in6_addr a = from_text(c.addr);
        const in6_addr before = a;
        EXPECT_EQ(capture_stdout([&] { mcg_dump(&a); }), dump_text(c.addr, c.fields));
        // Printing must leave the address as it was, so its bytes are compared with a copy taken
        // beforehand.
        EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
    }
}

}  // namespace
