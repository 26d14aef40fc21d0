// The C example mcast_receivers, run against real datagrams in the private
// namespace: what its two receivers print, and its exit statuses.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "process.h"
#include "wait_until.h"

namespace {

// Runs the example program as a child process and judges it by its output and exit status. The
// first test waits until the child is ready and has joined the group, sends it datagrams, then
// compares the lines of each receiver with what was sent. The second starts it with bad arguments
// and expects the usage text.
constexpr const char *kGroup = "ff18:5100::53";

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    // A line shorter than the prefix never matches, since compare clamps its range to the line's
    // end.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(receivers_example, prints_each_datagram_from_both_receivers)
{
    MCGRAB_ENTER_NETNS();
    testproc::child c;
    // The last two arguments are SECONDS and COUNT: the child can end after 3 datagrams instead of
    // running for 20 seconds.
    ASSERT_TRUE(c.start({MCAST_RECEIVERS_EXAMPLE, kGroup, "34001", "veth1", "20", "3"}, {}));
    for (int i = 0; i < 500 && c.out().find("ready\n") == std::string::npos; i++) {
        c.drain(10);
    }
    ASSERT_EQ(c.out(), "ready\n") << c.err();
    ASSERT_TRUE(testns::wait_for_membership(kGroup, "veth1"));

    testproc::sender tx(kGroup, 34001);
    // veth0's link-local address may still be tentative for a moment on a
    // busy machine: sending fails with EADDRNOTAVAIL until it is not.
    testproc::wait_until([&] { return tx.send(""); }, 5000, 10);
    std::string binary(1316, '\0');
    for (size_t i = 0; i < binary.size(); i++) {
        // Gives 'A' to '|' (65 to 124), all printable, so only the two bytes set below need
        // replacing.
        binary[i] = static_cast<char>('A' + i % 60);
    }
    binary[1] = '\n';
    binary[2] = '\x7f';
    ASSERT_TRUE(tx.send("hello"));
    ASSERT_TRUE(tx.send(""));
    ASSERT_TRUE(tx.send(binary));
    ASSERT_TRUE(tx.send("bye"));
    ASSERT_TRUE(c.wait(15000));
    ASSERT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.err(), "");

    // 64 characters are shown: 'A', a dot each for the newline and 0x7f, then bytes 3 to 63.
    std::string shown = "A.." + binary.substr(3, 61);
    for (const char *who : {"callback", "buffer"}) {
        std::string p = std::string(who) + ": ";
        std::vector<std::string> expect = {p + "5 bytes: hello", p + "1316 bytes: " + shown + "...",
                                           p + "3 bytes: bye"};
        std::vector<std::string> got;
        for (const auto &l : lines_starting(c.out(), p)) {
            // The closing summary also starts with "callback: " and must not count as a datagram
            // line.
            if (l.find("datagrams") == std::string::npos) {
                got.push_back(l);
            }
        }
        EXPECT_EQ(got, expect) << c.out();
    }
    EXPECT_EQ(lines_starting(c.out(), "callback: 3 datagrams"),
              std::vector<std::string>{"callback: 3 datagrams, buffer: 3 datagrams"});
    EXPECT_EQ(c.out().substr(0, 6), "ready\n");
}

TEST(receivers_example, wrong_command_line_prints_usage)
{
    MCGRAB_ENTER_NETNS();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {kGroup, "34002", "veth1"},
        {"not-a-group", "34002", "veth1", "1"},
        {kGroup, "port", "veth1", "1"},
        {kGroup, "34002", "veth1", "1", "0"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {MCAST_RECEIVERS_EXAMPLE};
        argv.insert(argv.end(), args.begin(), args.end());
        testproc::child c;
        ASSERT_TRUE(c.start(argv, {}));
        ASSERT_TRUE(c.wait(5000));
        EXPECT_EQ(c.exit_code(), 2) << args.size();
        EXPECT_EQ(c.err(), "usage: mcast_receivers GROUP PORT INTERFACE SECONDS [COUNT]\n");
        // No "ready" either: the arguments are refused before the receivers report in.
        EXPECT_EQ(c.out(), "");
    }
}

}  // namespace
