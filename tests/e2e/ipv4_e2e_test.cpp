// IPv4 groups and sources end to end: the real binary in the namespace of
// ipv4_netns.h records IPv4 groups, alone and beside IPv6 ones, from chosen
// sources, and sends to an IPv4 group; exact bytes, messages, exit statuses,
// the kernel's memberships and source filters, the TTL on the wire.  Also
// the same over IPv4 with socat and multicat, where they are installed.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datagrams.h"
#include "e2e.h"
#include "ipv4_netns.h"
#include "json_lines.h"
#include "mcast.h"

namespace {

using testproc::sleep_ms;

constexpr const char *kSource4 = "169.254.1.1";  // veth0's own address: the chosen source
constexpr const char *kOther4 = "169.254.1.4";   // a second address of veth0, never chosen
constexpr const char *kSource6 = "fd00::3";
constexpr const char *kOther6 = "fd00::5";

// An IPv4 address as /proc/net/igmp and /proc/net/mcfilter show it: the
// four bytes in the machine's order, as one hexadecimal number.
std::string hex4(const char *text)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        return "";
    }
    char h[9];
    std::snprintf(h, sizeof h, "%08X", a.s_addr);
    return h;
}

// The interfaces on which some socket joined the IPv4 group, from
// /proc/net/igmp: a line per interface, then a line per group it joined.
std::vector<std::string> joined4_on(const char *group)
{
    std::ifstream in("/proc/net/igmp");
    std::vector<std::string> names;
    std::string line, device;
    const std::string want = hex4(group);
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        if (line[0] != '\t' && line[0] != ' ') {
            f >> device;  // "<index>\t<device> : ..."
        } else if (first == want) {
            names.push_back(device);
        }
    }
    return names;
}

bool wait_for_membership4(const char *group, const char *ifname)
{
    return testproc::wait_until(
        [&] {
            const auto names = joined4_on(group);
            return std::find(names.begin(), names.end(), ifname) != names.end();
        },
        5000);
}

// The include-mode sources of the IPv4 group, "<device> <source hex>" a line
// each, sorted, from /proc/net/mcfilter, whose addresses are "0x" and eight
// lower-case digits in the address's own byte order.
std::string source_filters4(const char *group)
{
    std::ifstream in("/proc/net/mcfilter");
    std::string line;
    std::vector<std::string> lines;
    std::getline(in, line);  // heading
    char want[11] = "";
    struct in_addr g;
    if (inet_pton(AF_INET, group, &g) == 1) {
        std::snprintf(want, sizeof want, "0x%08x", ntohl(g.s_addr));
    }
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string index, device, mca, src, inc, exc;
        f >> index >> device >> mca >> src >> inc >> exc;
        if (mca == want && inc == "1") {
            lines.push_back(device + " " + src + "\n");
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto &l : lines) {
        all += l;
    }
    return all;
}

// A socket of the test that joins group (either family) on veth1 and the
// port, so that the group's datagrams come to the host: a receiver that
// did not join it must leave them out.
int join_on_port(const char *group, int port)
{
    struct in_addr v4;
    const bool ipv4 = inet_pton(AF_INET, group, &v4) == 1;
    int fd = socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok;
    if (ipv4) {
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        struct ip_mreqn mreq = {};
        mreq.imr_multiaddr = v4;
        mreq.imr_ifindex = static_cast<int>(if_nametoindex("veth1"));
        ok = bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 &&
             setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    } else {
        struct sockaddr_in6 any = {};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(static_cast<uint16_t>(port));
        struct ipv6_mreq mreq = {};
        inet_pton(AF_INET6, group, &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = if_nametoindex("veth1");
        int v6only = 1;
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0 &&
             bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends d to the unicast address:port (either family) from a socket of its
// own.
bool send_unicast(const char *address, int port, const std::string &d)
{
    struct sockaddr_storage to = {};
    socklen_t len = 0;
    auto *in = reinterpret_cast<struct sockaddr_in *>(&to);
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&to);
    if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in;
    } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in6;
    } else {
        return false;
    }
    const int s = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = s >= 0 && sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to),
                                     len) == static_cast<ssize_t>(d.size());
    if (s >= 0) {
        close(s);
    }
    return ok;
}

