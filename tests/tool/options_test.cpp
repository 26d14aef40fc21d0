// Command line: settings, the group list rules, refusals, log file names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mcgrab.h"
#include "parse_options.h"
#include "process.h"
#include "sources.h"

namespace {

using testopt::join;
using testopt::parse;
using testopt::parsed;

// The loop stops at group_count, so an empty list gives an empty vector even while entry 0 still
// holds a text. Tests that care about that leftover read groups[0] themselves.
std::vector<std::string> groups(const mcgrab_settings &s)
{
    std::vector<std::string> g;
    for (int i = 0; i < s.group_count; i++) {
        g.emplace_back(s.groups[i].text);
    }
    return g;
}

// One command line and the settings it must give. The rows below fill it by position, so a new
// field belongs at the end with a default value, or every row has to change.
struct option_case {
    std::vector<std::string> args;
    int mode;
    int port;
    std::vector<std::string> groups;
    // The text of groups[0], compared apart from the list because it outlives an empty -g. After
    // "-g ff18::7 -g -r" the list is empty, yet entry 0 is still "ff18::7".
    std::string entry0;
    int idle_timeout;
    // Rows without -b leave this out and so expect the default. A row that sets it must also spell
    // out idle_timeout before it.
    int32_t rcvbuf = DEFAULT_RCVBUF;
};

// The fixture has no state. It exists to tie the option_case parameter type to the suite name that
// TEST_P and INSTANTIATE_TEST_SUITE_P share.
class option_cases : public ::testing::TestWithParam<option_case> {};

TEST_P(option_cases, give_these_settings)
{
    const option_case &c = GetParam();
    parsed p = parse(c.args);
    SCOPED_TRACE("arguments: " + join(c.args));
    // An expectation rather than an assertion: after a refusal the settings are still compared, so
    // one run shows everything that differs for the row.
    EXPECT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(p.s.mode, c.mode);
    EXPECT_EQ(p.s.port, c.port);
    EXPECT_EQ(groups(p.s), c.groups);
    // Read whatever group_count says. For an empty list this is the one check that sees which text
    // was left in place.
    EXPECT_EQ(std::string(p.s.groups[0].text), c.entry0);
    EXPECT_EQ(p.s.idle_timeout, c.idle_timeout);
    EXPECT_EQ(p.s.rcvbuf, c.rcvbuf);
}

// Without -g the list already counts one entry, the default group. That differs from a bare "-g"
// before another option, which counts none but leaves the same text in entry 0.
const std::vector<std::string> kDefault = {"ff18:5100::"};

// Where two mode options meet, the later one decides: "-x -r" receives and "-r -t" sends standard
// input. Short options may be joined, and an option with an argument then takes the rest of the
// word: "-tgff18::9" is -t followed by -g with "ff18::9".
INSTANTIATE_TEST_SUITE_P(
    command_lines, option_cases,
    ::testing::Values(
        option_case{{}, MODE_RECEIVE, 23000, kDefault, "ff18:5100::", 0},
        option_case{{"-g", "ff18::1", "ff18::2", "ff18::3", "-p", "80"},
                    MODE_RECEIVE,
                    80,
                    {"ff18::1", "ff18::2", "ff18::3"},
                    "ff18::1",
                    0},
        // -g followed by an option: empty list, the option still counts.
        option_case{{"-g", "-x"}, MODE_SEND_RANDOM, 23000, {}, "ff18:5100::", 0},
        option_case{{"-g", "ff18::7", "-g", "-r"}, MODE_RECEIVE, 23000, {}, "ff18::7", 0},
        // A later -g replaces the whole list.
        option_case{{"-g", "a", "b", "-g", "c"}, MODE_RECEIVE, 23000, {"c"}, "c", 0},
        option_case{{"-x", "-r"}, MODE_RECEIVE, 23000, kDefault, "ff18:5100::", 0},
        option_case{{"-r", "-t"}, MODE_SEND_STDIN, 23000, kDefault, "ff18:5100::", 0},
        // Plain decimal numbers, also with leading zeros and attached.
        option_case{
            {"-p", "00080", "-w", "2147483"}, MODE_RECEIVE, 80, kDefault, "ff18:5100::", 2147483},
        option_case{{"-p65535", "-w0"}, MODE_RECEIVE, 65535, kDefault, "ff18:5100::", 0},
        // Attached form: the text is entry 0, following words are more groups.
        option_case{{"-gff18::1", "ff18::2", "-p", "5"},
                    MODE_RECEIVE,
                    5,
                    {"ff18::1", "ff18::2"},
                    "ff18::1",
                    0},
        option_case{{"-tgff18::9"}, MODE_SEND_STDIN, 23000, {"ff18::9"}, "ff18::9", 0},
        // Long names, with the argument attached or in the next word.
        option_case{{"--group", "ff18::1", "ff18::2", "--port=99", "--send"},
                    MODE_SEND_STDIN,
                    99,
                    {"ff18::1", "ff18::2"},
                    "ff18::1",
                    0},
        option_case{{"--send-random", "--group=ff18::3", "ff18::4", "--idle", "7", "--record"},
                    MODE_RECEIVE,
                    23000,
                    {"ff18::3", "ff18::4"},
                    "ff18::3",
                    7},
        option_case{{"--record", "--receive-buffer", "4096"},
                    MODE_RECEIVE,
                    23000,
                    kDefault,
                    "ff18:5100::",
                    0,
                    4096},
        // Receive buffer: 8 MiB unless -b says otherwise; 0 keeps the socket's own.
        option_case{{"-b", "4096", "-p", "7"}, MODE_RECEIVE, 7, kDefault, "ff18:5100::", 0, 4096},
        option_case{{"-b", "0"}, MODE_RECEIVE, 23000, kDefault, "ff18:5100::", 0, 0},
        option_case{{"-b2147483647", "-b", "65536"},
                    MODE_RECEIVE,
                    23000,
                    kDefault,
                    "ff18:5100::",
                    0,
                    65536},
        option_case{{"-g", "ff18::1", "-b", "1000000"},
                    MODE_RECEIVE,
                    23000,
                    {"ff18::1"},
                    "ff18::1",
                    0,
                    1000000}));

// Each message is compared whole, with its final newline, so a second line or a changed range
// fails too. These refusals come from the parser alone. What check_groups, check_interface and
// check_recording refuse is tested further down.
TEST(options, refusals_name_the_word_in_one_line)
{
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // Some rows guard a particular slip. 4294967297 is 2^32 + 1 and would pass as port 1 if cut to
    // 32 bits. "--port -5" shows that a word with a leading dash is still taken as the argument.
    // "fd00:0::0:3" is refused as a repeat of "fd00::3": sources are compared as addresses, while
    // the message quotes the text as typed.
    const refusal cases[] = {
        {{"-k"}, "mcgrab: unknown option '-k'\n"},
        {{"-f", "-z", "-p", "9"}, "mcgrab: unknown option '-z'\n"},
        {{"-fz"}, "mcgrab: unknown option '-z'\n"},
        {{"--bogus"}, "mcgrab: unknown option '--bogus'\n"},
        {{"--bogus=1"}, "mcgrab: unknown option '--bogus=1'\n"},
        {{"--files=yes"}, "mcgrab: option --files takes no argument\n"},
        {{"stray", "-p", "9"}, "mcgrab: unexpected argument 'stray'\n"},
        {{"-p", "9", "stray"}, "mcgrab: unexpected argument 'stray'\n"},
        {{"-f", "--", "stray"}, "mcgrab: unexpected argument 'stray'\n"},
        {{"-p"}, "mcgrab: missing argument for -p (--port)\n"},
        {{"-f", "--interface"}, "mcgrab: missing argument for -i (--interface)\n"},
        {{"-g"}, "mcgrab: missing argument for -g (--group)\n"},
        {{"-p", "abc"}, "mcgrab: invalid port for -p: 'abc' (1 to 65535)\n"},
        {{"-p", "12ab"}, "mcgrab: invalid port for -p: '12ab' (1 to 65535)\n"},
        {{"-p", "0"}, "mcgrab: invalid port for -p: '0' (1 to 65535)\n"},
        {{"-p", "65536"}, "mcgrab: invalid port for -p: '65536' (1 to 65535)\n"},
        {{"-p", "99999"}, "mcgrab: invalid port for -p: '99999' (1 to 65535)\n"},
        {{"-p", " +7"}, "mcgrab: invalid port for -p: ' +7' (1 to 65535)\n"},
        {{"--port", "-5"}, "mcgrab: invalid port for -p: '-5' (1 to 65535)\n"},
        {{"-p", "4294967297"}, "mcgrab: invalid port for -p: '4294967297' (1 to 65535)\n"},
        {{"-w", "abc"}, "mcgrab: invalid idle time-out for -w: 'abc' (seconds, 0 to 2147483)\n"},
        {{"-w", "-5"}, "mcgrab: invalid idle time-out for -w: '-5' (seconds, 0 to 2147483)\n"},
        {{"-w", "2147484"},
         "mcgrab: invalid idle time-out for -w: '2147484' (seconds, 0 to 2147483)\n"},
        {{"-w", "2147483648"},
         "mcgrab: invalid idle time-out for -w: '2147483648' (seconds, 0 to 2147483)\n"},
        {{"-w", ""}, "mcgrab: invalid idle time-out for -w: '' (seconds, 0 to 2147483)\n"},
        {{"-D", "0"}, "mcgrab: invalid duration for -D: '0' (seconds, 1 to 2147483)\n"},
        {{"-D", "2147484"}, "mcgrab: invalid duration for -D: '2147484' (seconds, 1 to 2147483)\n"},
        {{"--duration", "1s"}, "mcgrab: invalid duration for -D: '1s' (seconds, 1 to 2147483)\n"},
        {{"--duration=-1"}, "mcgrab: invalid duration for -D: '-1' (seconds, 1 to 2147483)\n"},
        {{"-D", " 5"}, "mcgrab: invalid duration for -D: ' 5' (seconds, 1 to 2147483)\n"},
        {{"-D"}, "mcgrab: missing argument for -D (--duration)\n"},
        // Control bytes are shown escaped, long words cut.
        {{"-p", "1\n2\t3\x1b"}, "mcgrab: invalid port for -p: '1\\n2\\t3\\x1b' (1 to 65535)\n"},
        {{"x\ry"}, "mcgrab: unexpected argument 'x\\x0dy'\n"},
        {{"-p", std::string(100, '7')},
         "mcgrab: invalid port for -p: '" + std::string(64, '7') + "...' (1 to 65535)\n"},
        // Sources: IPv6 or IPv4 unicast addresses, at most 10, none twice
        // (an IPv4 address and its v4-mapped form are one).
        {{"-s"}, "mcgrab: missing argument for -s (--source)\n"},
        {{"-s", "239.255.0.1"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '239.255.0.1'\n"},
        {{"-s", "0.0.0.0"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '0.0.0.0'\n"},
        {{"-s", "255.255.255.255"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '255.255.255.255'\n"},
        {{"-s", "10.0.0"}, "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '10.0.0'\n"},
        {{"-s", "10.0.0.1", "-s", "::ffff:10.0.0.1"},
         "mcgrab: source given twice: '::ffff:10.0.0.1'\n"},
        {{"-s", "fd00::3", "-s", "ff3e::1"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: 'ff3e::1'\n"},
        {{"--source", "::"}, "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '::'\n"},
        {{"--source=::ffff:224.0.0.1"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '::ffff:224.0.0.1'\n"},
        {{"-s", ""}, "mcgrab: not an IPv6 or IPv4 unicast source address for -s: ''\n"},
        {{"-s", "fd00::3/128"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: 'fd00::3/128'\n"},
        {{"-s", "fd00::3", "-s", "fd00::3"}, "mcgrab: source given twice: 'fd00::3'\n"},
        // A zone names an interface: that is what -i is for.
        {{"-s", "fe80::1%veth1"},
         "mcgrab: a source address for -s takes no zone: 'fe80::1%veth1'; name the interface "
         "with -i\n"},
        {{"--source=fe80::1%2"},
         "mcgrab: a source address for -s takes no zone: 'fe80::1%2'; name the interface with "
         "-i\n"},
        {{"-s", "nonsense%veth1"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: 'nonsense%veth1'\n"},
        // Bytes that are not UTF-8 are escaped, UTF-8 is kept.
        {{"-p", "\xff\xc3\xa9\xe2\x82"},
         "mcgrab: invalid port for -p: '\\xff\xc3\xa9\\xe2\\x82' (1 to 65535)\n"},
        {{"-p", "\xc0\xaf\xed\xa0\x80"},
         "mcgrab: invalid port for -p: '\\xc0\\xaf\\xed\\xa0\\x80' (1 to 65535)\n"},
        {{"-s", "fd00::3", "-s", "fd00::4", "-s", "fd00:0::0:3"},
         "mcgrab: source given twice: 'fd00:0::0:3'\n"},
        {{"-s", "fd00::1", "-s", "fd00::2", "-s", "fd00::3", "-s", "fd00::4",
          "-s", "fd00::5", "-s", "fd00::6", "-s", "fd00::7", "-s", "fd00::8",
          "-s", "fd00::9", "-s", "fd00::a", "-s", "fd00::b"},
         "mcgrab: too many sources for -s (at most 10)\n"},
    };
    // Expectations inside the loop let the remaining rows run after a mismatch, and the trace
    // names the command line that failed.
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        SCOPED_TRACE("arguments: " + join(c.args));
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(options, duration_is_plain_seconds_and_the_last_one_wins)
{
    // A duration of 0 stands for no -D at all. The two cannot be confused, since the parser
    // refuses "-D 0". The text "0060" must give 60: read as octal because of its leading zeros it
    // would be 48.
    const struct {
        std::vector<std::string> args;
        int32_t duration;
    } cases[] = {
        {{}, 0},
        {{"-D", "1"}, 1},
        {{"-D2147483"}, 2147483},
        {{"--duration", "0060"}, 60},
        {{"--duration=5", "-D", "7"}, 7},
        {{"-f", "-D", "3", "-w", "1"}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        // The duration means nothing after a refusal, so the test ends here with the parser's
        // message and skips the rows that follow.
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.s.duration, c.duration);
    }
}

TEST(options, help_and_version_are_long_options_only)
{
    parsed p = parse({"--help"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.s.show_help);
    // The variable is assigned anew, so the check below that show_help is false also proves that
    // nothing carries over from the parse before. The -p behind --version shows that further
    // options are still accepted.
    p = parse({"--version", "-p", "7"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.s.show_version);
    EXPECT_FALSE(p.s.show_help);
    // --usage has its own flag, apart from --help. The short option -h sets this same flag, as
    // usage_flag_does_not_stop_parsing shows.
    p = parse({"--usage"});
    EXPECT_TRUE(p.s.show_usage);
    EXPECT_FALSE(p.s.show_help);
}

TEST(options, flags_and_interface)
{
    parsed p = parse({"-f", "-l", "-H", "-i", "eth7", "-w", "3"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.s.write_files);
    EXPECT_TRUE(p.s.loop_mode);
    EXPECT_TRUE(p.s.header_mode);
    // -H and -h differ only in case. This fails if the header option were taken for the usage
    // option.
    EXPECT_FALSE(p.s.show_usage);
    ASSERT_NE(p.s.ifname, nullptr);
    // ifname is a C string, so the text has to be compared with STREQ. EXPECT_EQ would compare two
    // pointers.
    EXPECT_STREQ(p.s.ifname, "eth7");
    EXPECT_EQ(p.s.idle_timeout, 3);
}

TEST(options, usage_flag_does_not_stop_parsing)
{
    // The group behind -h must still arrive in the list, so a caller that sees show_usage also has
    // the other settings of the line.
    parsed p = parse({"-h", "-g", "ff18::1"});
    EXPECT_TRUE(p.s.show_usage);
    EXPECT_EQ(groups(p.s), std::vector<std::string>{"ff18::1"});
}

// -b, -Q and -C read one grammar: digits with at most one suffix k/K, m/M
// or g/G (powers of 1024), the range checked after scaling.
TEST(options, sizes_share_one_grammar_and_one_refusal)
{
    // The expected messages are built as prefix, word, range: for "2G" that gives b + "2G" +
    // b_range. Each prefix ends with the opening quote and each range starts with the closing one,
    // so an empty word shows as two quotes.
    const std::string b = "mcgrab: invalid receive buffer size for -b: '";
    const std::string b_range = "' (bytes, or with K, M or G, 0 to 2147483647)\n";
    const std::string q = "mcgrab: invalid queue size for -Q: '";
    const std::string q_range = "' (bytes, or with K, M or G, 1M to 16G)\n";
    const std::string c = "mcgrab: invalid file size for -C: '";
    const std::string c_range = "' (bytes, or with K, M or G, 1 to 4294967296G)\n";
    struct size_case {
        std::string option;
        std::string text;
        // Since "-b 0" is valid and also gives 0, this field cannot tell a refusal from a success.
        // The loop looks at err for that.
        uint64_t value;  // 0 with a refusal
        std::string err;
    };
    // Several rows sit on a limit. 2097152K is 2097152 * 1024 = 2147483648, one above the largest
    // -b, although the digits alone would be in range. 1023K is 1047552, below the 1M that -Q
    // needs. 4294967296G is 2^32 * 2^30 = 2^62 and accepted, while one G more is refused.
    const size_case cases[] = {
        {"-b", "0", 0, ""},
        {"-b", "4096", 4096, ""},
        {"-b", "00012", 12, ""},
        {"-b", "12k", 12288, ""},
        {"-b", "12K", 12288, ""},
        {"-b", "3m", 3u << 20, ""},
        {"-b", "1G", 1u << 30, ""},
        {"-b", "1g", 1u << 30, ""},
        {"-b", "2147483647", 2147483647, ""},
        {"-b", "2G", 0, b + "2G" + b_range},
        {"-b", "2147483648", 0, b + "2147483648" + b_range},
        {"-b", "2097152K", 0, b + "2097152K" + b_range},
        {"-b", "99999999999999999999", 0, b + "99999999999999999999" + b_range},
        {"-b", "", 0, b + b_range},
        {"-b", "abc", 0, b + "abc" + b_range},
        {"-b", "-1", 0, b + "-1" + b_range},
        {"-b", "+5", 0, b + "+5" + b_range},
        {"-b", " 5", 0, b + " 5" + b_range},
        {"-b", "5 ", 0, b + "5 " + b_range},
        {"-b", "1.5M", 0, b + "1.5M" + b_range},
        {"-b", "1KB", 0, b + "1KB" + b_range},
        {"-b", "1kk", 0, b + "1kk" + b_range},
        {"-b", "1T", 0, b + "1T" + b_range},
        {"-b", "K", 0, b + "K" + b_range},
        {"-Q", "1M", 1u << 20, ""},
        {"-Q", "1m", 1u << 20, ""},
        {"-Q", "1048576", 1u << 20, ""},
        {"-Q", "1024k", 1u << 20, ""},
        {"-Q", "16G", uint64_t{16} << 30, ""},
        {"-Q", "16g", uint64_t{16} << 30, ""},
        {"-Q", "1048575", 0, q + "1048575" + q_range},
        {"-Q", "1023K", 0, q + "1023K" + q_range},
        {"-Q", "17G", 0, q + "17G" + q_range},
        {"-Q", "0", 0, q + "0" + q_range},
        {"-Q", "64MB", 0, q + "64MB" + q_range},
        {"-Q", "-64M", 0, q + "-64M" + q_range},
        {"-C", "1", 1, ""},
        {"-C", "100M", 100u << 20, ""},
        {"-C", "4294967296G", uint64_t{1} << 62, ""},
        {"-C", "0", 0, c + "0" + c_range},
        {"-C", "0K", 0, c + "0K" + c_range},
        {"-C", "4294967297G", 0, c + "4294967297G" + c_range},
        {"-C", "1e6", 0, c + "1e6" + c_range},
    };
    for (const auto &k : cases) {
        const std::vector<std::string> args = {"-f", k.option, k.text};
        SCOPED_TRACE("arguments: " + join(args));
        parsed p = parse(args);
        // After a refusal only the result and the message are compared. The continue keeps the
        // size fields out of it, as this test sets no rule for them then.
        if (!k.err.empty()) {
            EXPECT_EQ(p.result, -1);
            EXPECT_EQ(p.err, k.err);
            continue;
        }
        ASSERT_EQ(p.result, 0) << p.err;
        // The option picks the field to read, with -C as the remaining case, so a row for a fourth
        // option needs its own branch. Values are compared in 64 bits because 16G is 17179869184,
        // far beyond 32 bits. A negative rcvbuf would turn into a huge number here and fail.
        const uint64_t got = k.option == "-b"   ? static_cast<uint64_t>(p.s.rcvbuf)
                             : k.option == "-Q" ? p.s.queue_size
                                                : p.s.rotate_size;
        EXPECT_EQ(got, k.value);
    }
    // A long word is quoted in part, so that the message stays one line.
    parsed longer = parse({"-b", std::string(300, '9')});
    // Only the quoted word is shortened, to its first 64 bytes and three dots. The range after it
    // must still be complete.
    EXPECT_EQ(longer.err, b + std::string(64, '9') + "..." + b_range);
}

// The limit is tested from both sides with one list: eleven groups are refused, and the same list
// without its last entry is accepted.
TEST(options, more_than_ten_groups_are_refused)
{
    std::vector<std::string> args = {"-g"};
    // The decimal numbers are read as hexadecimal digits in an address, so "ff18::10" is not ten.
    // The eleven texts still name eleven different addresses, which keeps the refusal about the
    // count and not about duplicates.
    for (int i = 0; i < 11; i++) {
        args.push_back("ff18::" + std::to_string(i + 1));
    }
    parsed p = parse(args);
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, "mcgrab: too many multicast groups after -g (at most 10)\n");
    EXPECT_EQ(p.s.group_count, 10);  // never past the table
    args.pop_back();
    EXPECT_EQ(parse(args).result, 0);
}

// A run of 'f' is no address, yet the parser takes 1023 of them. It judges length and count, and
// leaves the question whether a group text is an address to check_groups.
TEST(options, group_text_of_1024_bytes_is_refused)
{
    std::string longest(1023, 'f');
    std::string too_long(1024, 'f');
    EXPECT_EQ(parse({"-g", longest}).result, 0);
    // The long text stands second, behind a valid group, so the length must be checked for
    // following words too. The last check covers the text attached to -g.
    parsed p = parse({"-g", "ff18::1", too_long});
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, "mcgrab: multicast group text too long (1024 bytes, at most 1023)\n");
    EXPECT_EQ(parse({"-g" + too_long}).result, -1);
}

TEST(options, sources_are_kept_in_the_order_given)
{
    // Without -s the count is 0. There is no default source, unlike the group list, which starts
    // with one entry.
    parsed p = parse({});
    EXPECT_EQ(p.s.source_count, 0);
    std::vector<std::string> ten;
    std::vector<std::string> args;
    for (int i = 1; i <= 10; i++) {
        ten.push_back("2001:db8::" + std::to_string(i));
        // Odd numbers use -s and even ones --source, which shows that both spellings add to one
        // list and that the order is kept across them.
        args.insert(args.end(), {i % 2 == 0 ? "--source" : "-s", ten.back()});
    }
    // Ten sources fill their table. The two groups added here must still fit, as the limits of the
    // two lists are separate.
    args.insert(args.end(), {"-g", "ff3e::1", "ff3e::2"});
    p = parse(args);
    ASSERT_EQ(p.result, 0) << p.err;
    // This has to be an assertion: the loop below reads ten entries, and a lower count would mean
    // comparing entries that were not filled.
    ASSERT_EQ(p.s.source_count, 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(std::string(p.s.sources[i].text), ten[i]);
    }
    EXPECT_EQ(groups(p.s), (std::vector<std::string>{"ff3e::1", "ff3e::2"}));
    // Link-local and loopback addresses send too; the attached forms.
    p = parse({"-sfe80::1", "--source=::1"});
    ASSERT_EQ(p.result, 0) << p.err;
    ASSERT_EQ(p.s.source_count, 2);
    EXPECT_EQ(std::string(p.s.sources[0].text), "fe80::1");
    EXPECT_EQ(std::string(p.s.sources[1].text), "::1");
}

// The 16 bytes of an IPv6 address in hexadecimal.
std::string hex(const struct in6_addr &a)
{
    // The index into this table is half a byte, 0 to 15, so it cannot run past the sixteen digits.
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char b : a.s6_addr) {
        // The high half comes first, so the text reads like the address: byte 0x18 gives "1", then
        // "8". Leading zeros stay, and the result is 32 characters long for any address.
        h += digits[b >> 4];
        h += digits[b & 15];
    }
    return h;
}

// What one text of the command line was read as.
struct read_as {
    // Tells an address from a text with a zone and from one that is no address. The family is
    // AF_UNSPEC for both of the latter, so only this field separates them.
    address_text form;
    int family;       // AF_UNSPEC for no address
    std::string hex;  // the address bytes (all zero for none)
};

// Joining the three parts into one string lets a single EXPECT_EQ compare them, and a failure
// prints both sides in full.
std::string describe(const read_as &r)
{
    return std::to_string(static_cast<int>(r.form)) + " " + std::to_string(r.family) + " " + r.hex;
}

// Port and scope id are not part of the returned string, so they are checked here for each entry,
// also for texts without an address. They must be EXPECT checks: a fatal ASSERT returns without a
// value and does not compile in a function that returns a string.
std::string describe(address_text form, const net_address &a)
{
    EXPECT_EQ(a.in6.sin6_port, 0);
    EXPECT_EQ(a.in6.sin6_scope_id, 0u);
    return describe({form, a.sa.sa_family, hex(address_in6(a))});
}

// Groups and sources are read once, as the parser takes them: each into a
// socket address with its family, the text kept as given; the entries in
// use counted there.
TEST(options, groups_and_sources_are_read_into_addresses)
{
    const std::string none = std::string(32, '0');
    const read_as deflt = {address_text::address, AF_INET6, "ff185100" + std::string(24, '0')};
    const std::string v4 = std::string(20, '0') + "ffff";  // the v4-mapped prefix
    struct address_case {
        std::vector<std::string> args;
        // The number of groups actually received, which is at least 1 in these rows. After "-g -t"
        // group_count is 0, but this is 1 because entry 0 is used.
        int received;
        std::vector<read_as> groups;  // the entries in use
        std::vector<read_as> sources;
    };
    // The expected bytes are written out in full, so short forms and capitals must come to the
    // same address: "FF18::A:b" ends in 000a000b. In the zone rows "ff15::1%veth1" is zoned, while
    // "zz%veth1" is plain none, since what stands before the percent sign is no address.
    const address_case cases[] = {
        {{}, 1, {deflt}, {}},
        {{"-g", "ff18:0:0::1", "FF18::A:b", "ff3e::1234:5678"},
         3,
         {{address_text::address, AF_INET6, "ff18" + std::string(27, '0') + "1"},
          {address_text::address, AF_INET6, "ff18" + std::string(20, '0') + "000a000b"},
          {address_text::address, AF_INET6, "ff3e" + std::string(20, '0') + "12345678"}},
         {}},
        // An empty list: entry 0 (the default, or the first of an earlier
        // -g) is still the one received.
        {{"-g", "-t"}, 1, {deflt}, {}},
        {{"-g", "2001:db8::5", "ff18::2", "-g", "-r"},
         1,
         {{address_text::address, AF_INET6, "20010db8" + std::string(23, '0') + "5"}},
         {}},
        // Texts that are no address are kept for check_groups to refuse.
        {{"-g", "ff15::1%veth1", "zz%veth1", "239.1.1", ""},
         4,
         {{address_text::zoned, AF_UNSPEC, none},
          {address_text::none, AF_UNSPEC, none},
          {address_text::none, AF_UNSPEC, none},
          {address_text::none, AF_UNSPEC, none}},
         {}},
        // IPv4 in dotted quads, and in the v4-mapped IPv6 form, read as
        // IPv4 addresses (shown here v4-mapped).
        {{"-g", "239.255.0.1", "::FFFF:239.255.0.2", "ff3e::1", "-s", "169.254.1.1", "-s",
          "::ffff:169.254.1.4"},
         3,
         {{address_text::address, AF_INET, v4 + "efff0001"},
          {address_text::address, AF_INET, v4 + "efff0002"},
          {address_text::address, AF_INET6, "ff3e" + std::string(27, '0') + "1"}},
         {{address_text::address, AF_INET, v4 + "a9fe0101"},
          {address_text::address, AF_INET, v4 + "a9fe0104"}}},
        {{"-s", "fd00::3", "--source=::1", "-sFE80::a", "-g", "ff3e::1"},
         1,
         {{address_text::address, AF_INET6, "ff3e" + std::string(27, '0') + "1"}},
         {{address_text::address, AF_INET6, "fd00" + std::string(27, '0') + "3"},
          {address_text::address, AF_INET6, std::string(31, '0') + "1"},
          {address_text::address, AF_INET6, "fe80" + std::string(27, '0') + "a"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("arguments: " + join(c.args));
        parsed p = parse(c.args);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.s.received_group_count, c.received);
        // Guards the indexing below. A row with more groups than the table holds would otherwise
        // read past its end.
        ASSERT_LE(c.groups.size(), static_cast<size_t>(MCG_LIST_MAX));
        for (size_t i = 0; i < c.groups.size(); i++) {
            const group_entry &g = p.s.groups[i];
            EXPECT_EQ(describe(g.form, g.addr), describe(c.groups[i])) << "group " << i;
        }
        ASSERT_EQ(p.s.source_count, static_cast<int>(c.sources.size()));
        for (size_t i = 0; i < c.sources.size(); i++) {
            // The form is passed as a constant. The parser refuses a source text that is not a
            // unicast address, so a stored source has no other form to report, whereas group texts
            // are stored even when unreadable.
            EXPECT_EQ(describe(address_text::address, p.s.sources[i].addr), describe(c.sources[i]))
                << "source " << i;
        }
    }
}

// A datagram is taken from a sender whose address, of the same family, is
// one of the sources; its port does not matter.
TEST(options, source_filter_takes_the_sources_addresses_only)
{
    // The address is written in IPv6 notation in each row, with the family given separately. This
    // allows pairs that do not belong together, such as AF_INET with the bytes of fd00::3.
    struct sender {
        int family;
        const char *address;
        uint16_t port;
        bool allowed;
    };
    const sender cases[] = {
        {AF_INET6, "fd00::3", 5000, true},
        {AF_INET6, "2001:db8::a", 1, true},
        {AF_INET6, "fd00::4", 5000, false},
        {AF_INET6, "ff3e::1", 5000, false},
        {AF_INET6, "::", 0, false},
        // An IPv4 sender on an IPv6 socket shows v4-mapped.
        {AF_INET6, "::ffff:169.254.1.1", 5000, true},
        {AF_INET6, "::ffff:169.254.1.4", 5000, false},
        // The bytes of a source under another family are not that source.
        {AF_INET, "fd00::3", 5000, false},
        {AF_UNSPEC, "fd00::3", 5000, false},
    };
    // The IPv4 source is given in dotted form, while its sender in the table appears as
    // ::ffff:169.254.1.1. The filter must see the two as the same address.
    const parsed with = parse({"-s", "fd00::3", "-s", "2001:db8::a", "-s", "169.254.1.1"});
    ASSERT_EQ(with.result, 0) << with.err;
    const mcgrab_settings sources = with.s;
    const mcgrab_settings no_sources = parse({}).s;
    for (const sender &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " family " + std::to_string(c.family));
        // The braces zero the whole structure in each round, so flow label and scope id do not
        // carry over or hold stray values.
        struct sockaddr_in6 from {};
        // The text is converted as IPv6 whatever the row's family is, and the family is set
        // afterwards. Passing c.family here would make inet_pton fail for the AF_INET and
        // AF_UNSPEC rows.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &from.sin6_addr), 1);
        from.sin6_family = static_cast<sa_family_t>(c.family);
        from.sin6_port = htons(c.port);
        const auto *sa = reinterpret_cast<const struct sockaddr *>(&from);
        EXPECT_EQ(source_filter_allows(&sources, sa), c.allowed);
        // An empty source list lets none of these senders through, not even fd00::3. Code that
        // records without -s therefore cannot use this answer alone to decide whether to keep a
        // datagram.
        EXPECT_FALSE(source_filter_allows(&no_sources, sa));
    }
}

TEST(options, every_group_in_use_and_entry_zero_are_checked)
{
    char err[MCGRAB_ERROR_SIZE];
    struct check_case {
        std::vector<std::string> args;
        std::string err;  // "" = accepted
    };
    const check_case cases[] = {
        {{}, ""},
        {{"-g", "ff18::1", "ff18::5"}, ""},
        {{"-g", "ff18::1", "ff18::zz"}, "mcgrab: not an IPv6 or IPv4 group address: 'ff18::zz'\n"},
        {{"-g", "239.1.1"}, "mcgrab: not an IPv6 or IPv4 group address: '239.1.1'\n"},
        {{"-g", ""}, "mcgrab: not an IPv6 or IPv4 group address: ''\n"},
        // The longest text is named whole.
        {{"-g", std::string(1023, 'x')},
         "mcgrab: not an IPv6 or IPv4 group address: '" + std::string(1023, 'x') + "'\n"},
        // An empty list still opens on entry 0, which is checked.
        {{"-g", "bad", "-g", "-t"}, "mcgrab: not an IPv6 or IPv4 group address: 'bad'\n"},
        // Entry 0 may be unicast; every further group is joined.
        {{"-g", "ff18::1", "fd00::2"}, "mcgrab: not a multicast group address: 'fd00::2'\n"},
        {{"-g", "2001:db8::5", "ff18::1"}, ""},
        {{"-g", "ff18::1", "ff18::2", "ff18::1"},
         "mcgrab: multicast group given twice: 'ff18::1'\n"},
        {{"-g", "ff18::1", "ff18:0:0::1"}, "mcgrab: multicast group given twice: 'ff18:0:0::1'\n"},
        {{"-g", "ff18::1", "ff18::\n"}, "mcgrab: not an IPv6 or IPv4 group address: 'ff18::\\n'\n"},
        // Recording from sources joins entry 0 too; the senders ignore -s.
        {{"-s", "fd00::3", "-g", "2001:db8::5", "ff18::1"},
         "mcgrab: not a multicast group address: '2001:db8::5'\n"},
        {{"-s", "fd00::3", "-g", "ff3e::1", "2001:db8::5"},
         "mcgrab: not a multicast group address: '2001:db8::5'\n"},
        {{"-s", "fd00::3", "-g", "ff3e::1", "ff3e::2"}, ""},
        // A zone names an interface, in any mode: that is what -i is for.
        {{"-g", "ff15::1%veth1"},
         "mcgrab: a group address takes no zone: 'ff15::1%veth1'; name the interface with -i\n"},
        {{"-t", "-g", "fe80::1%1"},
         "mcgrab: a group address takes no zone: 'fe80::1%1'; name the interface with -i\n"},
        {{"-x", "-g", "ff15::1", "ff15::2%veth0"},
         "mcgrab: a group address takes no zone: 'ff15::2%veth0'; name the interface with -i\n"},
        {{"-g", "ff15::1%"},
         "mcgrab: a group address takes no zone: 'ff15::1%'; name the interface with -i\n"},
        {{"-g", "zz%veth1"}, "mcgrab: not an IPv6 or IPv4 group address: 'zz%veth1'\n"},
        // IPv4: multicast groups only, in every place and every mode; one
        // list may mix the families; a group and its v4-mapped form are one.
        {{"-g", "239.255.0.1"}, ""},
        {{"-g", "224.0.0.0", "239.255.255.255", "ff18::1"}, ""},
        {{"-g", "ff18::1", "239.255.0.1", "ff3e::2", "239.255.0.2"}, ""},
        {{"-g", "::ffff:239.255.0.1"}, ""},
        {{"-g", "169.254.1.2"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '169.254.1.2'\n"},
        {{"-t", "-g", "10.0.0.1"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '10.0.0.1'\n"},
        {{"-x", "-g", "240.0.0.1"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '240.0.0.1'\n"},
        {{"-g", "239.255.0.1", "223.255.255.255"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '223.255.255.255'\n"},
        {{"-g", "ff18::1", "::ffff:10.0.0.1"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '::ffff:10.0.0.1'\n"},
        {{"-g", "239.255.0.1", "ff18::1", "::ffff:239.255.0.1"},
         "mcgrab: multicast group given twice: '::ffff:239.255.0.1'\n"},
        {{"-g", "239.255.0.1", "239.255.000.001"},
         "mcgrab: not an IPv6 or IPv4 group address: '239.255.000.001'\n"},
        // With sources each group is joined for the sources of its family.
        {{"-s", "169.254.1.1", "-g", "239.255.0.1"}, ""},
        {{"-s", "169.254.1.1", "-s", "fd00::3", "-g", "239.255.0.1", "ff3e::1"}, ""},
        {{"-s", "169.254.1.1", "-s", "169.254.1.4", "-g", "239.255.0.1", "239.255.0.2"}, ""},
        {{"-s", "169.254.1.1", "-g", "ff3e::1"},
         "mcgrab: no IPv4 group for the IPv4 source of -s: '169.254.1.1'\n"},
        {{"-s", "fd00::3", "-g", "239.255.0.1"},
         "mcgrab: no IPv6 group for the IPv6 source of -s: 'fd00::3'\n"},
        {{"-s", "fd00::3", "-g", "ff3e::1", "239.255.0.1"},
         "mcgrab: no IPv4 source of -s for the IPv4 group: '239.255.0.1'\n"},
        {{"-s", "169.254.1.1", "-g", "239.255.0.1", "ff3e::1"},
         "mcgrab: no IPv6 source of -s for the IPv6 group: 'ff3e::1'\n"},
        // The default group is IPv6.
        {{"-s", "169.254.1.1"}, "mcgrab: no IPv4 group for the IPv4 source of -s: '169.254.1.1'\n"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        // Runs on the settings the parser has stored. The long row shows a difference between the
        // two: this check quotes all 1023 bytes, while the parser cuts the word it refuses after
        // 64.
        int r = check_groups(&p.s, err, sizeof err);
        SCOPED_TRACE("arguments: " + join(c.args));
        if (c.err.empty()) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(std::string(err), c.err);
        }
    }
}

TEST(options, interface_must_exist)
{
    char err[MCGRAB_ERROR_SIZE];
    // The loopback interface of Linux serves as a name that can be expected to exist. Without -i,
    // in the next case, there is nothing to look up and the check succeeds.
    parsed p = parse({"-i", "lo"});
    EXPECT_EQ(check_interface(&p.s, err, sizeof err), 0);
    p = parse({});
    EXPECT_EQ(check_interface(&p.s, err, sizeof err), 0);
    // An empty name counts as given and is refused, unlike a missing -i. The -t in front shows
    // that the check applies to a sending mode too.
    for (const char *name : {"eht1", "", "lo\x01"}) {
        p = parse({"-t", "-i", name});
        EXPECT_EQ(check_interface(&p.s, err, sizeof err), -1);
    }
    // The buffer still holds the message of the last round, so "lo\x01" has to stay last in the
    // list above. Its control byte must appear escaped.
    EXPECT_EQ(std::string(err), "mcgrab: no such network interface: 'lo\\x01'\n");
}

// Writes a file of mode at path.
void make_file(const std::string &path, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // A failed ASSERT leaves only this helper and not the test that called it. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
    // The mode passed to open is reduced by the umask: under 077 a file asked for as 0755 would
    // become 0700. chmod is not subject to it and sets exactly the bits the test relies on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The checks of file mode look before anything is created: the command of
// -e must be there to run, a directory of -d that the summary would name
// must be UTF-8, and the summary must open without blocking.
TEST(options, recording_checks_refuse_what_cannot_work)
{
    testproc::temp_dir dir;
    const std::string d = dir.path();
    ASSERT_NO_FATAL_FAILURE(make_file(d + "/hook", 0755));
    ASSERT_NO_FATAL_FAILURE(make_file(d + "/plain", 0644));
    // Mode 0610 gives the execute bit to the group and not to the owner. The row for this file
    // expects success, so the check must not insist on the owner's bit.
    ASSERT_NO_FATAL_FAILURE(make_file(d + "/group-only", 0610));
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((d + "/caf\xc3\xa9").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/bad\xff").c_str(), 0755), 0);
    // The PATH of the lookups: a directory of the test's, then one that does
    // not exist.
    const char *old_path = std::getenv("PATH");
    // Copied before setenv, which may change or release the text that getenv points to. Afterwards
    // old_path is used only to tell whether PATH was set at all.
    const std::string saved = old_path != nullptr ? old_path : "";
    // With just these two directories the lookup cannot find a real command, which is why "sh"
    // must fail. The missing second directory must not disturb the search.
    setenv("PATH", (d + ":" + d + "/none").c_str(), 1);

    const std::string e = "mcgrab: cannot run the command of -e '";
    struct check_case {
        std::vector<std::string> args;
        std::string err;  // "" = accepted
    };
    // A name with a slash is checked as a path and the message gives the reason, such as "not
    // executable" for the 0644 file. A name without one is searched in PATH, and the same file as
    // "plain" is simply "not found in PATH", as is the directory "sub".
    const check_case cases[] = {
        {{"-f", "-e", d + "/hook"}, ""},
        {{"-f", "-e", "hook"}, ""},  // found in PATH
        {{"-f", "-e", d + "/group-only"}, ""},
        {{"-f", "-e", "plain"}, e + "plain': not found in PATH\n"},
        {{"-f", "-e", "sub"}, e + "sub': not found in PATH\n"},
        {{"-f", "-e", "sh"}, e + "sh': not found in PATH\n"},  // not in this PATH
        {{"-f", "-e", ""}, e + "': not found in PATH\n"},
        {{"-f", "-e", d + "/plain"}, e + d + "/plain': not executable\n"},
        {{"-f", "-e", d + "/sub"}, e + d + "/sub': not a regular file\n"},
        {{"-f", "-e", d + "/fifo"}, e + d + "/fifo': not a regular file\n"},
        {{"-f", "-e", d + "/missing"}, e + d + "/missing': No such file or directory\n"},
        {{"-f", "-e", "./hook\n"}, e + "./hook\\n': No such file or directory\n"},
        // The summary names the files in JSON, which holds only UTF-8.
        {{"-f", "-d", d + "/caf\xc3\xa9", "-j", d + "/s.jsonl"}, ""},
        {{"-f", "-d", d + "/bad\xff"}, ""},
        {{"-f", "-d", d + "/bad\xff", "-j", d + "/s.jsonl"},
         "mcgrab: the directory of -d is not UTF-8, which the summary of -j cannot name: '" + d +
             "/bad\\xff'\n"},
        // A FIFO without a reader would hold the open for ever.
        {{"-j", d + "/fifo"},
         "mcgrab: cannot open summary file '" + d + "/fifo': a FIFO with no reader\n"},
        {{"-j", d + "/sub"}, "mcgrab: cannot open summary file '" + d + "/sub': Is a directory\n"},
        {{"-j", "/dev/null"}, ""},
        // The senders have none of these options.
        {{"-t"}, ""},
    };
    char err[MCGRAB_ERROR_SIZE];
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        SCOPED_TRACE("arguments: " + join(c.args));
        // The parser must accept each of these lines. The refusals expected below depend on the
        // file system and have to come from check_recording.
        ASSERT_EQ(p.result, 0) << p.err;
        const int r = check_recording(&p.s, err, sizeof err);
        if (c.err.empty()) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(std::string(err), c.err);
        }
    }
    // Refused before the summary is opened: nothing created.
    parsed p = parse({"-f", "-e", "plain", "-j", d + "/none.jsonl"});
    EXPECT_EQ(check_recording(&p.s, err, sizeof err), -1);
    // access fails when the file does not exist. This pins the order inside check_recording: the
    // command of -e is checked before the summary file is created, so a refused start leaves no
    // empty file behind.
    EXPECT_NE(access((d + "/none.jsonl").c_str(), F_OK), 0);

    // A FIFO with a reader takes the summary.
    const int reader = open((d + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the read end open at once. Without it open would wait for a writer, and the
    // writer is not opened until check_recording runs further down in this same thread.
    ASSERT_GE(reader, 0);
    p = parse({"-j", d + "/fifo"});
    EXPECT_EQ(check_recording(&p.s, err, sizeof err), 0) << err;
    // The reader must stay open until the check has returned. Closed earlier, the FIFO would again
    // be one with no reader and be refused.
    close(reader);

    // An unset PATH and an empty one are different things, so a variable that was not there before
    // is removed and not set to the empty copy.
    if (old_path != nullptr) {
        setenv("PATH", saved.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

TEST(log_names, local_time_of_the_first_datagram)
{
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it has read, so each change of TZ here is followed by tzset.
    // Otherwise the names could still follow the former zone.
    tzset();
    char name[80];
    // 2026-12-22 01:30:00 UTC
    time_t t = 1797903000;
    ASSERT_EQ(make_log_name(t, 0, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "20261222-013000.raw");
    // The third argument is a number for the name: 0 adds nothing, 2 adds "-2" before the ending.
    ASSERT_EQ(make_log_name(t, 0, 2, name, sizeof name), 0);
    EXPECT_STREQ(name, "20261222-013000-2.raw");
    // Time 0 is an ordinary time and gives a 1970 name. It must not be taken for "no time".
    ASSERT_EQ(make_log_name(0, 0, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "19700101-000000.raw");
    // Berlin is one hour ahead of UTC in December, so 01:30 becomes 02:30 in the name. The test
    // needs the system's time zone data for this.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_EQ(make_log_name(t, 0, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "20261222-023000.raw");
    // "20261222-023000.raw" has 19 characters and needs 20 bytes with its terminating zero. A size
    // of 19 is thus one too small, and the result must be -1 and not a shortened name.
    EXPECT_EQ(make_log_name(t, 0, 0, name, 19), -1);  // does not fit
    // Environment and zone belong to the whole process. Left in place, Berlin time would apply to
    // tests that run later.
    unsetenv("TZ");
    tzset();
}

}  // namespace
