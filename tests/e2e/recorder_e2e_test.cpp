// The recorder end to end: real datagrams in the private namespace, the
// real binary, exact bytes, messages and exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "e2e.h"
#include "stalled_pipe.h"
#include "json_lines.h"

namespace {

using e2e::now_ms;
using testproc::sleep_ms;

using testproc::stalled_pipe;

// Sends len bytes to address:port from a socket of its own; a link-local
// address is reached through veth0.
bool send_unicast(const char *address, int port, const std::string &d)
{
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 to;
    std::memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = s >= 0 && inet_pton(AF_INET6, address, &to.sin6_addr) == 1;
    if (ok && IN6_IS_ADDR_LINKLOCAL(&to.sin6_addr)) {
        to.sin6_scope_id = if_nametoindex("veth0");
    }
    ok = ok && sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(d.size());
    if (s >= 0) {
        close(s);
    }
    return ok;
}

// The link-local address of ifname, as text.
std::string link_local_of(const char *ifname)
{
    std::string found;
    FILE *f = fopen("/proc/net/if_inet6", "r");
    char hex[33], name[32];
    unsigned idx, plen, scope, flags;
    while (f != nullptr &&
           fscanf(f, "%32s %x %x %x %x %31s", hex, &idx, &plen, &scope, &flags, name) == 6) {
        if (std::strcmp(name, ifname) != 0 || scope != 0x20) {
            continue;
        }
        struct in6_addr a;
        for (int i = 0; i < 16; i++) {
            unsigned byte = 0;
            sscanf(hex + 2 * i, "%2x", &byte);
            a.s6_addr[i] = static_cast<unsigned char>(byte);
        }
        char text[INET6_ADDRSTRLEN];
        found = inet_ntop(AF_INET6, &a, text, sizeof text);
        break;
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

// Another socket of the host: bound to the wildcard address on port (shared
// with the recorder) and a member of group on ifname.  Returns the socket, or
// -1 when any step fails.
int join_on_port(const char *group, const char *ifname, int port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    struct ipv6_mreq mreq = {};
    inet_pton(AF_INET6, group, &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = if_nametoindex(ifname);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class recorder_e2e : public mcgrab_e2e {
protected:
    // Sends count datagrams of size bytes, bytes(size, first), bytes(size,
    // first + 1) and on, and appends each to sent; after the datagram i
    // (from 0), calls after(i) where given.  False when one could not be
    // sent.
    static bool send_numbered(testproc::sender &tx, int count, size_t size, int first,
                              std::string &sent, const std::function<void(int)> &after = {})
    {
        for (int i = 0; i < count; i++) {
            std::string d = bytes(size, first + i);
            if (!tx.send(d)) {
                return false;
            }
            sent += d;
            if (after) {
                after(i);
            }
        }
        return true;
    }

    // Records ff18::a, and ff18::b too with several, with dir as the working
    // directory, while another socket of the host is a member of ff18::c on
    // the same port and, with unicast, datagrams also go to the port at the
    // receiving interface's own address and at the loopback address.  Four
    // datagrams go to each; only those sent to the recorder's groups may be
    // recorded.
    void record_groups_among_others(const testproc::temp_dir &dir, bool several, bool unicast)
    {
        std::string own;
        if (unicast) {
            own = link_local_of("veth1");
            ASSERT_FALSE(own.empty()) << "veth1 has no link-local address";
        }
        int other = join_on_port("ff18::c", "veth1", port_);
        ASSERT_GE(other, 0);

        std::vector<std::string> args = {"-g", "ff18::a"};
        if (several) {
            args.push_back("ff18::b");
        }
        args.insert(args.end(), {"-p", std::to_string(port_), "-i", "veth1", "-f", "-w", "1"});
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        start(c, with_buffer(args), opt);
        ASSERT_TRUE(testns::wait_for_membership("ff18::a", "veth1"));
        if (several) {
            ASSERT_TRUE(testns::wait_for_membership("ff18::b", "veth1"));
        }
        // The recorder receives: from its first receive call on, each datagram
        // tells the group it was sent to.
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        testproc::sender a("ff18::a", port_), b("ff18::b", port_), x("ff18::c", port_);
        std::string expect;
        for (int i = 0; i < 4; i++) {
            std::string da = bytes(300, i), db = bytes(400, 10 + i);
            ASSERT_TRUE(a.send(da));
            ASSERT_TRUE(x.send(bytes(500, 20 + i)));
            if (unicast) {
                ASSERT_TRUE(send_unicast(own.c_str(), port_, bytes(600, 30 + i)));
                ASSERT_TRUE(send_unicast("::1", port_, bytes(700, 40 + i)));
            }
            ASSERT_TRUE(b.send(db));
            expect += several ? da + db : da;
            sleep_ms(20);  // paced
        }
        ASSERT_TRUE(c.wait(10000));
        close(other);
        EXPECT_EQ(c.exit_code(), 0);
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testproc::read_file(dir.path() + "/" + files[0]), expect);
        EXPECT_EQ(c.err(), banner(several ? "ff18::a ff18::b " : "ff18::a ", 1, several ? 2 : 1) +
                               (several ? "mcg: [ff18::b]\n" : "") + "[veth1] New log file: " +
                               files[0] + " (" + std::to_string(several ? 8 : 4) + " packets)\n");
    }
};

TEST_F(recorder_e2e, records_datagrams_whole_into_a_timestamped_file)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1"}));
    time_t before = time(nullptr);
    testproc::sender tx("ff18:5100::", port_);
    // Sizes up to a datagram that needs IPv6 fragments.
    std::string expect;
    for (size_t n : {1u, 1316u, 1500u, 9000u, 188u}) {
        std::string d = bytes(n, static_cast<int>(n));
        ASSERT_TRUE(tx.send(d));
        expect += d;
    }
    ASSERT_TRUE(c.wait(10000));
    time_t after = time(nullptr);
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(file(raw[0]), expect);
    EXPECT_EQ(dir_.files(), raw) << "rawfile.temp must be gone";
    // The name is the local time of the first datagram.
    bool named = false;
    for (time_t t = before; t <= after; t++) {
        char name[80];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(name, sizeof name, "%Y%m%d-%H%M%S.raw", &tm);
        named = named || raw[0] == name;
    }
    EXPECT_TRUE(named) << raw[0];
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + raw[0] + " (5 packets)\n");
}

TEST_F(recorder_e2e, records_to_standard_output_and_ends_after_idle_time)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string expect;
    ASSERT_TRUE(send_numbered(tx, 50, 1316, 0, expect));
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.out(), expect);
    EXPECT_EQ(c.err(), banner());
    EXPECT_TRUE(dir_.files().empty());
}