// Sends d to group (either family) out of veth0 from source.
bool send_to_group(const char *group, int port, const char *source, const std::string &d)
{
    struct in_addr v4;
    if (inet_pton(AF_INET, group, &v4) == 1) {
        testns::sender4 tx(group, port, testns::kSendIf, source);
        return tx.ok() && tx.send(d);
    }
    testproc::sender tx(group, port, testns::kSendIf, source);
    return tx.ok() && tx.send(d);
}

bool is_ipv4(const std::string &text)
{
    struct in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

class ipv4_e2e : public mcgrab_e2e {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS_IPV4();
        mcgrab_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(testns::add_ipv4_address(testns::kSendIf, kOther4));
        for (const char *a : {kSource6, kOther6}) {
            ASSERT_TRUE(testns::add_address(testns::kSendIf, a)) << a;
        }
    }

    // Waits until every group of the list (either family) is joined on veth1.
    static void wait_for_joins(const std::vector<std::string> &groups)
    {
        for (const auto &g : groups) {
            if (is_ipv4(g)) {
                ASSERT_TRUE(wait_for_membership4(g.c_str(), "veth1")) << g;
            } else {
                ASSERT_TRUE(testns::wait_for_membership(g.c_str(), "veth1")) << g;
            }
        }
    }

    // mcgrab -g groups -p PORT -i veth1 more.
    std::vector<std::string> recorder_args(const std::vector<std::string> &groups,
                                           const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {"-g"};
        args.insert(args.end(), groups.begin(), groups.end());
        args.insert(args.end(), {"-p", std::to_string(port_), "-i", "veth1"});
        args.insert(args.end(), more.begin(), more.end());
        return with_buffer(args);
    }

    // Reads the recorder's standard output until it holds size bytes (or
    // 5 s pass), then stops it.
    static void stop_after(testproc::child &c, size_t size)
    {
        const int64_t deadline = e2e::now_ms() + 5000;
        while (c.out().size() < size && e2e::now_ms() < deadline) {
            c.drain(20);
        }
        ASSERT_NO_FATAL_FAILURE(stop(c));
    }

    // A receiver of the library on the IPv4 group and veth1 that is told the
    // TTL of every datagram.
    udp_context *open_ttl_receiver(const char *group)
    {
        udp_context *rx = client_udp_open_str(group, port_, "veth1");
        const int on = 1;
        if (rx != nullptr && setsockopt(rx->sock, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
            udp_close(rx);
            return nullptr;
        }
        return rx;
    }

    struct received {
        std::string data;
        int ttl;
    };

    // The datagrams that reach rx within timeout_ms of each other, at most
    // max, with their TTLs.
    static std::vector<received> receive(udp_context *rx, size_t max, int timeout_ms)
    {
        std::vector<received> got;
        received r{"", -1};
        while (got.size() < max &&
               testrx::receive_with_control(rx->sock, timeout_ms, &r.data, [&](const cmsghdr *c) {
                   if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                       std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
                   }
               })) {
            got.push_back(r);
            r = received{"", -1};
        }
        return got;
    }

    // Runs mcgrab as a sender with args and input on standard input, to
    // its end.
    void run_sender(testproc::child &c, const std::vector<std::string> &args,
                    const std::string &input)
    {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-i", "veth0"};
        full.insert(full.end(), args.begin(), args.end());
        testproc::child::options opt;
        opt.stdin_data = input;
        opt.stdin_devnull = false;
        ASSERT_NO_FATAL_FAILURE(start(c, full, opt));
        ASSERT_TRUE(c.wait(10000)) << "sender did not end";
    }
};

