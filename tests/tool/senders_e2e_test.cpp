// The send modes end to end: mcgrab -t and -x in the private namespace,
// received by the recorder itself or by a plain endpoint of the library.
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "e2e.h"
#include "mcast.h"

namespace {

// Runs mcgrab as a child process that sends from veth0, and compares what arrives on veth1, the
// exit code and the text on standard error with exact expectations. The receiver, a recorder
// process or an endpoint of the library, is opened before the sender starts, since multicast sent
// before the join is lost. Senders fed from standard input end by themselves and go through
// run_sender; the random sender is started directly and killed once enough datagrams have come.
constexpr int kBlock = 1316;
constexpr const char *kGroup = "ff18:5100::";
const std::string kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w "
    "<seconds timeout> -H\n";

class senders_e2e : public mcgrab_e2e {
protected:
    // Runs mcgrab as a sender to group entry 0 with input on standard input
    // and waits for its end.
    void run_sender(testproc::child &c, const std::vector<std::string> &args,
                    const std::string &input, const char *ifname = "veth0")
    {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-i", ifname};
        full.insert(full.end(), args.begin(), args.end());
        testproc::child::options opt;
        opt.stdin_data = input;
        opt.stdin_devnull = false;
        // A fatal assertion leaves only the function it stands in, so start is checked here, and
        // callers must wrap run_sender in the same macro or they would go on after a failure.
        ASSERT_NO_FATAL_FAILURE(start(c, full, opt));
        ASSERT_TRUE(c.wait(10000)) << "sender did not end";
    }

    // A receiving endpoint of the library on veth1 with room for a long
    // burst, so that nothing a fast sender sends is dropped by the test.
    udp_context *open_receiver(const char *group)
    {
        udp_context *rx = client_udp_open_str(group, port_, "veth1");
        if (rx != nullptr) {
            int size = 64 << 20;
            // SO_RCVBUFFORCE may pass the system's limit but needs CAP_NET_ADMIN. The fallback is
            // capped at that limit, so the 64 MiB are a wish and not a guarantee.
            if (setsockopt(rx->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
                (void)setsockopt(rx->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
        // May be null, which callers must check; a context that is returned is theirs to close
        // with udp_close.
        return rx;
    }

    // Datagrams that reach rx within timeout_ms of each other, at most max.
    static std::vector<std::string> receive(udp_context *rx, size_t max, int timeout_ms)
    {
        std::vector<std::string> got;
        static unsigned char buf[65536];
        while (got.size() < max) {
            int n = udp_read(rx, buf, sizeof buf, timeout_ms * 1024, nullptr);
            // Only a negative result ends the loop: an empty datagram gives 0 and is kept as an
            // empty string.
            if (n < 0) break;
            got.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        return got;
    }
};

TEST_F(senders_e2e, every_byte_of_standard_input_goes_out_in_blocks_in_order)
{
    struct input_case {
        size_t input_size;
        int datagrams;
    };
    // A short last block is a datagram of its own length.
    for (const input_case ic : {input_case{kBlock + kBlock / 2, 2}, input_case{3 * kBlock, 3},
                                input_case{100, 1}}) {
        SCOPED_TRACE(ic.input_size);
        // A port of its own for each case keeps late datagrams of one case out of the next one's
        // recorder.
        port_++;
        testproc::temp_dir dir;
        testproc::child rec;
        testproc::child::options ropt;
        ropt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(rec, {"-f", "-w", "1"}, kGroup, ropt));

        const std::string input = bytes(ic.input_size, static_cast<int>(ic.input_size));
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t"}, input));
        EXPECT_EQ(tx.exit_code(), 0);
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));
        EXPECT_TRUE(tx.out().empty());

        ASSERT_TRUE(rec.wait(10000));
        EXPECT_EQ(rec.exit_code(), 0);
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testproc::read_file(dir.path() + "/" + files[0]), input);
        // The file holds the blocks joined, so its bytes cannot show how the input was cut; the
        // packet count does. 1974 bytes must give 2 packets (1316 + 658), and 3948 exactly 3, with
        // no empty one at the end.
        EXPECT_EQ(rec.err(), banner() + "[veth1] New log file: " + files[0] + " (" +
                                 std::to_string(ic.datagrams) + " packets)\n");
    }
}

TEST_F(senders_e2e, empty_input_sends_nothing_and_ends_with_zero)
{
    udp_context *rx = open_receiver(kGroup);
    ASSERT_NE(rx, nullptr);
    testproc::child tx;
    ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t"}, ""));
    EXPECT_EQ(tx.exit_code(), 0);
    EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 2));
    EXPECT_TRUE(receive(rx, 1, 300).empty());
    udp_close(rx);
}