TEST_F(recorder_e2e, stop_request_flushes_standard_output_and_exits_zero)
{
    for (int sig : {SIGINT, SIGTERM}) {
        testproc::child c;
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {}));
        testproc::sender tx("ff18:5100::", port_);
        std::string d = bytes(700, sig);
        ASSERT_TRUE(tx.send(d));
        // The recorder has handled the datagram and waits again when the
        // signal comes.
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        c.signal(sig);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_TRUE(c.exited()) << "signal " << sig;
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_EQ(c.out(), d);
        port_++;
    }
}

TEST_F(recorder_e2e, stop_request_keeps_the_file_in_progress)
{
    // SIGINT and SIGTERM end a file as an idle time-out does: kept under
    // its local-time name, reported, status 0; there is no -w at all here.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        testproc::temp_dir dir;
        testproc::child::options opt;
        opt.cwd = dir.path();
        testproc::child c;
        const std::string group = "ff18:5100::" + std::to_string(sig);
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f"}, group.c_str(), opt));
        testproc::sender tx(group.c_str(), port_);
        std::string expect;
        ASSERT_TRUE(send_numbered(tx, 30, 1316, sig * 100, expect));
        // The stream pauses: the file in progress is written out.
        const std::string temp = dir.path() + "/rawfile.temp";
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                struct stat st;
                return stat(temp.c_str(), &st) == 0 &&
                       static_cast<size_t>(st.st_size) == expect.size();
            },
            5000));
        c.signal(sig);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(is_log_name(files[0])) << files[0];
        EXPECT_TRUE(testproc::read_file(dir.path() + "/" + files[0]) == expect);
        EXPECT_EQ(c.err(),
                  banner(group + " ") + "[veth1] New log file: " + files[0] + " (30 packets)\n");
        port_++;
    }
}

TEST_F(recorder_e2e, stop_before_any_datagram_leaves_no_file)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-f"}, std::vector<std::string>{"-f", "-H", "-w", "1", "-l"}}) {
        testproc::child c;
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, args));
        // Joined, and waits for the first datagram when the stop comes.
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        c.signal(SIGINT);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_TRUE(dir_.files().empty());
        EXPECT_EQ(c.err(), banner());
        port_++;
    }
}