// One IPv4 group, given as a dotted quad or in its v4-mapped form: the
// datagrams whole in a file (one needs IPv4 fragments), the group in its
// canonical text in the banner and the summary's "groups".
TEST_F(ipv4_e2e, records_an_ipv4_group_exactly_and_names_it_canonically)
{
    struct group_case {
        const char *text;
        const char *group;  // canonical
    };
    const group_case cases[] = {
        {"239.255.1.1", "239.255.1.1"},
        {"::FFFF:239.255.1.2", "239.255.1.2"},
    };
    for (const group_case &g : cases) {
        SCOPED_TRACE(g.text);
        port_++;
        const std::string summary = dir_.path() + "/summary" + std::to_string(port_) + ".jsonl";
        testproc::child c;
        start(c, recorder_args({g.text}, {"-f", "-w", "1", "-j", summary}));
        ASSERT_NO_FATAL_FAILURE(wait_for_joins({g.group}));
        testns::sender4 tx(g.group, port_);
        ASSERT_TRUE(tx.ok());
        std::string expect;
        for (size_t n : {1u, 1316u, 1472u, 9000u, 188u}) {
            const std::string d = bytes(n, static_cast<int>(n));
            ASSERT_TRUE(tx.send(d));
            expect += d;
        }
        std::string raw;
        ASSERT_NO_FATAL_FAILURE(expect_one_recording(c, expect, &raw));
        EXPECT_EQ(c.err(), banner(std::string(g.group) + " ") + "[veth1] New log file: " + raw +
                               " (5 packets)\n");
        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["groups"], nlohmann::json::array({g.group}));
        EXPECT_EQ(lines[0]["datagrams"], 5);
        EXPECT_TRUE(joined4_on(g.group).empty()) << "the membership outlived the recorder";
        ASSERT_EQ(unlink((dir_.path() + "/" + raw).c_str()), 0);
        ASSERT_EQ(unlink(summary.c_str()), 0);
    }
}

// Several groups of one family or of both: every datagram to one of them is
// recorded, in order; nothing else that comes to the port is: another
// group of either family that another socket of the host joined on the
// port, unicast datagrams of either family to the port.
TEST_F(ipv4_e2e, records_the_groups_of_either_family_and_nothing_else)
{
    struct list_case {
        std::vector<std::string> texts;   // as given
        std::vector<std::string> groups;  // canonical
    };
    const list_case cases[] = {
        {{"239.255.1.3", "239.255.1.4"}, {"239.255.1.3", "239.255.1.4"}},
        {{"FF18:5100:0::7", "239.255.1.6"}, {"ff18:5100::7", "239.255.1.6"}},
        {{"239.255.1.7", "ff18::8", "239.255.1.9"}, {"239.255.1.7", "ff18::8", "239.255.1.9"}},
        // IPv6 groups alone: the IPv4 traffic to the port is left out too.
        {{"ff18::9", "ff18::a"}, {"ff18::9", "ff18::a"}},
    };
    for (const list_case &l : cases) {
        SCOPED_TRACE(l.texts[0] + " " + l.texts[1]);
        port_++;
        const int other4 = join_on_port("239.255.1.99", port_);
        const int other6 = join_on_port("ff18::99", port_);
        ASSERT_GE(other4, 0);
        ASSERT_GE(other6, 0);
        testproc::child c;
        start(c, recorder_args(l.texts, {}));
        ASSERT_NO_FATAL_FAILURE(wait_for_joins(l.groups));
        std::string expect;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(send_to_group("239.255.1.99", port_, kSource4, bytes(500, 20 + i)));
            ASSERT_TRUE(send_to_group("ff18::99", port_, kSource6, bytes(510, 20 + i)));
            ASSERT_TRUE(send_unicast(testns::kRecvAddr4, port_, bytes(600, 30 + i)));
            ASSERT_TRUE(send_unicast("127.0.0.1", port_, bytes(610, 30 + i)));
            ASSERT_TRUE(send_unicast("::1", port_, bytes(620, 30 + i)));
            for (size_t g = 0; g < l.groups.size(); g++) {
                const std::string d = bytes(300 + g, i * 10 + static_cast<int>(g));
                const char *source = is_ipv4(l.groups[g]) ? kSource4 : kSource6;
                ASSERT_TRUE(send_to_group(l.groups[g].c_str(), port_, source, d));
                expect += d;
            }
            sleep_ms(10);  // paced
        }
        ASSERT_NO_FATAL_FAILURE(stop_after(c, expect.size()));
        close(other4);
        close(other6);
        EXPECT_EQ(c.out(), expect);
        std::string shown, lines;
        for (size_t g = 0; g < l.groups.size(); g++) {
            shown += l.groups[g] + " ";
            if (g > 0) {
                lines += "mcg: [" + l.texts[g] + "]\n";  // the text as given
            }
        }
        EXPECT_EQ(c.err(), banner(shown, 1, static_cast<int>(l.groups.size())) + lines);
    }
}

