// The command line end to end: refusals before anything is opened, --help
// and --version, and the standard descriptors a caller left closed.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "option_table.h"
#include "tmpfs.h"
#include "veth_pair.h"

namespace {

// Compared byte for byte: a refusal prints it after its message, and -h prints it alone. A change
// to the program's usage line must be made here too.
const std::string kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
    "<seconds timeout> -H\n";

// Adds nothing to the fixture; it gives these tests their own suite name while they share its
// start(), dir_ and port_.
class command_line_e2e : public mcgrab_e2e {};

// Runs the program once per row and expects the same outcome from each: status 2, the exact
// message followed by the usage line on standard error, nothing on standard output and no file
// left behind.
TEST_F(command_line_e2e, refusals_end_with_status_2_before_anything_opens)
{
    // message is the refusal alone; the loop appends kUsage before it compares.
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const refusal cases[] = {
        {{"-f", "-k"}, "mcgrab: unknown option '-k'\n"},
        {{"-f", "--verison"}, "mcgrab: unknown option '--verison'\n"},
        {{"-f", "stray"}, "mcgrab: unexpected argument 'stray'\n"},
        {{"-f", "-w"}, "mcgrab: missing argument for -w (--idle)\n"},
        {{"-f", "-p", "99999"}, "mcgrab: invalid port for -p: '99999' (1 to 65535)\n"},
        {{"-f", "-p", "abc"}, "mcgrab: invalid port for -p: 'abc' (1 to 65535)\n"},
        {{"-f", "-w", "abc"},
         "mcgrab: invalid idle time-out for -w: 'abc' (seconds, 0 to 2147483)\n"},
        {{"-f", "-i", "eht1"}, "mcgrab: no such network interface: 'eht1'\n"},
        {{"-t", "-i", "eht1"}, "mcgrab: no such network interface: 'eht1'\n"},
        {{"-x", "-i", "eht1"}, "mcgrab: no such network interface: 'eht1'\n"},
        {{"-f", "-g", "ff18::1", "ff18::1"}, "mcgrab: multicast group given twice: 'ff18::1'\n"},
        {{"-f", "-g", "ff18::1", "fd00::2"}, "mcgrab: not a multicast group address: 'fd00::2'\n"},
        {{"-f", "-g", "ff18::1", "nonsense"},
         "mcgrab: not an IPv6 or IPv4 group address: 'nonsense'\n"},
        {{"-f", "-g", "ff18::\x1b[2J"},
         "mcgrab: not an IPv6 or IPv4 group address: 'ff18::\\x1b[2J'\n"},
        {{"-f", "-s", "ff3e::1"},
         "mcgrab: not an IPv6 or IPv4 unicast source address for -s: 'ff3e::1'\n"},
        {{"-f", "-s", "fd00::3", "--source", "fd00::3"}, "mcgrab: source given twice: 'fd00::3'\n"},
        {{"-f",      "-s", "fd00::1", "-s", "fd00::2", "-s", "fd00::3", "-s",
          "fd00::4", "-s", "fd00::5", "-s", "fd00::6", "-s", "fd00::7", "-s",
          "fd00::8", "-s", "fd00::9", "-s", "fd00::a", "-s", "fd00::b"},
         "mcgrab: too many sources for -s (at most 10)\n"},
        {{"-f", "-s", "fd00::3", "-g", "fd00::9"},
         "mcgrab: not a multicast group address: 'fd00::9'\n"},
        // IPv4: multicast groups only, and each source needs a group of its
        // family and each group a source.
        {{"-f", "-g", "169.254.1.2"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '169.254.1.2'\n"},
        {{"-t", "-g", "239.255.0.1", "10.1.1.1"},
         "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '10.1.1.1'\n"},
        {{"-f", "-g", "239.255.0.1", "ff18::1", "::ffff:239.255.0.1"},
         "mcgrab: multicast group given twice: '::ffff:239.255.0.1'\n"},
        {{"-f", "-g", "239.255.0.1", "-s", "fd00::3"},
         "mcgrab: no IPv6 group for the IPv6 source of -s: 'fd00::3'\n"},
        {{"-f", "-g", "239.255.0.1", "ff3e::1", "-s", "169.254.1.1"},
         "mcgrab: no IPv6 source of -s for the IPv6 group: 'ff3e::1'\n"},
        {{"-f", "-G", "0"}, "mcgrab: invalid file time for -G: '0' (seconds, 1 to 2147483)\n"},
        {{"-f", "-G", "2147484"},
         "mcgrab: invalid file time for -G: '2147484' (seconds, 1 to 2147483)\n"},
        {{"-f", "--rotate-seconds=1m"},
         "mcgrab: invalid file time for -G: '1m' (seconds, 1 to 2147483)\n"},
        {{"-f", "-C", "0"},
         "mcgrab: invalid file size for -C: '0' (bytes, or with K, M or G, 1 to 4294967296G)\n"},
        {{"-f", "--rotate-size", "1T"},
         "mcgrab: invalid file size for -C: '1T' (bytes, or with K, M or G, 1 to 4294967296G)\n"},
        {{"-f", "-b", "2G"},
         "mcgrab: invalid receive buffer size for -b: '2G' (bytes, or with K, M or G, 0 to "
         "2147483647)\n"},
        {{"-f", "-Q", "512k"},
         "mcgrab: invalid queue size for -Q: '512k' (bytes, or with K, M or G, 1M to 16G)\n"},
        // A zone names an interface, in any mode: -i does that.
        {{"-f", "-g", "ff15::1%veth1"},
         "mcgrab: a group address takes no zone: 'ff15::1%veth1'; name the interface with -i\n"},
        {{"-t", "-g", "ff15::1%veth0"},
         "mcgrab: a group address takes no zone: 'ff15::1%veth0'; name the interface with -i\n"},
        {{"-f", "-s", "fe80::1%veth1", "-g", "ff3e::1"},
         "mcgrab: a source address for -s takes no zone: 'fe80::1%veth1'; name the interface "
         "with -i\n"},
        // Options of the recorder given to a sender.
        {{"-t", "-f"},
         "mcgrab: -f (--files) is an option of the recorder, not of the send modes -t and -x\n"},
        {{"-x", "-j", "summary.jsonl"},
         "mcgrab: -j (--summary) is an option of the recorder, not of the send modes -t and "
         "-x\n"},
        {{"-T", "3"},
         "mcgrab: -T (--hop-limit) is an option of the send modes -t and -x, not of the "
         "recorder\n"},
        // The hook must be there to run; nothing is created first.
        {{"-f", "-e", "no-such-hook-command", "-j", "summary.jsonl"},
         "mcgrab: cannot run the command of -e 'no-such-hook-command': not found in PATH\n"},
        {{"-f", "-e", "/nonexistent/hook", "-j", "summary.jsonl"},
         "mcgrab: cannot run the command of -e '/nonexistent/hook': No such file or directory\n"},
        {{"-f", "-e", "/etc/passwd"},
         "mcgrab: cannot run the command of -e '/etc/passwd': not executable\n"},
        {{"-f", "-e", "/\x1b[2J"},
         "mcgrab: cannot run the command of -e '/\\x1b[2J': No such file or directory\n"},
        {{"-G", "10"}, "mcgrab: -G (--rotate-seconds) needs -f (--files)\n"},
        {{"-C", "1M"}, "mcgrab: -C (--rotate-size) needs -f (--files)\n"},
        {{"-d", "."}, "mcgrab: -d (--directory) needs -f (--files)\n"},
        {{"-e", "true"}, "mcgrab: -e (--exec) needs -f (--files)\n"},
        {{"-W", "5"}, "mcgrab: -W (--max-files) needs -f (--files)\n"},
        {{"--min-free", "1G"}, "mcgrab: --min-free needs -f (--files)\n"},
        {{"-f", "-W", "0"}, "mcgrab: invalid file count for -W: '0' (files, 1 to 1000000)\n"},
        {{"-f", "--max-files=1000001"},
         "mcgrab: invalid file count for -W: '1000001' (files, 1 to 1000000)\n"},
        {{"-f", "-W", "5k"}, "mcgrab: invalid file count for -W: '5k' (files, 1 to 1000000)\n"},
        {{"-f", "--min-free", "0"},
         "mcgrab: invalid free space for --min-free: '0' (bytes, or with K, M or G, 1 to "
         "4294967296G)\n"},
        {{"-f", "--min-free=1T"},
         "mcgrab: invalid free space for --min-free: '1T' (bytes, or with K, M or G, 1 to "
         "4294967296G)\n"},
        {{"-t", "-W", "3"},
         "mcgrab: -W (--max-files) is an option of the recorder, not of the send modes -t and "
         "-x\n"},
        {{"-f", "--align"}, "mcgrab: --align needs -G (--rotate-seconds) of 1 to 86400 seconds\n"},
        {{"-f", "-G", "86401", "--align"},
         "mcgrab: --align needs -G (--rotate-seconds) of 1 to 86400 seconds\n"},
        {{"-f", "-G", "60", "--align=1"}, "mcgrab: option --align takes no argument\n"},
        // -u strips RTP headers: header-mode frames have none.
        {{"-f", "-u", "-H"}, "mcgrab: -u (--strip-rtp) cannot be used with -H (--header)\n"},
        {{"--header", "--strip-rtp"},
         "mcgrab: -u (--strip-rtp) cannot be used with -H (--header)\n"},
        {{"-t", "-u"},
         "mcgrab: -u (--strip-rtp) is an option of the recorder, not of the send modes -t and "
         "-x\n"},
        {{"-f", "-d", "/nonexistent/rec"},
         "mcgrab: cannot record into directory '/nonexistent/rec': No such file or directory\n"},
        {{"-f", "--directory=/dev/null"},
         "mcgrab: cannot record into directory '/dev/null': Not a directory\n"},
        {{"-j", "/nonexistent/summary.jsonl"},
         "mcgrab: cannot open summary file '/nonexistent/summary.jsonl': No such file or "
         "directory\n"},
    };
    for (const auto &r : cases) {
        testproc::child c;
        start(c, r.args);
        // A command line that is accepted by mistake starts a real run, so the wait has a limit
        // and a failure here ends the whole test, not just this row.
        ASSERT_TRUE(c.wait(5000));
        SCOPED_TRACE(r.message);
        // Tells a normal exit from death by a signal, for which an exit status would mean nothing.
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 2);
        // Equality rather than a search, so that an extra warning or a second message also fails
        // the row.
        EXPECT_EQ(c.err(), r.message + kUsage);
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(dir_.files(), std::vector<std::string>{});  // no temporary file
    }
}

TEST_F(command_line_e2e, directory_that_cannot_be_written_is_refused_with_status_2)
{
    // Root ignores permission bits; a read-only mount does not.
    testproc::temp_dir dir;
    // The mount covers the directory made just above, which therefore has to exist first. Where
    // the mount is not possible the test is skipped, not failed.
    MOUNT_TMPFS_OR_SKIP(m, dir.path(), "size=64k,ro");
    testproc::child c;
    start(c, {"-f", "-d", dir.path()});
    ASSERT_TRUE(c.wait(5000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 2);
    // The cause is the system's text for EROFS, which shows that the refusal came from the
    // read-only mount and not from permission bits.
    EXPECT_EQ(c.err(), "mcgrab: cannot record into directory '" + dir.path() +
                           "': Read-only file system\n" + kUsage);
    // dir_ is the fixture's own directory, not the read-only one, and it must stay empty as well.
    EXPECT_EQ(dir_.files(), std::vector<std::string>{});
}

// -j names a FIFO without a reader: refused at once instead of an open that
// waits for a reader; -d not UTF-8 with -j: the summary could not name the
// files.  Nothing is created in either case.
TEST_F(command_line_e2e, summary_that_cannot_take_lines_is_refused_at_start)
{
    // Nobody opens this FIFO for reading during the test; a reader would remove the reason for the
    // refusal.
    const std::string fifo = dir_.path() + "/summary.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The byte 0xff never occurs in UTF-8. The directory is really created, so that its name is
    // the one thing left to refuse; otherwise the message would be that it does not exist.
    const std::string bad_dir = dir_.path() + "/rec\xff";
    ASSERT_EQ(mkdir(bad_dir.c_str(), 0755), 0);
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // The FIFO is tried both with and without -f, since -j is valid in either mode. In the last
    // row the summary itself could be opened and the directory name alone is at fault; the message
    // shows its bad byte as the text \xff.
    const refusal cases[] = {
        {{"-j", fifo}, "mcgrab: cannot open summary file '" + fifo + "': a FIFO with no reader\n"},
        {{"-f", "-w", "1", "-j", fifo},
         "mcgrab: cannot open summary file '" + fifo + "': a FIFO with no reader\n"},
        {{"-f", "-d", bad_dir, "-j", "summary.jsonl"},
         "mcgrab: the directory of -d is not UTF-8, which the summary of -j cannot name: '" +
             dir_.path() + "/rec\\xff'\n"},
    };
    for (const auto &r : cases) {
        // Set before the child starts, so that a time-out also names the row it belongs to.
        SCOPED_TRACE(r.message);
        testproc::child c;
        start(c, r.args);
        ASSERT_TRUE(c.wait(5000)) << "the recorder waits for a reader";
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 2);
        EXPECT_EQ(c.err(), r.message + kUsage);
        // The FIFO and the directory lie in dir_ themselves, so this holds only because files()
        // does not list them. A recording or summary created before the refusal would show up.
        EXPECT_EQ(dir_.files(), std::vector<std::string>{});
        EXPECT_EQ(testproc::read_file(dir_.path() + "/summary.jsonl"), "");
    }
}

// A receiver that cannot be bound or joined says which and why, after the
// library's own lines, and the run ends with status 1.
TEST_F(command_line_e2e, receiver_that_cannot_open_names_the_step_and_the_cause)
{
    // Below an MTU of 1280 bytes a link has no IPv6: its groups cannot be
    // joined, though a socket can be bound there.
    testns::veth_pair small("small0", "small1", true, 1000);
    // Without the low-MTU link the small1 rows would fail for another reason than the one they
    // test, so the test stops here.
    ASSERT_TRUE(small.ok());
    // Just the final line is given, because the library reports the failed open in lines of its
    // own before it.
    struct failure {
        std::vector<std::string> args;
        std::string last_line;
    };
    // The first four rows fail at bind and the last two at join. The last row gives two groups and
    // expects the first one to be named, as the run ends there.
    const failure cases[] = {
        // A link-local unicast address without an interface to scope it.
        {{"-g", "fe80::1"}, "mcgrab: cannot bind fe80::1: Invalid argument\n"},
        // A unicast address that is not one of this host's.
        {{"-g", "2001:db8::77", "-i", "veth1"},
         "mcgrab: cannot bind 2001:db8::77: Cannot assign requested address\n"},
        // A link-local group needs an interface too.
        {{"-g", "ff12::1"}, "mcgrab: cannot bind ff12::1: Invalid argument\n"},
        {{"-g", "ff12::1", "-s", "2001:db8::5"}, "mcgrab: cannot bind ff12::1: Invalid argument\n"},
        {{"-g", "ff18:5100::", "-i", "small1"},
         "mcgrab: cannot join ff18:5100::: Invalid argument\n"},
        {{"-g", "ff18:5100::7", "ff18:5100::8", "-i", "small1"},
         "mcgrab: cannot join ff18:5100::7: Invalid argument\n"},
    };
    for (const auto &f : cases) {
        SCOPED_TRACE(f.last_line);
        // Arguments common to all rows; the row's own are appended after them.
        std::vector<std::string> args = {"-b", "0", "-p", std::to_string(port_)};
        args.insert(args.end(), f.args.begin(), f.args.end());
        testproc::child c;
        start(c, args);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_TRUE(c.exited());
        // Status 1 marks a failure while opening; the refusals of the command line end with 2.
        EXPECT_EQ(c.exit_code(), 1);
        const std::string &err = c.err();
        // Guards the subtraction below: with a shorter output the unsigned difference would wrap
        // around and substr would throw instead of reporting a failed expectation.
        ASSERT_GE(err.size(), f.last_line.size()) << err;
        EXPECT_EQ(err.substr(err.size() - f.last_line.size()), f.last_line) << err;
        // After the library's report of the failed open.
        EXPECT_NE(err.find("socket error !\n"), std::string::npos) << err;
        // The library's line must start before the program's final line, which begins at this
        // offset.
        EXPECT_LT(err.find("socket error !\n"), err.size() - f.last_line.size()) << err;
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(dir_.files(), std::vector<std::string>{});
    }
}

// A further group that cannot be joined ends the run at once with the
// fatal report of mcgrab(1), DIAGNOSTICS, byte for byte, and abort(3).
TEST_F(command_line_e2e, further_group_that_cannot_be_joined_is_a_fatal_report)
{
    // The namespace's memory for socket options (net.core.optmem_max, of
    // this namespace alone) holds the membership of the first group only.
    const std::string optmem = "/proc/sys/net/core/optmem_max";
    // Kept to be written back after the run. If it cannot be read the test stops before it changes
    // anything.
    const std::string saved = testproc::read_file(optmem);
    ASSERT_FALSE(saved.empty());
    // Returns true only if the file opened and took the whole value in one write. A failed open
    // skips the write, and the descriptor is closed on both outcomes of the write.
    auto set_optmem = [&optmem](const std::string &value) {
        const int fd = open(optmem.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written =
            fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        if (fd >= 0) {
            close(fd);
        }
        return written;
    };
    // No core file of the abort.
    struct rlimit core_limit;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core_limit), 0);
    // Lowers the soft limit and keeps the hard one, because a process without privileges could not
    // raise the hard limit again. The child inherits the limit when it is started.
    const struct rlimit no_core = {0, core_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_TRUE(set_optmem("100"));
    testproc::child c;
    start(c, {"-b", "0", "-p", std::to_string(port_), "-i", "veth1", "-g", "ff18::51", "ff18::52"});
    // Kept in a variable instead of asserted at once: a failed ASSERT returns from the test and
    // would skip the two restoring calls below.
    const bool ended = c.wait(5000);
    EXPECT_TRUE(set_optmem(saved));
    EXPECT_EQ(setrlimit(RLIMIT_CORE, &core_limit), 0);
    // From here on the settings are restored, so an early return does no harm to later tests.
    ASSERT_TRUE(ended);
    // abort(3) ends the process by a signal, so the signal is checked here and not an exit status.
    EXPECT_EQ(c.term_signal(), SIGABRT);
    // The report names ff18::52, the second group, which shows that the first join still fitted
    // into the reduced memory. 12 is ENOMEM on Linux.
    EXPECT_EQ(c.err(), "mode:1 port:" + std::to_string(port_) +
                           " mcg:2 [ ff18::51 ff18::52 ]\n"
                           "mcg: [ff18::52]\n"
                           "setsockopt(MCAST_JOIN_GROUP): Cannot allocate memory\n"
                           "err:mcgrab:105: Cannot allocate memory (12): Cannot join multicast "
                           "group !\n");
    EXPECT_EQ(c.out(), "");
}

// Undoes the line wrapping of the help text, then looks up each entry of the program's own option
// table in it. An option added to the table is thereby checked without a change here.
TEST_F(command_line_e2e, help_lists_every_option_on_standard_output)
{
    testproc::child c;
    start(c, {"--help"});
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.err(), "");
    // Every line fits 80 columns; the help texts are wrapped with their
    // further lines indented to column 30.
    std::string unwrapped;
    // Joins wrapped lines: one with exactly 30 leading spaces continues the line before and is
    // appended with a single space, so "some" and an indented "text" become "some text". Any other
    // line starts a new one.
    std::istringstream lines(c.out());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        const std::string indent(30, ' ');
        if (line.size() > indent.size() && line.compare(0, indent.size(), indent) == 0 &&
            line[indent.size()] != ' ') {
            unwrapped += ' ';
            unwrapped.append(line, indent.size());
        } else {
            // The line break goes before a line, not after it, and the first line gets none. The
            // searches below rely on finding one in front of each option entry.
            unwrapped += (unwrapped.empty() ? "" : "\n") + line;
        }
    }
    size_t n = 0;
    const option_info *table = option_table(&n);
    for (size_t i = 0; i < n; i++) {
        // Four spaces stand where a short option would be, which keeps the long names in one
        // column.
        std::string name = std::string("    --") + table[i].long_name;
        // Keys below 0x100 are the short option's character; larger keys belong to options with a
        // long name only. "-G, " replaces the four spaces exactly, so the width stays the same.
        if (table[i].key < 0x100) {
            name.replace(0, 4, std::string("-") + static_cast<char>(table[i].key) + ", ");
        }
        if (table[i].arg_name != nullptr) {
            name += std::string(" ") + table[i].arg_name;
        }
        // One entry per option, its help text whole after its names.
        EXPECT_EQ(e2e::count_of(unwrapped, "\n  " + name + " "), 1u) << name;
        const size_t at = unwrapped.find("\n  " + name + " ");
        // For an entry on the last line find returns npos; the length computed from it is then
        // still very large, and substr stops at the end of the text.
        const size_t end = unwrapped.find('\n', at + 1);
        std::string entry = unwrapped.substr(at + 1, end - at - 1);
        // Skips the two leading spaces and the names, so that the search starts in the padding
        // before the help text.
        const size_t help = entry.find_first_not_of(' ', 2 + name.size());
        // Compares the whole rest of the entry, so a word lost or a space doubled by the wrapping
        // fails the test.
        EXPECT_EQ(entry.substr(help), table[i].help) << name;
        // The help text starts at column 30, or further right where the names are too long for
        // that.
        EXPECT_GE(help, 30u) << name;
    }
    // rfind with position 0 can match at the very start only, so this tests for a prefix.
    EXPECT_EQ(c.out().rfind("usage: mcgrab", 0), 0u);
}