TEST_F(recorder_e2e, hangup_finishes_the_file_and_recording_goes_on)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string part[3];
    for (int p = 0; p < 3; p++) {
        ASSERT_TRUE(send_numbered(tx, 10, 700 + static_cast<size_t>(p), p * 100, part[p]));
        // The recorder has handled the datagrams and waits again when the
        // signal comes.
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        if (p < 2) {
            c.signal(SIGHUP);
            ASSERT_TRUE(e2e::wait_for_err(c, "New log file", static_cast<size_t>(p) + 1, 5000))
                << c.err();
            // A second hang-up before the next datagram finds no file to end.
            c.signal(SIGHUP);
            sleep_ms(50);  // time for a wrong report to show: nothing to wait for
        }
    }
    EXPECT_TRUE(c.wait(0) == false) << "SIGHUP ended the recorder";
    ASSERT_NO_FATAL_FAILURE(stop(c));
    auto raw = e2e::reported_files(c.err());  // in the order they were made
    ASSERT_EQ(raw.size(), 3u);
    auto sorted = raw;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(dir_.files(), sorted);
    std::string expect_err = banner();
    for (int p = 0; p < 3; p++) {
        EXPECT_TRUE(file(raw[static_cast<size_t>(p)]) == part[p]) << raw[static_cast<size_t>(p)];
        expect_err += "[veth1] New log file: " + raw[static_cast<size_t>(p)] + " (10 packets)\n";
    }
    EXPECT_EQ(c.err(), expect_err);
}

TEST_F(recorder_e2e, hangup_without_files_flushes_and_goes_on)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string expect;
    ASSERT_TRUE(send_numbered(tx, 20, 1000, 0, expect, [&](int i) {
        if (i % 5 == 0) {
            c.signal(SIGHUP);
        }
        sleep_ms(10);  // paced: the hang-ups fall between datagrams
    }));
    ASSERT_TRUE(c.wait(10000));
    EXPECT_TRUE(c.exited()) << "ended by signal " << c.term_signal();
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_TRUE(c.out() == expect);
    EXPECT_EQ(c.err(), banner());
}

TEST_F(recorder_e2e, loop_mode_makes_one_file_per_burst)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-l"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string burst[2];
    for (int b = 0; b < 2; b++) {
        ASSERT_TRUE(send_numbered(tx, 20, 1316, b * 100, burst[b]));
        // A second of silence ends the period.
        ASSERT_TRUE(e2e::wait_for_err(c, "New log file", static_cast<size_t>(b) + 1, 5000))
            << c.err();
    }
    // A third burst is in progress when the stop comes: it is kept too.
    const std::string third = bytes(10, 3);
    ASSERT_TRUE(tx.send(third));
    // The recorder has handled the datagram and waits again when the signal
    // comes.
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(file(raw[0]), burst[0]);
    EXPECT_EQ(file(raw[1]), burst[1]);
    EXPECT_EQ(file(raw[2]), third);
    EXPECT_EQ(dir_.files(), raw);
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + raw[0] + " (20 packets)\n" +
                           "[veth1] New log file: " + raw[1] + " (20 packets)\n" +
                           "[veth1] New log file: " + raw[2] + " (1 packets)\n");
}

TEST_F(recorder_e2e, short_pauses_do_not_end_a_period)
{
    // Pauses of 300 ms cross whole-second boundaries; only a full second
    // of silence ends the period.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-l"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string expect;
    for (int i = 0; i < 10; i++) {
        std::string d = bytes(100, i);
        ASSERT_TRUE(tx.send(d));
        expect += d;
        sleep_ms(300);  // the pauses under test
    }
    // The full second of silence ends the period.
    ASSERT_TRUE(e2e::wait_for_err(c, "New log file", 1, 5000)) << c.err();
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(5000));
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(file(raw[0]), expect);
}

TEST_F(recorder_e2e, empty_datagrams_are_ignored_and_keep_nothing_alive)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string d = bytes(500, 9);
    ASSERT_TRUE(tx.send(d));
    bool ended_during_empties = false;
    for (int i = 0; i < 15 && !ended_during_empties; i++) {
        ASSERT_TRUE(tx.send("", 0));
        ended_during_empties = c.wait(200);
    }
    EXPECT_TRUE(ended_during_empties);
    EXPECT_EQ(c.exit_code(), 0);
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(file(raw[0]), d);
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + raw[0] + " (1 packets)\n");
}