// -s with IPv4 sources: each IPv4 group is joined in include mode for the
// IPv4 sources (IGMPv3), each IPv6 group for the IPv6 ones; what another
// source sends to a group never reaches the output.
TEST_F(ipv4_e2e, records_the_chosen_ipv4_source_and_filters_another)
{
    struct ssm_case {
        std::vector<std::string> groups;
        std::vector<std::string> sources;
    };
    const ssm_case cases[] = {
        {{"239.255.2.1"}, {kSource4}},
        {{"239.255.2.2", "239.255.2.3"}, {kSource4}},
        {{"239.255.2.4", "ff3e::4"}, {kSource4, kSource6}},
    };
    for (const ssm_case &k : cases) {
        SCOPED_TRACE(k.groups[0] + " " + std::to_string(k.groups.size()));
        port_++;
        std::vector<std::string> more;
        std::string shown_sources;
        for (const auto &s : k.sources) {
            more.insert(more.end(), {"-s", s});
            shown_sources += s + " ";
        }
        testproc::child c;
        start(c, recorder_args(k.groups, more));
        ASSERT_NO_FATAL_FAILURE(wait_for_joins(k.groups));
        for (const auto &g : k.groups) {
            if (is_ipv4(g)) {
                const std::string expect = "veth1 0xa9fe0101\n";  // kSource4
                ASSERT_TRUE(testproc::wait_until(
                    [&] { return source_filters4(g.c_str()) == expect; }, 5000))
                    << g << ": " << testproc::read_file("/proc/net/mcfilter");
            }
        }
        std::string expect;
        for (int i = 0; i < 3; i++) {
            for (size_t g = 0; g < k.groups.size(); g++) {
                const bool v4 = is_ipv4(k.groups[g]);
                const char *group = k.groups[g].c_str();
                const std::string d = bytes(200 + g, i * 10 + static_cast<int>(g));
                ASSERT_TRUE(send_to_group(group, port_, v4 ? kOther4 : kOther6, bytes(300, i)));
                ASSERT_TRUE(send_unicast(v4 ? testns::kRecvAddr4 : "::1", port_, bytes(310, i)));
                ASSERT_TRUE(send_to_group(group, port_, v4 ? kSource4 : kSource6, d));
                expect += d;
            }
            sleep_ms(10);  // paced
        }
        ASSERT_NO_FATAL_FAILURE(stop_after(c, expect.size()));
        EXPECT_EQ(c.out(), expect);
        std::string shown, lines;
        for (size_t g = 0; g < k.groups.size(); g++) {
            shown += k.groups[g] + " ";
            if (g > 0) {
                lines += "mcg: [" + k.groups[g] + "]\n";
            }
        }
        std::string first = banner(shown, 1, static_cast<int>(k.groups.size()));
        first.pop_back();
        EXPECT_EQ(c.err(), first + " sources:" + std::to_string(k.sources.size()) + " [ " +
                               shown_sources + "]\n" + lines);
        for (const auto &g : k.groups) {
            if (is_ipv4(g)) {
                EXPECT_EQ(source_filters4(g.c_str()), "") << "the filter outlived the recorder";
            }
        }
    }
}

