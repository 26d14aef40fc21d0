// Shared fixture of the tool's end-to-end tests: the real mcgrab binary in
// the private network namespace, a temp folder as its working directory,
// and a port of its own per test.
#ifndef MCGRAB_TEST_E2E_H
#define MCGRAB_TEST_E2E_H

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"
#include "wait_until.h"

namespace e2e {

inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often what stands in text.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Collects the child's output until its standard error holds text count
// times, or timeout_ms pass.
inline bool wait_for_err(testproc::child &c, const std::string &text, size_t count, int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    while (count_of(c.err(), text) < count) {
        if (now_ms() >= deadline) {
            return false;
        }
        c.drain(20);
    }
    return true;
}

// The names of the reports "New log file: NAME (" in err, in their order.
inline std::vector<std::string> reported_files(const std::string &err)
{
    const std::string mark = "New log file: ";
    std::vector<std::string> names;
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
        size_t from = at + mark.size();
        size_t to = err.find(" (", from);
        if (to == std::string::npos) {
            break;
        }
        names.push_back(err.substr(from, to - from));
    }
    return names;
}

// Bytes waiting in the receive queues of the UDP sockets bound to port.
inline long rx_queue(int port)
{
    std::ifstream in("/proc/net/udp6");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    long total = 0;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues;
        f >> sl >> local >> remote >> st >> queues;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) {
            total += std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
        }
    }
    return total;
}

// True when the main thread of process pid is blocked in recvmmsg(2): the
// recorder's receiving thread waits for datagrams (or its next timer).
inline bool waits_in_receive(pid_t pid)
{
    return testproc::blocked_in(pid, pid) == SYS_recvmmsg;
}

// Waits until the recorder c has taken every datagram from its socket on
// port and waits in its receive call again: what came is handled, and a
// signal sent now comes while it waits.
inline bool wait_for_receive_wait(const testproc::child &c, int port, int timeout_ms = 5000)
{
    return testproc::wait_until([&] { return rx_queue(port) == 0 && waits_in_receive(c.pid()); },
                                timeout_ms);
}

// The warnings at the end of a period for what the host and the queue
// dropped, worded as the recorder prints them (none for a count of 0).
inline std::string drop_warnings(uint64_t host, uint64_t queue)
{
    std::string w;
    if (host != 0) {
        w += "Warning: " + std::to_string(host) +
             " datagrams dropped by this host, its receive buffer was full (see -b)\n";
    }
    if (queue != 0) {
        w += "Warning: " + std::to_string(queue) +
             " datagrams dropped by this recorder, its queue to the output was full (see -Q)\n";
    }
    return w;
}

// True when got is whole datagrams of size bytes, each one of those in
// sent (of the same size), in the order sent, with any left out.
inline bool sent_in_order(const std::string &got, const std::string &sent, size_t size)
{
    size_t at = 0;
    for (size_t k = 0; k + size <= got.size(); k += size) {
        while (at < sent.size() && sent.compare(at, size, got, k, size) != 0) {
            at += size;
        }
        if (at >= sent.size()) {
            return false;
        }
        at += size;
    }
    return got.size() % size == 0;
}

}  // namespace e2e

class mcgrab_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS();
        ASSERT_FALSE(dir_.path().empty());
        static int next_port = 31000;
        port_ = next_port++;
    }

    // Starts mcgrab with args (the port is not added).
    void start(testproc::child &c, const std::vector<std::string> &args,
               testproc::child::options opt = {})
    {
        std::vector<std::string> argv = {MCGRAB_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        if (opt.cwd.empty()) {
            opt.cwd = dir_.path();
        }
        ASSERT_TRUE(c.start(argv, opt));
    }

    // Starts a recorder on group and this test's port and waits for its join.
    void start_recorder(testproc::child &c, std::vector<std::string> args,
                        const char *group = "ff18:5100::", testproc::child::options opt = {})
    {
        std::vector<std::string> full =
            with_buffer({"-g", group, "-p", std::to_string(port_), "-i", "veth1"});
        full.insert(full.end(), args.begin(), args.end());
        start(c, full, opt);
        ASSERT_TRUE(testns::wait_for_membership(group, "veth1")) << "recorder never joined";
        // The recorder joins, then raises its receive buffer (-b): in that
        // moment, longer on a loaded machine, the kernel's default buffer
        // takes what comes, and a burst sent at once could overflow it.
        // Tests send once it waits in its receive (or has ended).
        ASSERT_TRUE(testproc::wait_until(
            [&] { return e2e::waits_in_receive(c.pid()) || c.wait(0); }, 10000))
            << "recorder never waited for datagrams";
    }

    // Starts a recorder as start_recorder does, with standard output a pipe
    // whose reader is gone by the time the first datagram comes.
    void start_recorder_into_closed_pipe(testproc::child &c, std::vector<std::string> args)
    {
        const std::string fifo = dir_.path() + "/out.fifo";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        testproc::child::options opt;
        opt.stdout_path = fifo;
        start_recorder(c, std::move(args), "ff18:5100::", opt);
        close(reader);
    }

    // Asks the recorder to stop (SIGTERM): it must end within 5 s, with
    // status 0.
    static void stop(testproc::child &c)
    {
        c.signal(SIGTERM);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
    }

    // The recorder must end by itself within 10 s, with status 0, leaving
    // one recording in the working directory, which holds expect; *name is
    // set to its name.
    void expect_one_recording(testproc::child &c, const std::string &expect, std::string *name)
    {
        ASSERT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);
        const std::vector<std::string> raw = raw_files();
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(file(raw[0]), expect);
        *name = raw[0];
    }

    // args, and "-b 0" before them when the default receive buffer cannot
    // be had: without the right to exceed net.core.rmem_max it would add a
    // notice to every run.  A test's own -b still wins, coming later.
    static std::vector<std::string> with_buffer(std::vector<std::string> args)
    {
        if (!default_buffer_granted()) {
            args.insert(args.begin(), {"-b", "0"});
        }
        return args;
    }

    // True when this process may give a socket the recorder's default
    // receive buffer of 8 MiB.
    static bool default_buffer_granted()
    {
        static const bool granted = [] {
            int s = socket(AF_INET6, SOCK_DGRAM, 0);
            int size = 8 << 20;
            if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
                (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
            int got = 0;
            socklen_t len = sizeof got;
            (void)getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len);
            close(s);
            return got / 2 >= size;
        }();
        return granted;
    }

    std::string banner(const std::string &groups = "ff18:5100:: ", int mode = 1, int count = 1)
    {
        return "mode:" + std::to_string(mode) + " port:" + std::to_string(port_) +
               " mcg:" + std::to_string(count) + " [ " + groups + "]\n";
    }

    // The .raw files in the working directory, sorted.
    std::vector<std::string> raw_files() const
    {
        std::vector<std::string> raw;
        for (const auto &f : dir_.files()) {
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".raw") == 0) {
                raw.push_back(f);
            }
        }
        return raw;
    }

    std::string file(const std::string &name) const
    {
        return testproc::read_file(dir_.path() + "/" + name);
    }

    static bool is_log_name(const std::string &name)
    {
        static const std::regex re("[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.raw");
        return std::regex_match(name, re);
    }

    static std::string bytes(size_t n, int seed)
    {
        std::string s(n, '\0');
        unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
        for (auto &c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return s;
    }

    testproc::temp_dir dir_;
    int port_ = 0;
};

#endif