TEST_F(recorder_e2e, existing_file_is_never_replaced)
{
    // Occupy the names of the next seconds, so the new file must take a suffix.
    time_t now = time(nullptr);
    std::vector<std::string> taken;
    for (time_t t = now; t < now + 6; t++) {
        char name[80];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(name, sizeof name, "%Y%m%d-%H%M%S.raw", &tm);
        FILE *f = fopen((dir_.path() + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("earlier recording", f);
        fclose(f);
        taken.push_back(name);
    }
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string d = bytes(1316, 4);
    ASSERT_TRUE(tx.send(d));
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    for (const auto &t : taken) {
        EXPECT_EQ(file(t), "earlier recording") << t;
    }
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), taken.size() + 1);
    std::string fresh;
    for (const auto &r : raw) {
        if (std::find(taken.begin(), taken.end(), r) == taken.end()) {
            fresh = r;
        }
    }
    ASSERT_TRUE(is_log_name(fresh)) << fresh;
    EXPECT_EQ(fresh.substr(fresh.size() - 6), "-1.raw");
    EXPECT_EQ(file(fresh), d);
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + fresh + " (1 packets)\n");
}

TEST_F(recorder_e2e, further_groups_are_recorded_and_only_joined_groups)
{
    // Another socket of the host joins a third group on the same port: its
    // traffic must stay out of the recording.
    record_groups_among_others(dir_, true, false);
}

TEST_F(recorder_e2e, only_datagrams_sent_to_a_group_are_recorded)
{
    // Besides the recorder's groups, datagrams go to a group that another
    // socket of the host joined on the same port, and to the recorder's
    // port at the host's own addresses (the receiving interface's and the
    // loopback address).  None of those may be recorded, with one group
    // and with several (a socket on the wildcard address gets them all).
    for (bool several : {false, true}) {
        SCOPED_TRACE(several ? "two groups" : "one group");
        testproc::temp_dir dir;
        ASSERT_NO_FATAL_FAILURE(record_groups_among_others(dir, several, true));
        port_++;
    }
}

TEST_F(recorder_e2e, stop_request_ends_the_run_while_standard_output_is_blocked)
{
    // The reader of standard output never reads: the recorder's write
    // blocks once the pipe is full.  A stop request still ends the run
    // within about a second, with status 0; what reached the pipe is the
    // start of the stream, and the rest is reported as not written.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        stalled_pipe out(dir_.path());
        ASSERT_TRUE(out.ok());
        testproc::child c;
        testproc::child::options opt;
        opt.stdout_path = out.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {}, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        std::string sent;
        ASSERT_TRUE(send_numbered(tx, 300, 1316, 0, sent, [](int i) {
            if (i % 20 == 19) {
                sleep_ms(2);  // paced: no drops by the host
            }
        }));
        // The recorder's write blocks: the pipe is full.
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                return testproc::some_thread_blocked_in(c.pid(), {SYS_writev, SYS_write});
            },
            5000));
        const int full = out.waiting();
        ASSERT_GT(full, 0);
        ASSERT_LT(static_cast<size_t>(full), sent.size());
        const int64_t t0 = now_ms();
        c.signal(sig);
        ASSERT_TRUE(c.wait(5000)) << "still running 5 s after the stop request";
        EXPECT_LT(now_ms() - t0, 1500);
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        const std::string got = out.read_now();
        ASSERT_LT(got.size(), sent.size());
        EXPECT_TRUE(got == sent.substr(0, got.size())) << "the pipe holds something else";
        EXPECT_EQ(c.err(), banner() + "Warning: " + std::to_string(sent.size() - got.size()) +
                               " bytes were not written to standard output\n");
        port_++;
    }
}