// Where the namespace makes IPv6 sockets IPv6-only, a list that needs one
// socket for both families cannot be received: status 1 and the message,
// before anything is recorded.
TEST_F(ipv4_e2e, both_families_on_an_ipv6_only_system_end_with_status_1)
{
    const std::string sysctl = "/proc/sys/net/ipv6/bindv6only";
    ASSERT_TRUE(testns::write_sysctl(sysctl, "1"));
    struct list_case {
        std::vector<std::string> groups;
        std::vector<std::string> more;
        std::string banner_tail;
    };
    const list_case cases[] = {
        {{"ff18::b", "239.255.5.1"}, {}, "\n"},
        {{"239.255.5.2", "239.255.5.3"},
         {"-s", kSource4},
         std::string(" sources:1 [ ") + kSource4 + " ]\n"},
    };
    for (const list_case &l : cases) {
        SCOPED_TRACE(l.groups[0]);
        port_++;
        testproc::child c;
        start(c, recorder_args(l.groups, l.more));
        const bool ended = c.wait(5000);
        EXPECT_TRUE(ended);
        if (!ended) {
            continue;
        }
        EXPECT_EQ(c.exit_code(), 1);
        std::string first = banner(l.groups[0] + " " + l.groups[1] + " ", 1, 2);
        first.pop_back();
        EXPECT_EQ(c.err(), first + l.banner_tail +
                               "mcgrab: cannot receive IPv4 groups on the IPv6 socket: Address "
                               "family not supported by protocol\n");
        EXPECT_EQ(c.out(), "");
    }
    EXPECT_TRUE(testns::write_sysctl(sysctl, "0"));
}

// The senders to an IPv4 group: the TTL is 16, or the one of -T; -t sends
// standard input exactly, in 1316-byte datagrams.
TEST_F(ipv4_e2e, senders_send_to_an_ipv4_group_with_the_ttl_of_minus_T)
{
    const char *group = "239.255.3.1";
    struct ttl_case {
        std::vector<std::string> args;
        int ttl;
        int mode;
        size_t datagrams;
        bool input_as_is;  // the datagrams are standard input, as it is
    };
    const ttl_case cases[] = {
        {{"-t"}, 16, 2, 3, true},
        {{"-t", "-T", "1"}, 1, 2, 3, true},
        {{"-t", "--hop-limit=255"}, 255, 2, 3, true},
        {{"-x", "-T", "7", "-c", "3"}, 7, 3, 3, false},
        {{"-t", "-H", "-R", "1M", "-T", "2"}, 2, 2, 2, false},  // 1408-byte payloads
    };
    const std::string input = bytes(2 * 1316 + 100, 5);
    for (const ttl_case &t : cases) {
        SCOPED_TRACE(t.ttl);
        port_++;
        udp_context *rx = open_ttl_receiver(group);
        ASSERT_NE(rx, nullptr);
        testproc::child tx;
        std::vector<std::string> args = {"-g", group};
        args.insert(args.end(), t.args.begin(), t.args.end());
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, args, input));
        const std::vector<received> got = receive(rx, 10, 300);
        udp_close(rx);
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(group) + " ", t.mode));
        ASSERT_EQ(got.size(), t.datagrams);
        std::string all;
        for (const received &r : got) {
            EXPECT_EQ(r.ttl, t.ttl);
            all += r.data;
        }
        if (t.input_as_is) {
            EXPECT_EQ(all, input);
        }
    }
}

// ---- The same over IPv4 with socat and multicat ---------------------------

