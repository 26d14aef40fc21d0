// The recorder's receive buffer (-b) and its report of datagrams the host
// dropped, end to end with the real binary in the private namespace.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "e2e.h"

namespace {

using testproc::sleep_ms;

constexpr size_t kFrame = 1424;
constexpr size_t kPayload = 1408;

// A header-mode frame: big-endian sequence number, then a payload that
// names the number too.
std::string frame(uint32_t seq)
{
    std::string f(kFrame, '\0');
    for (int i = 0; i < 4; i++) {
        f[static_cast<size_t>(i)] = static_cast<char>(seq >> (24 - 8 * i));
    }
    for (size_t i = 16; i < kFrame; i++) {
        f[i] = static_cast<char>((seq * 7 + i) | 1);
    }
    return f;
}

std::string payload(uint32_t seq)
{
    return frame(seq).substr(16);
}

// Process state letter from /proc/<pid>/stat ('T' when stopped).
char proc_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

long rmem_max()
{
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long v = -1;
    in >> v;
    return v;
}

std::string notice(long granted, long asked)
{
    return "mcgrab: receive buffer of " + std::to_string(granted) + " bytes granted instead of " +
           std::to_string(asked) + "; raise the sysctl net.core.rmem_max for more\n";
}

class rcvbuf_e2e : public mcgrab_e2e {
protected:
    // Records one datagram to standard output with args and returns stderr.
    std::string one_datagram_run(testproc::child &c)
    {
        testproc::sender tx("ff18:5100::", port_);
        std::string d = bytes(1316, 3);
        EXPECT_TRUE(tx.send(d));
        EXPECT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_EQ(c.out(), d);
        return c.err();
    }
};

TEST_F(rcvbuf_e2e, grant_below_the_request_gives_one_notice)
{
    // The kernel keeps at most INT_MAX / 2 even where the limit may be
    // passed, and net.core.rmem_max where it may not.
    const long granted = default_buffer_granted() ? 1073741823 : rmem_max();
    testproc::child big;
    ASSERT_NO_FATAL_FAILURE(start_recorder(big, {"-w", "1", "-b", "2147483647"}));
    EXPECT_EQ(one_datagram_run(big), banner() + notice(granted, 2147483647));

    // Asked for no more than the kernel grants: no notice (also with -b 0,
    // which keeps the socket's own buffer).
    for (const char *size : {"4096", "0"}) {
        testproc::child c;
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1", "-b", size}));
        EXPECT_EQ(one_datagram_run(c), banner()) << "-b " << size;
    }
}

TEST_F(rcvbuf_e2e, without_net_admin_the_grant_stops_at_rmem_max)
{
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv not installed";
    }
    long limit = rmem_max();
    ASSERT_GT(limit, 0);
    long asked = limit < 8 * 1024 * 1024 ? 8 * 1024 * 1024 : limit + 4096;
    if (asked > 1073741823) {
        GTEST_SKIP() << "net.core.rmem_max too large to pass";
    }

    testproc::child c;
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--bounding-set=-net_admin",
                                     "--inh-caps=-net_admin",
                                     "--",
                                     MCGRAB_BINARY,
                                     "-g",
                                     "ff18:5100::",
                                     "-p",
                                     std::to_string(port_),
                                     "-i",
                                     "veth1",
                                     "-w",
                                     "1"};
    if (asked != 8 * 1024 * 1024) {
        argv.push_back("-b");
        argv.push_back(std::to_string(asked));
    }
    testproc::child::options opt;
    opt.cwd = dir_.path();
    ASSERT_TRUE(c.start(argv, opt));
    ASSERT_TRUE(testns::wait_for_membership("ff18:5100::", "veth1"));
    EXPECT_EQ(one_datagram_run(c), banner() + notice(limit, asked));
}

TEST_F(rcvbuf_e2e, host_drops_are_told_apart_from_network_loss)
{
    // A recorder with a tiny buffer is held still while 200 frames come:
    // the kernel keeps the first few and drops the rest.  Header mode fills
    // them with zeros; the drop warning counts the same frames.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-l", "-w", "1", "-b", "4096"}));
    // The buffer is set after the join and before the first receive call;
    // the period's temporary file comes after the count of the host's drops
    // is taken as the period's base.
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    const std::string temp = dir_.path() + "/rawfile.temp";
    ASSERT_TRUE(testproc::wait_until([&] { return access(temp.c_str(), F_OK) == 0; }, 5000));
    testproc::sender tx("ff18:5100::", port_);

    c.signal(SIGSTOP);
    testproc::wait_until([&] { return proc_state(c.pid()) == 'T'; }, 1000);
    ASSERT_EQ(proc_state(c.pid()), 'T');
    const long delivered = testns::udp_deliveries();
    for (uint32_t seq = 0; seq < 200; seq++) {
        ASSERT_TRUE(tx.send(frame(seq)));
    }
    // The kernel keeps what fits and drops the rest.
    ASSERT_TRUE(
        testproc::wait_until([&] { return testns::udp_deliveries() - delivered >= 200; }, 5000));
    c.signal(SIGCONT);
    ASSERT_TRUE(testproc::wait_until([&] { return e2e::rx_queue(port_) == 0; }, 5000));
    ASSERT_TRUE(tx.send(frame(200)));

    // The first period's report, then a second period without drops.
    testproc::wait_until([&] { return !raw_files().empty(); }, 5000, 20);
    ASSERT_EQ(raw_files().size(), 1u);
    std::string rec = file(raw_files()[0]);
    ASSERT_EQ(rec.size(), 201 * kPayload);
    uint32_t kept = 0;
    while (kept < 200 && rec.compare(kept * kPayload, kPayload, payload(kept)) == 0) {
        kept++;
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 200u);
    uint32_t dropped = 200 - kept;
    EXPECT_EQ(rec.substr(kept * kPayload, dropped * kPayload),
              std::string(dropped * kPayload, '\0'));
    EXPECT_EQ(rec.substr(200 * kPayload), payload(200));

    for (uint32_t seq = 0; seq < 3; seq++) {
        ASSERT_TRUE(tx.send(frame(seq)));
        sleep_ms(5);  // paced: no drops this time
    }
    testproc::wait_until([&] { return raw_files().size() >= 2; }, 5000, 20);
    ASSERT_EQ(raw_files().size(), 2u);
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);

    auto raw = raw_files();
    EXPECT_EQ(c.err(), banner() + "[veth1] New log file: " + raw[0] + " (201 packets)\n" +
                           "Warning: Lost " + std::to_string(dropped) +
                           " frames of 1408 payload bytes, now filled with padding bytes (0)\n" +
                           "Warning: " + std::to_string(dropped) +
                           " datagrams dropped by this host, its receive buffer was full (see "
                           "-b)\n" +
                           "[veth1] New log file: " + raw[1] + " (3 packets)\n");
    EXPECT_EQ(file(raw[1]), payload(0) + payload(1) + payload(2));
}

}  // namespace