TEST_F(recorder_e2e, full_queue_drops_are_counted_and_reported)
{
    // A queue of 1 MiB (682 datagrams) and a socket buffer of 1 MiB while
    // standard output is blocked: the queue fills, then the socket's
    // buffer, and what then finds no room is dropped and counted.
    // Once the reader reads, everything kept is written whole and in order,
    // and the report of the period gives the count.
    stalled_pipe out(dir_.path());
    ASSERT_TRUE(out.ok());
    testproc::child c;
    testproc::child::options opt;
    opt.stdout_path = out.path();
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-w", "1", "-Q", "1M", "-b", "1048576"}, "ff18:5100::", opt));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> sent;
    for (int i = 0; i < 3000; i++) {
        sent.push_back(bytes(1316, i));
        ASSERT_TRUE(tx.send(sent.back()));
        if (i % 20 == 19) {
            sleep_ms(2);  // no drops by the host: the recorder keeps up
        }
    }
    // The reader reads until the recorder ends.
    std::string got;
    ASSERT_TRUE(out.read_until_end(c, &got, 20000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    ASSERT_EQ(got.size() % 1316, 0u);
    const size_t kept = got.size() / 1316;
    ASSERT_GT(kept, 682u);
    ASSERT_LT(kept, sent.size());
    // The queue's datagrams first, then those the socket held: the sent
    // ones in order, with a gap.
    size_t at = 0;
    for (size_t k = 0; k < kept; k++) {
        const std::string one = got.substr(k * 1316, 1316);
        while (at < sent.size() && sent[at] != one) {
            at++;
        }
        ASSERT_LT(at, sent.size())
            << "datagram " << k << " of the output is not one sent, in order";
        if (k < 682) {
            EXPECT_EQ(at, k) << "the queue holds the first datagrams";
        }
        at++;
    }
    EXPECT_EQ(c.err(), banner() + "Warning: " + std::to_string(sent.size() - kept) +
                           " datagrams dropped by this recorder, its queue to the output was "
                           "full (see -Q)\n");
}

// A stop request while standard output is stalled and the socket holds
// what the full queue could not take: the recorder still takes that from
// the socket.  When the reader reads again at the stop, everything sent is
// written; when it never does, the datagrams go into the period unwritten.
// Either way the summary accounts for every datagram the kernel delivered:
// each is in datagrams, queue_drops or host_drops, and the bytes of the
// datagrams are those written plus those not written.
TEST_F(recorder_e2e, stop_takes_what_the_socket_holds_and_the_summary_adds_up)
{
    constexpr int kSent = 1400;  // a queue of 1 MiB holds 682
    constexpr size_t kSize = 1316;
    for (bool reader_returns : {true, false}) {
        SCOPED_TRACE(reader_returns ? "the reader reads at the stop" : "the reader never reads");
        stalled_pipe out(dir_.path());
        ASSERT_TRUE(out.ok());
        const std::string summary = dir_.path() + "/summary" + std::to_string(port_) + ".jsonl";
        testproc::child c;
        testproc::child::options opt;
        opt.stdout_path = out.path();
        ASSERT_NO_FATAL_FAILURE(
            start_recorder(c, {"-Q", "1M", "-b", "4194304", "-j", summary}, "ff18:5100::", opt));
        ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
        const long delivered_before = testns::udp_deliveries();
        testproc::sender tx("ff18:5100::", port_);
        std::string sent;
        ASSERT_TRUE(send_numbered(tx, kSent, kSize, 0, sent, [](int i) {
            if (i % 20 == 19) {
                sleep_ms(2);  // paced: no drops by the host
            }
        }));
        ASSERT_TRUE(testproc::wait_until(
            [&] { return testns::udp_deliveries() - delivered_before >= kSent; }, 5000));
        ASSERT_EQ(testns::udp_deliveries() - delivered_before, kSent);
        // The queue is full and its writer blocked: the rest waits in the
        // socket.
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                return testproc::some_thread_blocked_in(c.pid(), {SYS_writev, SYS_write}) &&
                       e2e::rx_queue(port_) > 0;
            },
            5000));
        const int64_t t0 = now_ms();
        c.signal(SIGINT);
        std::string got;
        if (reader_returns) {
            ASSERT_TRUE(out.read_until_end(c, &got, 5000, 1));
        } else {
            ASSERT_TRUE(c.wait(5000)) << "still running 5 s after the stop request";
        }
        EXPECT_LT(now_ms() - t0, 1500);
        got += out.read_now();
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_TRUE(got == sent.substr(0, got.size())) << "the pipe holds something else";

        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), 1u);
        const nlohmann::json &j = lines[0];
        SCOPED_TRACE(j.dump());
        const uint64_t datagrams = j["datagrams"], written = j["bytes"];
        const uint64_t unwritten = j["unwritten_bytes"], queue_drops = j["queue_drops"];
        EXPECT_EQ(datagrams + queue_drops + j["host_drops"].get<uint64_t>(),
                  static_cast<uint64_t>(kSent));
        EXPECT_EQ(written, got.size());
        EXPECT_EQ(written + unwritten, datagrams * kSize);
        EXPECT_EQ(j["end"], "stop");
        std::string err = banner();
        if (reader_returns) {
            EXPECT_EQ(got.size(), sent.size()) << "what the socket held must be written";
        } else {
            EXPECT_LT(got.size(), sent.size());
            err += "Warning: " + std::to_string(unwritten) +
                   " bytes were not written to standard output\n";
        }
        err += e2e::drop_warnings(0, queue_drops);
        EXPECT_EQ(c.err(), err);
        port_++;
    }
}

