// The command line end to end: refusals before anything is opened, --help
// and --version, and the standard descriptors a caller left closed.
#include <limits.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "option_table.h"
#include "tmpfs.h"

namespace {

const std::string kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
    "<seconds timeout> -H\n";

class command_line_e2e : public mcgrab_e2e {};

TEST_F(command_line_e2e, refusals_end_with_status_2_before_anything_opens)
{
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
        {{"-f", "-g", "ff18::1", "nonsense"}, "mcgrab: not an IPv6 group address: 'nonsense'\n"},
        {{"-f", "-g", "ff18::\x1b[2J"}, "mcgrab: not an IPv6 group address: 'ff18::\\x1b[2J'\n"},
        {{"-f", "-s", "ff3e::1"}, "mcgrab: not an IPv6 unicast source address for -s: 'ff3e::1'\n"},
        {{"-f", "-s", "fd00::3", "--source", "fd00::3"}, "mcgrab: source given twice: 'fd00::3'\n"},
        {{"-f",      "-s", "fd00::1", "-s", "fd00::2", "-s", "fd00::3", "-s",
          "fd00::4", "-s", "fd00::5", "-s", "fd00::6", "-s", "fd00::7", "-s",
          "fd00::8", "-s", "fd00::9", "-s", "fd00::a", "-s", "fd00::b"},
         "mcgrab: too many sources for -s (at most 10)\n"},
        {{"-f", "-s", "fd00::3", "-g", "fd00::9"},
         "mcgrab: not a multicast group address: 'fd00::9'\n"},
        {{"-f", "-G", "0"}, "mcgrab: invalid file time for -G: '0' (seconds, 1 to 2147483)\n"},
        {{"-f", "-G", "2147484"},
         "mcgrab: invalid file time for -G: '2147484' (seconds, 1 to 2147483)\n"},
        {{"-f", "--rotate-seconds=1m"},
         "mcgrab: invalid file time for -G: '1m' (seconds, 1 to 2147483)\n"},
        {{"-f", "-C", "0"},
         "mcgrab: invalid file size for -C: '0' (bytes, at least 1, suffix K, M or G)\n"},
        {{"-f", "--rotate-size", "1T"},
         "mcgrab: invalid file size for -C: '1T' (bytes, at least 1, suffix K, M or G)\n"},
        {{"-G", "10"}, "mcgrab: -G (--rotate-seconds) needs -f (--files)\n"},
        {{"-C", "1M"}, "mcgrab: -C (--rotate-size) needs -f (--files)\n"},
        {{"-d", "."}, "mcgrab: -d (--directory) needs -f (--files)\n"},
        {{"-e", "true"}, "mcgrab: -e (--exec) needs -f (--files)\n"},
        {{"-f", "--align"}, "mcgrab: --align needs -G (--rotate-seconds) of 1 to 86400 seconds\n"},
        {{"-f", "-G", "86401", "--align"},
         "mcgrab: --align needs -G (--rotate-seconds) of 1 to 86400 seconds\n"},
        {{"-f", "-G", "60", "--align=1"}, "mcgrab: option --align takes no argument\n"},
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
        ASSERT_TRUE(c.wait(5000));
        SCOPED_TRACE(r.message);
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 2);
        EXPECT_EQ(c.err(), r.message + kUsage);
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(dir_.files(), std::vector<std::string>{});  // no temporary file
    }
}

TEST_F(command_line_e2e, directory_that_cannot_be_written_is_refused_with_status_2)
{
    // Root ignores permission bits; a read-only mount does not.
    testproc::temp_dir dir;
    MOUNT_TMPFS_OR_SKIP(m, dir.path(), "size=64k,ro");
    testproc::child c;
    start(c, {"-f", "-d", dir.path()});
    ASSERT_TRUE(c.wait(5000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 2);
    EXPECT_EQ(c.err(), "mcgrab: cannot record into directory '" + dir.path() +
                           "': Read-only file system\n" + kUsage);
    EXPECT_EQ(dir_.files(), std::vector<std::string>{});
}

TEST_F(command_line_e2e, help_lists_every_option_on_standard_output)
{
    testproc::child c;
    start(c, {"--help"});
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.err(), "");
    size_t n = 0;
    const option_info *table = option_table(&n);
    for (size_t i = 0; i < n; i++) {
        std::string name = std::string("--") + table[i].long_name;
        if (table[i].key < 0x100) {
            name = std::string("-") + static_cast<char>(table[i].key) + ", " + name;
        }
        // One line per option, with its help text.
        EXPECT_EQ(e2e::count_of(c.out(), "  " + name), 1u) << name;
        EXPECT_NE(c.out().find(table[i].help), std::string::npos) << name;
    }
    EXPECT_EQ(c.out().rfind("usage: mcgrab", 0), 0u);
}

TEST_F(command_line_e2e, version_and_usage)
{
    testproc::child v;
    start(v, {"--version"});
    ASSERT_TRUE(v.wait(5000));
    EXPECT_EQ(v.exit_code(), 0);
    EXPECT_TRUE(std::regex_match(v.out(), std::regex("mcgrab [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << v.out();
    EXPECT_EQ(v.err(), "");

    // -h keeps its usage line on standard error and its status.
    testproc::child h;
    start(h, {"-h", "-g", "ff18::1"});
    ASSERT_TRUE(h.wait(5000));
    EXPECT_EQ(h.exit_code(), 255);
    EXPECT_EQ(h.err(), kUsage);
    EXPECT_EQ(h.out(), "");
}

TEST_F(command_line_e2e, closed_standard_descriptors_are_opened_on_dev_null)
{
    // A sender whose standard input is closed sends nothing and ends.
    testproc::child t;
    ASSERT_TRUE(t.start({"/bin/sh", "-c", "exec \"$0\" -t -p \"$1\" -i veth0 <&-", MCGRAB_BINARY,
                         std::to_string(port_)},
                        {dir_.path(), "", true, ""}));
    ASSERT_TRUE(t.wait(5000)) << "the sender hangs on its own socket";
    EXPECT_EQ(t.exit_code(), 0);
    EXPECT_EQ(t.err(), banner("ff18:5100:: ", 2));

    // A recorder whose standard output is closed records into /dev/null,
    // never into its own socket.
    testproc::child r;
    ASSERT_TRUE(r.start({"/bin/sh", "-c", "exec \"$0\" -b 0 -w 1 -p \"$1\" -i veth1 >&-",
                         MCGRAB_BINARY, std::to_string(port_)},
                        {dir_.path(), "", true, ""}));
    ASSERT_TRUE(testns::wait_for_membership("ff18:5100::", "veth1"));
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(r.pid()) + "/fd/1";
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    testproc::sender s("ff18:5100::", port_);
    ASSERT_TRUE(s.send(bytes(100, 1)));
    ASSERT_TRUE(r.wait(5000));
    EXPECT_EQ(r.exit_code(), 0);
}

}  // namespace