TEST_F(senders_e2e, only_the_first_group_of_the_list_is_sent_to)
{
    const char *a = "ff18:5100::a";
    const char *b = "ff18:5100::b";
    udp_context *rx_a = open_receiver(a);
    udp_context *rx_b = open_receiver(b);
    ASSERT_NE(rx_a, nullptr);
    ASSERT_NE(rx_b, nullptr);

    const std::string input = bytes(2 * kBlock, 7);
    testproc::child tx;
    ASSERT_NO_FATAL_FAILURE(run_sender(tx, {"-t", "-g", a, b}, input));
    EXPECT_EQ(tx.exit_code(), 0);
    EXPECT_EQ(tx.err(), banner(std::string(a) + " " + b + " ", 2, 2));

    // Asks for 3 where 2 are due, so that a surplus datagram would show.
    EXPECT_EQ(receive(rx_a, 3, 300),
              (std::vector<std::string>{input.substr(0, kBlock), input.substr(kBlock)}));
    EXPECT_TRUE(receive(rx_b, 1, 100).empty());
    udp_close(rx_a);
    udp_close(rx_b);
}

TEST_F(senders_e2e, random_datagrams_follow_the_unseeded_generator_in_every_run)
{
    // What the sender must send: its buffer filled once from the unseeded
    // generator, then sizes of 4 to 7 transport stream packets.
    constexpr size_t kCount = 300;
    // The C standard makes an unseeded rand() behave as after srand(1). The order of calls matters
    // too: 131072 draws fill the buffer before the first size is drawn.
    std::srand(1);
    std::string buffer(131072, '\0');
    for (auto &byte : buffer) byte = static_cast<char>(std::rand() & 0xff);
    std::vector<std::string> expect;
    for (size_t i = 0; i < kCount; i++) {
        // The remainder 0 to 3 gives 752, 940, 1128 or 1316 bytes, taken from the start of the
        // buffer each time.
        expect.push_back(buffer.substr(0, static_cast<size_t>((std::rand() % 4 + 4) * 188)));
    }

    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        udp_context *rx = open_receiver(kGroup);
        ASSERT_NE(rx, nullptr);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(start(tx, {"-x", "-p", std::to_string(port_), "-i", "veth0"}));
        std::vector<std::string> got = receive(rx, kCount, 2000);
        // The sender must be gone before the next run opens its receiver on the same group and
        // port, or its datagrams would mix with the new ones.
        tx.signal(SIGKILL);
        ASSERT_TRUE(tx.wait(5000));
        udp_close(rx);

        ASSERT_EQ(got.size(), kCount);
        for (size_t i = 0; i < kCount; i++) {
            ASSERT_EQ(got[i], expect[i]) << "datagram " << i;
        }
        EXPECT_EQ(tx.err(), banner(std::string(kGroup) + " ", 3));
    }
}

TEST_F(senders_e2e, interface_that_does_not_exist_is_refused_before_sending)
{
    udp_context *rx = open_receiver(kGroup);
    ASSERT_NE(rx, nullptr);
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        testproc::child tx;
        ASSERT_NO_FATAL_FAILURE(
            run_sender(tx, {mode == 2 ? "-t" : "-x"}, bytes(4 * kBlock, mode), "nosuch0"));
        EXPECT_TRUE(tx.exited());
        EXPECT_EQ(tx.exit_code(), 2);
        EXPECT_EQ(tx.err(), "mcgrab: no such network interface: 'nosuch0'\n" + kUsage);
    }
    EXPECT_TRUE(receive(rx, 1, 200).empty());
    udp_close(rx);
}

}  // namespace