// What the host and the queue drop while the writer is held between two
// files (here by the summary's append to a FIFO that is full) goes into the
// next file's report: with the queue of 1 MiB full, the rest of 1,400
// datagrams is dropped before the second file begins, and its report and
// summary line still account for every one.
TEST_F(recorder_e2e, drops_between_two_files_go_into_the_next_report)
{
    constexpr int kSent = 1400;  // a queue of 1 MiB holds 682
    constexpr size_t kSize = 1316;
    testproc::temp_dir fifo_dir;
    stalled_pipe summary(fifo_dir.path());
    ASSERT_TRUE(summary.ok());
    // The pipe filled to its last byte: the first summary line waits in the
    // writer's append until the test reads.
    size_t filler = 0;
    {
        const int w = open(summary.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(w, 0);
        const std::string block(4096, '#');
        for (size_t step : {block.size(), size_t{1}}) {
            for (ssize_t n; (n = write(w, block.data(), step)) > 0;) {
                filler += static_cast<size_t>(n);
            }
        }
        close(w);
    }
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-f", "-Q", "1M", "-b", "65536", "-j", summary.path()}));
    testproc::sender tx("ff18:5100::", port_);
    std::string first;
    ASSERT_TRUE(send_numbered(tx, 1, kSize, 0, first));
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGHUP);
    ASSERT_TRUE(e2e::wait_for_err(c, "New log file", 1, 5000)) << c.err();
    ASSERT_TRUE(testproc::wait_until(
        [&] { return testproc::some_thread_blocked_in(c.pid(), {SYS_write}); }, 5000));

    const long delivered_before = testns::udp_deliveries();
    std::string sent;
    ASSERT_TRUE(send_numbered(tx, kSent, kSize, 1, sent, [](int i) {
        if (i % 20 == 19) {
            sleep_ms(2);  // paced: the recorder keeps up with the socket
        }
    }));
    ASSERT_TRUE(testproc::wait_until(
        [&] { return testns::udp_deliveries() - delivered_before >= kSent; }, 5000));
    // The writer is still held: everything dropped so far was dropped
    // between the two files.
    ASSERT_TRUE(testproc::some_thread_blocked_in(c.pid(), {SYS_write}));
    std::string lines = summary.read_now();
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            lines += summary.read_now();
            return e2e::rx_queue(port_) == 0 && e2e::waits_in_receive(c.pid());
        },
        5000));
    c.signal(SIGHUP);
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            lines += summary.read_now();
            c.drain(5);
            return e2e::count_of(c.err(), "New log file") == 2;
        },
        5000))
        << c.err();
    c.signal(SIGINT);
    ASSERT_TRUE(summary.read_until_end(c, &lines, 5000));
    EXPECT_EQ(c.exit_code(), 0);

    ASSERT_GE(lines.size(), filler);
    const auto json = json_lines_of(lines.substr(filler));
    ASSERT_EQ(json.size(), 2u) << lines.substr(filler);
    const nlohmann::json &j = json[1];
    SCOPED_TRACE(j.dump());
    const uint64_t datagrams = j["datagrams"], queue_drops = j["queue_drops"],
                   host_drops = j["host_drops"];
    EXPECT_EQ(json[0]["datagrams"], 1);
    EXPECT_EQ(datagrams + queue_drops + host_drops, static_cast<uint64_t>(kSent));
    EXPECT_GT(queue_drops + host_drops, 0u);

    const auto raw = e2e::reported_files(c.err());
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_TRUE(file(raw[0]) == first);
    // The second file: datagrams sent, in order, none twice.
    const std::string got = file(raw[1]);
    ASSERT_EQ(got.size(), datagrams * kSize);
    EXPECT_TRUE(e2e::sent_in_order(got, sent, kSize)) << "the file holds a datagram not sent";
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + raw[0] + " (1 packets)\n" +
                           "[veth1] New log file: " + raw[1] + " (" + std::to_string(datagrams) +
                           " packets)\n" + e2e::drop_warnings(host_drops, queue_drops));
}