TEST_F(command_line_e2e, version_and_usage)
{
    testproc::child v;
    start(v, {"--version"});
    ASSERT_TRUE(v.wait(5000));
    EXPECT_EQ(v.exit_code(), 0);
    // regex_match has to cover the whole output: the name, three numbers with dots and one line
    // break, and nothing else.
    EXPECT_TRUE(std::regex_match(v.out(), std::regex("mcgrab [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << v.out();
    EXPECT_EQ(v.err(), "");

    // -h keeps its usage line on standard error and its status.
    testproc::child h;
    // The valid group after -h shows that -h ends the run by itself, whatever else is given.
    start(h, {"-h", "-g", "ff18::1"});
    ASSERT_TRUE(h.wait(5000));
    // Unlike --help, which ends with 0, and unlike a refusal, which ends with 2.
    EXPECT_EQ(h.exit_code(), 255);
    EXPECT_EQ(h.err(), kUsage);
    EXPECT_EQ(h.out(), "");
}

TEST_F(command_line_e2e, closed_standard_descriptors_are_opened_on_dev_null)
{
    // A sender whose standard input is closed sends nothing and ends.
    testproc::child t;
    // The shell closes descriptor 0 and exec then replaces it by the program, passed as $0, with
    // the port as $1. A new descriptor gets the lowest free number, so unless 0 is filled first,
    // the sender's socket would become its standard input.
    ASSERT_TRUE(t.start({"/bin/sh", "-c", "exec \"$0\" -t -p \"$1\" -i veth0 <&-", MCGRAB_BINARY,
                         std::to_string(port_)},
                        {dir_.path(), "", true, ""}));
    ASSERT_TRUE(t.wait(5000)) << "the sender hangs on its own socket";
    // /dev/null reports end of file at the first read, so the sender ends normally.
    EXPECT_EQ(t.exit_code(), 0);
    EXPECT_EQ(t.err(), banner("ff18:5100:: ", 2));

    // A recorder whose standard output is closed records into /dev/null,
    // never into its own socket.
    testproc::child r;
    // Closes descriptor 1 in the same way. -w 1 lets the recorder end by itself once no more data
    // arrives.
    ASSERT_TRUE(r.start({"/bin/sh", "-c", "exec \"$0\" -b 0 -w 1 -p \"$1\" -i veth1 >&-",
                         MCGRAB_BINARY, std::to_string(port_)},
                        {dir_.path(), "", true, ""}));
    // Waiting for the join makes sure that the program has started up before its descriptor is
    // looked at, and that the packet sent below is not lost.
    ASSERT_TRUE(testns::wait_for_membership("ff18:5100::", "veth1"));
    // readlink adds no terminating null. The zeroed array and the length of one less than its size
    // supply it.
    char target[PATH_MAX] = {};
    // Because of exec the child's process number is that of the recorder itself, not of a shell
    // around it.
    const std::string link = "/proc/" + std::to_string(r.pid()) + "/fd/1";
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    testproc::sender s("ff18:5100::", port_);
    // Gives the recorder data to write to descriptor 1; it must then still end by its idle
    // time-out with status 0.
    ASSERT_TRUE(s.send(bytes(100, 1)));
    ASSERT_TRUE(r.wait(5000));
    EXPECT_EQ(r.exit_code(), 0);
}

}  // namespace
