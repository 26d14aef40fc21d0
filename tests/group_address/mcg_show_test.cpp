// The mcg_show example: shows an address with its tuning, encodes a tuning.
#include "cable_sample.h"
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mcgtest::dump_text;
using mcgtest::kCableAddress;
using mcgtest::kCableFields;

// Runs the mcg_show program as a child process and checks its exit code, standard output and
// standard error. Each test hands its arguments to run, which starts the child, waits for it and
// returns what it left behind. An address argument is expected to be shown, and key=value
// arguments to be encoded into an address.
struct run_result {
    // Stays -1 if the child could not be started or did not end normally, which matches neither
    // expected code, 0 or 2.
    int code = -1;
    std::string out, err;
};

run_result run(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{MCG_SHOW_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testproc::child c;
    run_result r;
    // ADD_FAILURE with a return is used because the ASSERT macros work only in functions returning
    // void.
    if (!c.start(argv, {})) {
        ADD_FAILURE() << "cannot start " << MCG_SHOW_BINARY;
        return r;
    }
    // The exit code and output are read only after the wait succeeded and the child is known to
    // have exited.
    if (!c.wait(10000) || !c.exited()) {
        ADD_FAILURE() << "mcg_show did not end normally";
        return r;
    }
    r.code = c.exit_code();
    r.out = c.out();
    r.err = c.err();
    return r;
}

TEST(mcg_show, shows_a_cable_address_and_its_tuning)
{
    const run_result r = run({kCableAddress});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, dump_text(kCableAddress, kCableFields) + "\n"
                                                              "Tuning:\n"
                                                              "type=1\n"
                                                              "frequency=434000000\n"
                                                              "inversion=0\n"
                                                              "symbol_rate=6900000\n"
                                                              "modulation=3\n"
                                                              "pid=8191\n"
                                                              "sat_position=4095\n");
}

TEST(mcg_show, shows_no_tuning_for_other_streaming_groups)
{
    const run_result r = run({"ff18:5100::"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Tuning:"), std::string::npos);
    // The searched text is 11 characters long, so this position means the output ends with the PID
    // line.
    EXPECT_EQ(r.out.rfind("PID - 0x0 \n"), r.out.size() - 11);
}

TEST(mcg_show, encodes_tunings)
{
    // In the first case the last two words hold frequency and PID: 7fff gives PID 0x1fff and top
    // bits 3, which with 2dc0 make 0x32dc0, or 208320, equal to 434000000 * 12 / 25000.
    const struct {
        std::vector<std::string> args;
        const char *address;
    } cases[] = {
        {{"type=1", "frequency=434000000", "symbol_rate=6900000", "modulation=3", "pid=0x1fff"},
         "ff18:3001:0:fff:86c4:3:2dc0:7fff\n"},
        {{"type=4", "frequency=11778000", "symbol_rate=27500000", "fec=3", "modulation=9",
          "pol_high=1", "inversion=2", "pid=256"},
         "ff18:3004:0:8fff:6b6c:8013:9828:6100\n"},
        {{"type=2", "frequency=506000000", "inversion=1", "code_rate_hp=3", "code_rate_lp=1",
          "constellation=3", "transmission_mode=1", "guard_interval=2", "pid=0x44"},
         "ff18:3002:0:fff:131:4403:b4c0:6044\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.address);
    }
}

TEST(mcg_show, rejects_bad_input)
{
    // A valid "type=1" ahead of the unknown key must not produce any output either.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"not-an-address"}, "mcg_show: not an IPv6 address: \"not-an-address\"\n"},
        {{"type=1", "colour=3"}, "mcg_show: unknown key in \"colour=3\"\n"},
        {{"type=x"}, "mcg_show: bad number in \"type=x\"\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