// A sender that goes on sending after the stop request cannot hold the
// stop off: what the recorder still takes from the socket is bounded by
// what it held at the request.  The run ends in about a second, status 0,
// and what it recorded adds up.
TEST_F(recorder_e2e, stop_ends_the_run_while_a_sender_goes_on)
{
    constexpr size_t kSize = 200;
    constexpr int kMaxSent = 400000;  // the sender's bound; it ends with the recorder
    stalled_pipe out(dir_.path());
    ASSERT_TRUE(out.ok());
    const std::string summary = dir_.path() + "/summary.jsonl";
    testproc::child c;
    testproc::child::options opt;
    opt.stdout_path = out.path();
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-Q", "1M", "-b", "1048576", "-j", summary}, "ff18:5100::", opt));
    testproc::sender tx("ff18:5100::", port_);
    int count = 0;  // datagram i is bytes(kSize, i)
    auto send_some = [&](int n) {
        for (int i = 0; i < n && count < kMaxSent; i++, count++) {
            ASSERT_TRUE(tx.send(bytes(kSize, count)));
        }
    };
    // Until the queue is full, its writer blocked and the socket holds more.
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            send_some(100);
            return testproc::some_thread_blocked_in(c.pid(), {SYS_writev, SYS_write}) &&
                   e2e::rx_queue(port_) > 0;
        },
        5000, 0));
    const int64_t t0 = now_ms();
    c.signal(SIGTERM);
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            send_some(100);
            return c.wait(0);
        },
        5000, 0))
        << "still running 5 s after the stop request";
    const int64_t took = now_ms() - t0;
    EXPECT_LT(took, 1500);
    EXPECT_LT(count, kMaxSent) << "the sender stopped before the recorder";
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    const std::string got = out.read_now();
    std::string sent;  // what the pipe may hold: the first datagrams sent
    for (int i = 0; sent.size() < got.size(); i++) {
        sent += bytes(kSize, i);
    }
    EXPECT_TRUE(got == sent.substr(0, got.size())) << "the pipe holds something else";
    const auto lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json &j = lines[0];
    SCOPED_TRACE(j.dump());
    const uint64_t datagrams = j["datagrams"];
    EXPECT_EQ(j["bytes"], got.size());
    EXPECT_EQ(j["bytes"].get<uint64_t>() + j["unwritten_bytes"].get<uint64_t>(), datagrams * kSize);
    EXPECT_LE(datagrams + j["queue_drops"].get<uint64_t>() + j["host_drops"].get<uint64_t>(),
              static_cast<uint64_t>(count));
    EXPECT_EQ(j["end"], "stop");
}

// -c COUNT: the run ends by itself once COUNT datagrams are recorded,
// counted over the periods of a looping run, as a stop request ends it:
// the file in progress kept, status 0, nothing after the count written.
TEST_F(recorder_e2e, count_ends_the_run_after_exactly_that_many_datagrams)
{
    struct count_case {
        const char *name;
        std::vector<std::string> args;
        std::vector<int> bursts;    // datagrams sent, an idle second after each but the last
        std::vector<int> recorded;  // per file (or period without -f)
    } cases[] = {
        {"standard output", {"-c", "5"}, {20}, {5}},
        {"a file", {"-f", "--count=5"}, {20}, {5}},
        {"over two periods", {"-f", "-w", "1", "-l", "-c", "5"}, {3, 20}, {3, 2}},
        {"header mode", {"-f", "-H", "-c", "5"}, {20}, {5}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        testproc::temp_dir dir;
        const std::string summary = dir.path() + "/summary.jsonl";
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"-j", summary});
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, args, "ff18:5100::", opt));
        const bool files = args[0] == "-f";
        const bool header = std::find(args.begin(), args.end(), "-H") != args.end();
        testproc::sender tx("ff18:5100::", port_);
        // What each datagram of a burst brings into the output: itself, in
        // header mode the payload of the frame numbered i.
        std::vector<std::vector<std::string>> per_burst;
        for (size_t b = 0; b < k.bursts.size(); b++) {
            per_burst.emplace_back();
            for (int i = 0; i < k.bursts[b]; i++) {
                std::string d = bytes(header ? 1408 : 700, static_cast<int>(b) * 100 + i);
                per_burst.back().push_back(d);
                if (header) {
                    const char head[16] = {0, 0, 0, static_cast<char>(i)};
                    d.insert(0, head, sizeof head);
                }
                ASSERT_TRUE(tx.send(d));
            }
            if (b + 1 < k.bursts.size()) {
                ASSERT_TRUE(
                    testproc::wait_until([&] { return json_lines(summary).size() > b; }, 5000, 20));
            }
        }
        ASSERT_TRUE(c.wait(5000)) << "the count did not end the run";
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), k.recorded.size());
        std::string expect_err = banner();
        std::string out;
        for (size_t f = 0; f < lines.size(); f++) {
            SCOPED_TRACE(lines[f].dump());
            std::string want;
            for (int i = 0; i < k.recorded[f]; i++) {
                want += per_burst[f][static_cast<size_t>(i)];
            }
            EXPECT_EQ(lines[f]["datagrams"], k.recorded[f]);
            EXPECT_EQ(lines[f]["frames"], header ? k.recorded[f] : 0);
            EXPECT_EQ(lines[f]["bytes"], want.size());
            EXPECT_EQ(lines[f]["end"], f + 1 < lines.size() ? "idle" : "stop");
            if (files) {
                const std::string name = lines[f]["file"];
                EXPECT_TRUE(testproc::read_file(dir.path() + "/" + name) == want) << name;
                expect_err += "[veth1] New log file: " + name + " (" +
                              std::to_string(k.recorded[f]) + " packets)\n";
            } else {
                out += want;
            }
        }
        EXPECT_TRUE(c.out() == out);
        EXPECT_EQ(c.err(), expect_err);
        EXPECT_EQ(dir.files().size(), files ? lines.size() + 1 : 1u) << "left: rawfile.temp?";
        port_++;
    }
}