// The path of program in PATH, or "" when it is not installed.
std::string installed(const char *program)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string p = dir + "/" + program;
        if (access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

// socat sends to an IPv4 group; mcgrab records the exact bytes.
TEST_F(ipv4_e2e, records_what_socat_sends_to_an_ipv4_group)
{
    const std::string socat = installed("socat");
    if (socat.empty()) {
        GTEST_SKIP() << "socat is not installed";
    }
    const char *group = "239.255.4.1";
    testproc::child c;
    start(c, recorder_args({group}, {}));
    ASSERT_NO_FATAL_FAILURE(wait_for_joins({group}));
    std::string expect;
    for (int i = 0; i < 3; i++) {
        const std::string d = bytes(1000 + i, i);
        const std::string path = dir_.path() + "/in" + std::to_string(i);
        {
            std::ofstream(path, std::ios::binary) << d;
        }
        testproc::child s;
        testproc::child::options opt;
        opt.cwd = dir_.path();
        ASSERT_TRUE(s.start({socat, "-u", "OPEN:" + path,
                             std::string("UDP4-DATAGRAM:") + group + ":" + std::to_string(port_) +
                                 ",bind=" + kSource4 + ",ip-multicast-if=" + kSource4 +
                                 ",ip-multicast-ttl=1"},
                            opt));
        ASSERT_TRUE(s.wait(5000));
        ASSERT_EQ(s.exit_code(), 0) << s.err();
        expect += d;
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(stop_after(c, expect.size()));
    EXPECT_EQ(c.out(), expect);
    EXPECT_EQ(c.err(), banner(std::string(group) + " "));
}

// mcgrab -t sends to an IPv4 group; socat and multicat receive the exact
// bytes.
TEST_F(ipv4_e2e, socat_and_multicat_receive_what_mcgrab_sends_to_an_ipv4_group)
{
    struct peer {
        const char *name;
        std::vector<std::string> (*args)(const std::string &program, const char *group, int port,
                                         const std::string &out);
    };
    const peer peers[] = {
        {"socat",
         [](const std::string &program, const char *group, int port, const std::string &out) {
             return std::vector<std::string>{program, "-u",
                                             "UDP4-RECV:" + std::to_string(port) +
                                                 ",reuseaddr,ip-add-membership=" + group + ":veth1",
                                             "OPEN:" + out + ",creat,trunc"};
         }},
        {"multicat",
         [](const std::string &program, const char *group, int port, const std::string &out) {
             return std::vector<std::string>{program, "-u", "-U",
                                             std::string("@") + group + ":" + std::to_string(port) +
                                                 "/ifaddr=" + testns::kRecvAddr4,
                                             out};
         }},
    };
    const char *group = "239.255.4.2";
    const std::string input = bytes(7 * 1316, 9);  // whole 1316-byte blocks, as multicat takes them
    int ran = 0;
    for (const peer &p : peers) {
        SCOPED_TRACE(p.name);
        const std::string program = installed(p.name);
        if (program.empty()) {
            std::printf("%s is not installed: its case is left out\n", p.name);
            continue;
        }
        port_++;
        const std::string out = dir_.path() + "/" + p.name + ".out";
        testproc::child rx;
        testproc::child::options opt;
        opt.cwd = dir_.path();
        ASSERT_TRUE(rx.start(p.args(program, group, port_, out), opt));
        if (!wait_for_membership4(group, "veth1")) {
            rx.drain(100);
            FAIL() << rx.err() << testproc::read_file("/proc/net/igmp");
        }
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t", "-g", group, "-R", "10M"}, input));
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_TRUE(testproc::wait_until(
            [&] { return testproc::read_file(out).size() >= input.size(); }, 5000));
        rx.signal(SIGTERM);
        EXPECT_TRUE(rx.wait(5000));
        EXPECT_EQ(testproc::read_file(out), input);
        ran++;
    }
    if (ran == 0) {
        GTEST_SKIP() << "neither socat nor multicat is installed";
    }
}

}  // namespace
