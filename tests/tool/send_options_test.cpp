// Options of the senders: -R, -T and -c, their values, their refusals, and
// the rule that each option belongs to the run modes its row names.
#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <vector>

#include "mcgrab.h"
#include "option_table.h"
#include "parse_options.h"

namespace {

using testopt::join;
using testopt::parse;
using testopt::parsed;

// Feeds argument lists to the option parser and checks the resulting settings, or the exact
// refusal message. Most tests are tables of rows, each parsed on its own, with the arguments put
// in the trace so that a failing row can be told apart. One test walks the program's own option
// table instead, so a new row there is tried in each run mode without a change here. The mode is
// the last mode word given, wherever it stands, so whether an option fits can only be judged once
// the whole command line is read.
TEST(send_options, defaults_leave_the_senders_unpaced_and_unbounded)
{
    parsed p = parse({"-t"});
    ASSERT_EQ(p.result, 0) << p.err;
    // Zero stands for "not given" in the rate, hop limit and count. It cannot clash with a given
    // value, because -R, -T and -c each refuse 0.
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
    // The suffixes are decimal: 64k is 64000, not 65536. A fixed rate and pcr exclude each other,
    // so a later -R must also undo the earlier kind: pcr followed by 5M leaves rate 5000000 and
    // pcr_paced false.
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
        {{"-r", "--count=3"}, 0, false, 0, 3},  // the recorder's count of datagrams recorded
        {{"-c", "7"}, 0, false, 0, 7},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        // Stops the test at the first row refused and prints the parser's message, since the
        // settings of a refused command line mean nothing.
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.s.rate, c.rate);
        EXPECT_EQ(p.s.pcr_paced, c.pcr);
        EXPECT_EQ(p.s.hop_limit, c.hops);
        EXPECT_EQ(p.s.count, c.count);
    }
}

TEST(send_options, refusals_name_the_word_and_the_range)
{
    // Tail shared by the rate refusals. The message names -R even when the long form --rate was
    // given.
    const std::string rate =
        " (bits per second from 1 to 100G, digits with an optional k, M or G; or pcr)\n";
    const std::string count = " (datagrams, 1 to 9223372036854775807)\n";
    const std::string not_recorder =
        " is an option of the send modes -t and -x, not of the recorder\n";
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // Rows sit just outside each range: 100000000001 is one above 100G, and 9223372036854775808 is
    // one above INT64_MAX. The 23-digit rate is too large for 64 bits even before its k is
    // applied, and must be refused, not wrapped. Letter case counts, so 10m and PCR are invalid. A
    // newline in the word is printed as \n, which keeps the message on one line.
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
        // The whole text is compared, so any change of wording in the parser has to be made here
        // too.
        EXPECT_EQ(p.err, c.message);
    }
}

// An argument that each option with one takes.
std::string sample_argument(int key)
{
    // Each value must be valid in its own right, because a bad value is reported before an option
    // out of its mode and would hide the message under test. For -R that also rules out pcr, which
    // is refused with -x. A new option that does not take "5" needs its own case here.
    switch (key) {
    case 'g':
        return "ff18::1";
    case 'i':
        return "lo";
    case 's':
        return "fd00::3";
    case 'R':
        return "1M";
    case 'Q':
        return "2M";
    case 'd':
    case 'j':
    case 'e':
        return "/tmp";
    default:
        return "5";  // a number every other option takes
    }
}