// --duration SECONDS ends the run that long after the start as a stop
// request does: with or without traffic, in loop mode too, status 0.
TEST_F(recorder_e2e, duration_ends_the_run_as_a_stop_request)
{
    struct duration_case {
        const char *name;
        std::vector<std::string> args;
        int datagrams;
    } cases[] = {
        {"no traffic", {"-D", "1"}, 0},
        {"a file in progress", {"-f", "--duration", "1"}, 10},
        {"loop mode", {"-f", "-w", "5", "-l", "--duration=1"}, 10},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        testproc::temp_dir dir;
        const std::string summary = dir.path() + "/summary.jsonl";
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"-j", summary});
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        const int64_t t0 = now_ms();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, args, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        std::string sent;
        ASSERT_TRUE(send_numbered(tx, k.datagrams, 500, 7, sent));
        ASSERT_TRUE(c.wait(5000)) << "still running";
        const int64_t took = now_ms() - t0;
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 3000);
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        const auto lines = json_lines(summary);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["datagrams"], k.datagrams);
        EXPECT_EQ(lines[0]["end"], "stop");
        if (args[0] == "-f") {
            const std::string name = lines[0]["file"];
            EXPECT_TRUE(testproc::read_file(dir.path() + "/" + name) == sent);
            EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + name + " (" +
                                   std::to_string(k.datagrams) + " packets)\n");
        } else {
            EXPECT_TRUE(c.out() == sent);
            EXPECT_EQ(c.err(), banner());
        }
        port_++;
    }
}

TEST_F(recorder_e2e, receiver_that_cannot_open_fails_after_the_library_report)
{
    testproc::child c;
    start(c, {"-g", "2001:db8::1", "-p", std::to_string(port_)});
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 1);
    EXPECT_EQ(c.err(), banner("2001:db8::1 ") +
                           "mcast:280: bind failed\nmcast:323: socket error !\n"
                           "mcgrab: cannot bind 2001:db8::1: Cannot assign requested address\n");
}

TEST_F(recorder_e2e, command_line_refusals_and_usage)
{
    const std::string kUsage =
        "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
        "<seconds timeout> -H\n";
    struct refusal {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const refusal cases[] = {
        {{"-h", "-g", "ff18::1"},
         255,
         "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
         "<seconds timeout> -H\n"},
        {{"-g", "ff18::1", "nonsense"},
         2,
         "mcgrab: not an IPv6 or IPv4 group address: 'nonsense'\n" + kUsage},
        {{"-t", "-g", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
         2,
         "mcgrab: too many multicast groups after -g (at most 10)\n" + kUsage},
        {{"-x", "-g", std::string(1024, 'f')},
         2,
         "mcgrab: multicast group text too long (1024 bytes, at most 1023)\n" + kUsage},
        {{"-Q", "64MB"},
         2,
         "mcgrab: invalid queue size for -Q: '64MB' (bytes, or with K, M or G, 1M to 16G)\n" +
             kUsage},
        {{"--queue", "1023K"},
         2,
         "mcgrab: invalid queue size for -Q: '1023K' (bytes, or with K, M or G, 1M to 16G)\n" +
             kUsage},
        {{"--queue=17G"},
         2,
         "mcgrab: invalid queue size for -Q: '17G' (bytes, or with K, M or G, 1M to 16G)\n" +
             kUsage},
        {{"-D", "0"}, 2, "mcgrab: invalid duration for -D: '0' (seconds, 1 to 2147483)\n" + kUsage},
        {{"-Q", "-1"},
         2,
         "mcgrab: invalid queue size for -Q: '-1' (bytes, or with K, M or G, 1M to 16G)\n" +
             kUsage},
    };
    for (const auto &r : cases) {
        testproc::child c;
        start(c, r.args);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), r.status) << r.err;
        EXPECT_EQ(c.err(), r.err);
        EXPECT_EQ(c.out(), "");
    }
}

}  // namespace
