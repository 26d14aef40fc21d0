// Options of the senders: -R, -T and -c, their values, their refusals, and
// the rule that they belong to the send modes.
#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <vector>

#include "mcgrab.h"
#include "parse_options.h"

namespace {

using testopt::join;
using testopt::parse;
using testopt::parsed;

TEST(send_options, defaults_leave_the_senders_unpaced_and_unbounded)
{
    parsed p = parse({"-t"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(p.s.rate, 0u);
    EXPECT_FALSE(p.s.pcr_paced);
    EXPECT_EQ(p.s.hop_limit, 0);
    EXPECT_EQ(p.s.count, 0);
}

TEST(send_options, values_in_short_and_long_form)
{
    struct value_case {
        std::vector<std::string> args;
        uint64_t rate;
        bool pcr;
        int32_t hops;
        int64_t count;
    };
    const value_case cases[] = {
        {{"-t", "-R", "1"}, 1, false, 0, 0},
        {{"-t", "-R", "64k"}, 64000, false, 0, 0},
        {{"-t", "-R", "15M"}, 15000000, false, 0, 0},
        {{"-t", "-R", "2G"}, 2000000000, false, 0, 0},
        {{"-x", "-R", "100G"}, 100000000000, false, 0, 0},
        {{"-x", "-R", "100000000000"}, 100000000000, false, 0, 0},
        {{"-x", "--rate=1500k"}, 1500000, false, 0, 0},
        {{"-t", "-R", "pcr"}, 0, true, 0, 0},
        {{"-t", "--rate", "pcr", "-R", "5M"}, 5000000, false, 0, 0},  // the last one wins
        {{"-t", "-R", "5M", "-Rpcr"}, 0, true, 0, 0},
        {{"-t", "-T", "1"}, 0, false, 1, 0},
        {{"-x", "--hop-limit=255"}, 0, false, 255, 0},
        {{"-t", "-c", "1"}, 0, false, 0, 1},
        {{"-x", "--count", "9223372036854775807"}, 0, false, 0, INT64_MAX},
        {{"-R", "2M", "-T", "3", "-c", "10", "-x"}, 2000000, false, 3, 10},  // mode given last
        {{"-r", "--count=3"}, 0, false, 0, 3},                               // the recorder's count
        {{"-c", "7"}, 0, false, 0, 7},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.s.rate, c.rate);
        EXPECT_EQ(p.s.pcr_paced, c.pcr);
        EXPECT_EQ(p.s.hop_limit, c.hops);
        EXPECT_EQ(p.s.count, c.count);
    }
}

TEST(send_options, refusals_name_the_word_and_the_range)
{
    const std::string rate =
        " (bits per second from 1 to 100G, digits with an optional k, M or G; or pcr)\n";
    const std::string count = " (datagrams, 1 to 9223372036854775807)\n";
    const std::string not_recorder =
        " is an option of the send modes -t and -x, not of the recorder\n";
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const refusal cases[] = {
        {{"-t", "-R", "0"}, "mcgrab: invalid rate for -R: '0'" + rate},
        {{"-t", "-R", "0k"}, "mcgrab: invalid rate for -R: '0k'" + rate},
        {{"-t", "-R", "101G"}, "mcgrab: invalid rate for -R: '101G'" + rate},
        {{"-t", "-R", "100000000001"}, "mcgrab: invalid rate for -R: '100000000001'" + rate},
        {{"-t", "-R", "99999999999999999999999k"},
         "mcgrab: invalid rate for -R: '99999999999999999999999k'" + rate},
        {{"-t", "-R", "1.5M"}, "mcgrab: invalid rate for -R: '1.5M'" + rate},
        {{"-t", "-R", "10m"}, "mcgrab: invalid rate for -R: '10m'" + rate},
        {{"-t", "-R", "M"}, "mcgrab: invalid rate for -R: 'M'" + rate},
        {{"-t", "-R", " 5"}, "mcgrab: invalid rate for -R: ' 5'" + rate},
        {{"-t", "-R", "PCR"}, "mcgrab: invalid rate for -R: 'PCR'" + rate},
        {{"-t", "--rate="}, "mcgrab: invalid rate for -R: ''" + rate},
        {{"-t", "-T", "0"}, "mcgrab: invalid hop limit for -T: '0' (1 to 255)\n"},
        {{"-t", "-T", "256"}, "mcgrab: invalid hop limit for -T: '256' (1 to 255)\n"},
        {{"-t", "-T", "-1"}, "mcgrab: invalid hop limit for -T: '-1' (1 to 255)\n"},
        {{"-t", "-T", "1\n"}, "mcgrab: invalid hop limit for -T: '1\\n' (1 to 255)\n"},
        {{"-x", "-c", "0"}, "mcgrab: invalid count for -c: '0'" + count},
        {{"-x", "-c", "9223372036854775808"},
         "mcgrab: invalid count for -c: '9223372036854775808'" + count},
        {{"-x", "-c", "+5"}, "mcgrab: invalid count for -c: '+5'" + count},
        {{"-t", "-R"}, "mcgrab: missing argument for -R (--rate)\n"},
        {{"-t", "--hop-limit"}, "mcgrab: missing argument for -T (--hop-limit)\n"},
        {{"-t", "-c"}, "mcgrab: missing argument for -c (--count)\n"},
        // Options of the senders, given to the recorder.
        {{"-R", "1M"}, "mcgrab: -R (--rate)" + not_recorder},
        {{"-t", "-R", "pcr", "-r"}, "mcgrab: -R (--rate)" + not_recorder},
        {{"-T", "4"}, "mcgrab: -T (--hop-limit)" + not_recorder},
        {{"-x", "-R", "pcr"},
         "mcgrab: -R pcr paces a transport stream on standard input: it needs -t, not -x\n"},
        {{"-R", "pcr", "-t", "-x"},
         "mcgrab: -R pcr paces a transport stream on standard input: it needs -t, not -x\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err, c.message);
    }
}

}  // namespace