// Every option of the table, given in each run mode, is taken there when its
// row names that mode and refused with one message otherwise.
TEST(send_options, each_option_is_taken_only_in_the_modes_of_its_row)
{
    size_t n = 0;
    const option_info *table = option_table(&n);
    const struct {
        const char *mode_word;
        int mode;
    } modes[] = {{"-r", MODE_RECEIVE}, {"-t", MODE_SEND_STDIN}, {"-x", MODE_SEND_RANDOM}};
    size_t recorder_only = 0, senders_only = 0;
    for (size_t i = 0; i < n; i++) {
        const option_info &o = table[i];
        // Counts rows whose set of modes is exactly this one; an option for all modes, such as -c,
        // adds to neither count.
        recorder_only += o.modes == for_recorder ? 1 : 0;
        senders_only += o.modes == for_senders ? 1 : 0;
        std::vector<std::string> option = {"--" + std::string(o.long_name)};
        if (o.arg != option_arg::none) {
            option.push_back(sample_argument(o.key));
        }
        // Rebuilds the name as the refusals print it. A key of 0x100 or more is no character and
        // so has no short form: -R appears as "-R (--rate)", but --align as "--align" alone.
        const std::string names =
            o.key < 0x100 ? std::string("-") + static_cast<char>(o.key) + " (--" + o.long_name + ")"
                          : "--" + std::string(o.long_name);
        for (const auto &m : modes) {
            // The rows for -r, -t and -x are left out, because giving one of them next to another
            // mode word would change the mode being tested.
            if (o.key == 'r' || o.key == 't' || o.key == 'x') {
                continue;  // a mode word sets the mode
            }
            // The option before and after the mode word: the last mode counts.
            for (bool mode_first : {true, false}) {
                std::vector<std::string> args = option;
                // Inserting at either end keeps an option next to its argument: --rate 1M with -t
                // becomes "-t --rate 1M" or "--rate 1M -t".
                args.insert(mode_first ? args.begin() : args.end(), m.mode_word);
                SCOPED_TRACE("arguments: " + join(args));
                parsed p = parse(args);
                // The table row decides which outcome is expected, so this loop checks that the
                // parser agrees with the table, not that the table itself is right.
                if (option_in_mode(o, m.mode)) {
                    EXPECT_EQ(p.result, 0) << p.err;
                } else if (m.mode == MODE_RECEIVE) {
                    EXPECT_EQ(p.err, "mcgrab: " + names +
                                         " is an option of the send modes -t and -x, not of "
                                         "the recorder\n");
                } else {
                    EXPECT_EQ(p.err, "mcgrab: " + names +
                                         " is an option of the recorder, not of the send modes "
                                         "-t and -x\n");
                }
            }
        }
    }
    // -f -l -w -D -u -b -Q -G --align -C -W --min-free -d -j -e -s belong
    // to the recorder, -R and -T to the senders.
    EXPECT_EQ(recorder_only, 16u);
    // These totals pin the table itself: a row moved to other modes would still pass the loop
    // above, but changes a count here. A new option for one side needs its count raised.
    EXPECT_EQ(senders_only, 2u);
    // Checked before the next line reads through the pointer.
    ASSERT_NE(option_row('c'), nullptr);
    EXPECT_EQ(option_row('c')->modes, for_all);
}

// With several options out of place, the one named is the first on the command line, not the first
// in the table: -f -w names -f, and -w -f names -w.
TEST(send_options, the_first_option_out_of_its_mode_is_named)
{
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string recorder = " is an option of the recorder, not of the send modes -t and -x\n";
    // Options that fit the final mode are passed over. In "-f -R 1M -t" the rate fits and -f is
    // named; in "-R 1M -f -r" the mode is the recorder, so -f fits and -R is named. With -x, -c
    // fits any mode, which leaves -s. In the last row -b is out of its mode too, but its bad value
    // is what gets reported.
    const refusal cases[] = {
        {{"-t", "-f", "-w", "3"}, "mcgrab: -f (--files)" + recorder},
        {{"-w", "3", "-f", "-x"}, "mcgrab: -w (--idle)" + recorder},
        {{"-f", "-R", "1M", "-t"}, "mcgrab: -f (--files)" + recorder},
        {{"-R", "1M", "-f", "-r"},
         "mcgrab: -R (--rate) is an option of the send modes -t and -x, not of the recorder\n"},
        {{"-x", "-s", "fd00::3", "-c", "2"}, "mcgrab: -s (--source)" + recorder},
        // A value refused in its own right comes first.
        {{"-t", "-b", "x"},
         "mcgrab: invalid receive buffer size for -b: 'x' (bytes, or with K, M or G, 0 to "
         "2147483647)\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err, c.message);
    }
}

}  // namespace
