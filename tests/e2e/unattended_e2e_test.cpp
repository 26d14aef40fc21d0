// Unattended recording end to end: the ring of files (-W) with a hook that
// holds its file, the free-space floor (--min-free) on a small private
// tmpfs, the service manager's notifications (a socket of the test stands
// in for systemd) and the status line that SIGUSR1 asks for.  Each test
// runs the real binary in the private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_lines.h"
#include "tmpfs.h"

namespace {

using e2e::count_of;
using e2e::now_ms;
using e2e::reported_files;
using e2e::wait_for_err;

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

uint64_t free_bytes(const std::string &dir)
{
    struct statvfs v;
    return statvfs(dir.c_str(), &v) == 0 ? static_cast<uint64_t>(v.f_bavail) * v.f_frsize : 0;
}

// text as a regular expression that matches only itself.
std::string literal(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
    return static_cast<bool>(out.flush());
}

// An AF_UNIX datagram socket that stands in for the service manager:
// NOTIFY_SOCKET names its path.
class notify_socket {
public:
    explicit notify_socket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~notify_socket()
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
        }
    }
    notify_socket(const notify_socket &) = delete;
    notify_socket &operator=(const notify_socket &) = delete;

    bool ok() const { return fd_ >= 0; }

    struct message {
        int64_t at_ms;
        std::string text;
    };

    // The next message, waiting up to timeout_ms; false when none came.
    bool next(message *m, int timeout_ms)
    {
        struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            return false;
        }
        *m = {now_ms(), std::string(buf, static_cast<size_t>(n))};
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class unattended_e2e : public mcgrab_e2e {
protected:
    std::string report(const std::string &name, int packets)
    {
        return "[veth1] New log file: " + name + " (" + std::to_string(packets) + " packets)\n";
    }

    // A hook that holds its file until FILE.go appears beside it (at most
    // about 20 s), then notes "done FILE" in log.
    std::string holding_hook(const std::string &log)
    {
        const std::string script = hooks_.path() + "/hold.sh";
        EXPECT_TRUE(
            write_file(script, "#!/bin/sh\nn=0\nwhile [ ! -e \"$1.go\" ] && [ $n -lt 400 ]; "
                               "do sleep 0.05; n=$((n+1)); done\necho \"done $1\" >> '" +
                                   log + "'\n"));
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        return script;
    }

    // Lets the hook of file end, and waits until it has.
    void release(const std::string &file, const std::string &log)
    {
        ASSERT_TRUE(write_file(dir_.path() + "/" + file + ".go", ""));
        ASSERT_TRUE(testproc::wait_until(
            [&] { return count_of(testproc::read_file(log), "done " + file + "\n") == 1; }, 10000,
            10))
            << testproc::read_file(log);
    }

    testproc::temp_dir hooks_;  // beside the tmpfs
};

// -W 2 with -C cutting a file per datagram: once three files are finished
// the oldest goes, but only once its hook has ended, and the younger ones
// wait for it; at the end the files whose hooks ended are trimmed and those
// whose hooks run are left.  A .raw file this run did not make stays.
TEST_F(unattended_e2e, ring_removes_the_oldest_file_once_its_hook_has_ended)
{
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=4m");
    const std::string foreign = "19990101-000000.raw";
    ASSERT_TRUE(write_file(dir_.path() + "/" + foreign, "not made by this run"));
    const std::string log = hooks_.path() + "/hook.log";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-f", "-C", "1000", "-W", "2", "-e", holding_hook(log)}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> sent;
    for (int i = 0; i < 4; i++) {
        sent.push_back(bytes(1000, i));
        ASSERT_TRUE(tx.send(sent.back()));
    }
    ASSERT_TRUE(wait_for_err(c, "New log file", 3, 10000)) << c.err();
    const std::vector<std::string> f = reported_files(c.err());
    ASSERT_EQ(f.size(), 3u);
    // Three finished, one more than -W: the oldest's hook still runs.
    EXPECT_EQ(raw_files(), (std::vector<std::string>{foreign, f[0], f[1], f[2]}));

    // The second file's hook ends first: the oldest still holds the ring.
    ASSERT_NO_FATAL_FAILURE(release(f[1], log));
    ASSERT_NO_FATAL_FAILURE(release(f[0], log));
    ASSERT_TRUE(wait_for_err(c, "mcgrab: removed", 1, 5000)) << c.err();
    EXPECT_FALSE(exists(dir_.path() + "/" + f[0]));
    EXPECT_EQ(file(f[1]), sent[1]);
    EXPECT_EQ(file(f[2]), sent[2]);

    // The stop finishes the fourth file: the second (its hook ended) goes,
    // the third and fourth (their hooks run) stay.
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const std::vector<std::string> all = reported_files(c.err());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(c.err(), banner() + report(f[0], 1) + report(f[1], 1) + report(f[2], 1) +
                           "mcgrab: removed " + f[0] + "\n" + report(all[3], 1) +
                           "mcgrab: removed " + f[1] + "\n");
    EXPECT_EQ(raw_files(), (std::vector<std::string>{foreign, f[2], all[3]}));
    EXPECT_EQ(file(foreign), "not made by this run");
    EXPECT_EQ(file(f[2]), sent[2]);
    EXPECT_EQ(file(all[3]), sent[3]);
    ASSERT_NO_FATAL_FAILURE(release(f[2], log));
    ASSERT_NO_FATAL_FAILURE(release(all[3], log));
}

// A file that is no longer the one this run finished (replaced under its
// name) is not removed, and the ring goes on with the next.
TEST_F(unattended_e2e, ring_leaves_a_file_replaced_under_its_name)
{
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=4m");
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-C", "1000", "-W", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    ASSERT_TRUE(tx.send(bytes(1000, 1)));
    ASSERT_TRUE(tx.send(bytes(1000, 2)));
    ASSERT_TRUE(wait_for_err(c, "New log file", 1, 10000)) << c.err();
    const std::string first = reported_files(c.err())[0];
    // Replaced by another file of the same name.
    const std::string path = dir_.path() + "/" + first;
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_file(path, "someone else's"));
    ASSERT_TRUE(tx.send(bytes(1000, 3)));
    ASSERT_TRUE(tx.send(bytes(1000, 4)));
    ASSERT_TRUE(wait_for_err(c, "mcgrab: removed", 1, 10000)) << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const std::vector<std::string> f = reported_files(c.err());
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(c.err(), banner() + report(f[0], 1) + report(f[1], 1) + report(f[2], 1) +
                           "mcgrab: removed " + f[1] + "\n" + report(f[3], 1) + "mcgrab: removed " +
                           f[2] + "\n");
    EXPECT_EQ(file(first), "someone else's");
    EXPECT_EQ(raw_files(), (std::vector<std::string>{f[0], f[3]}));
}

// --min-free on a 1 MiB tmpfs: the oldest files of this run go as the
// floor is reached; when nothing of this run is left to remove the
// datagrams are counted, not written, and writing resumes once the space is
// back.  A file this run did not make is never removed.
TEST_F(unattended_e2e, free_space_floor_removes_old_files_then_holds_writing)
{
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=1m");
    const std::string foreign = "19990101-000000.raw";
    ASSERT_TRUE(write_file(dir_.path() + "/" + foreign, bytes(100000, 99)));
    const uint64_t floor = 700 * 1024;
    const std::string summary = hooks_.path() + "/summary.jsonl";
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(
        start_recorder(c, {"-f", "-C", "40000", "--min-free", "700k", "-j", summary}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> sent;
    auto send_one = [&](int seed) {
        sent.push_back(bytes(1000, seed));
        ASSERT_TRUE(testproc::wait_until([&] { return e2e::rx_queue(port_) <= 32768; }, 10000, 1));
        ASSERT_TRUE(tx.send(sent.back()));
    };
    // Ten files of 40 datagrams, and the first of the eleventh.
    for (int i = 0; i < 401; i++) {
        ASSERT_NO_FATAL_FAILURE(send_one(i));
    }
    ASSERT_TRUE(wait_for_err(c, "New log file", 10, 10000)) << c.err();
    std::vector<std::string> f = reported_files(c.err());
    ASSERT_EQ(f.size(), 10u);
    // The oldest went first, one after the other, as each next file began
    // (a removal is reported once its file is gone); what is left is above
    // the floor but for the file in progress.
    std::vector<std::string> removed;
    const std::regex removal("mcgrab: removed ([^\n]*)\n");
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            c.drain();
            removed.clear();
            const std::string err = c.err();
            for (std::sregex_iterator it(err.begin(), err.end(), removal), end; it != end; ++it) {
                removed.push_back((*it)[1]);
            }
            return raw_files().size() == 1 + f.size() - removed.size() &&
                   free_bytes(dir_.path()) + 40960 + 4096 >= floor;
        },
        5000, 10))
        << c.err();
    ASSERT_GE(removed.size(), 3u) << c.err();
    ASSERT_LT(removed.size(), 10u);
    for (size_t i = 0; i < f.size(); i++) {
        if (i < removed.size()) {
            EXPECT_EQ(removed[i], f[i]);
            EXPECT_FALSE(exists(dir_.path() + "/" + f[i]));
        } else {
            std::string want;
            for (size_t k = i * 40; k < i * 40 + 40; k++) {
                want += sent[k];
            }
            EXPECT_TRUE(file(f[i]) == want) << f[i];
            EXPECT_EQ(size_of(dir_.path() + "/" + f[i]), 40000);
        }
    }

    // Someone else fills the disk to below the floor: every finished file
    // of this run goes, and then nothing more is written.
    const std::string filler = dir_.path() + "/filler";
    const uint64_t now_free = free_bytes(dir_.path());
    ASSERT_GT(now_free, floor - 300 * 1024);
    ASSERT_TRUE(write_file(filler, std::string(now_free - (floor - 300 * 1024), 'x')));
    for (int i = 401; i < 441; i++) {  // the rest of the eleventh file, and the twelfth begins
        ASSERT_NO_FATAL_FAILURE(send_one(i));
    }
    ASSERT_TRUE(
        wait_for_err(c, "mcgrab: write error on rawfile.temp: No space left on device", 1, 10000))
        << c.err();
    ASSERT_TRUE(wait_for_err(c, "mcgrab: removed", 11, 5000)) << c.err();
    EXPECT_EQ(raw_files(), std::vector<std::string>{foreign});

    // The space is back: within about a second the file in progress is
    // written again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const std::string temp = dir_.path() + "/rawfile.temp";
    const off_t held = size_of(temp);
    int seed = 441;
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            send_one(seed++);
            return size_of(temp) > held;
        },
        5000, 50))
        << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));

    f = reported_files(c.err());
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(file(foreign), bytes(100000, 99));
    const std::string last = file(f[11]);
    const int in_last = seed - 440;  // the datagrams of the twelfth file
    ASSERT_GT(last.size(), 0u);
    ASSERT_EQ(last.size() % 1000, 0u);
    // What was written is the tail of what the file got, datagram by datagram.
    const size_t written = last.size() / 1000;
    for (size_t k = 0; k < written; k++) {
        EXPECT_EQ(last.substr(k * 1000, 1000), sent[sent.size() - written + k]) << k;
    }
    const std::string unwritten = std::to_string((in_last - static_cast<int>(written)) * 1000);
    EXPECT_NE(c.err().find(report(f[11], in_last) + "Warning: " + unwritten +
                           " bytes were not written to " + f[11] + "\n"),
              std::string::npos)
        << c.err();
    const std::vector<nlohmann::json> lines = json_lines(summary);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[11]["datagrams"], in_last);
    EXPECT_EQ(lines[11]["unwritten_bytes"], (in_last - static_cast<int>(written)) * 1000);
    EXPECT_EQ(lines[0]["unwritten_bytes"], 0);
}

// The test socket in NOTIFY_SOCKET gets READY once the group shows joined,
// STATUS about once a second with the counts, WATCHDOG at half of
// WATCHDOG_USEC when WATCHDOG_PID is the recorder's (none for another PID),
// and STOPPING on a stop request.
TEST_F(unattended_e2e, service_manager_is_notified)
{
    const struct {
        bool own_pid;
        const char *what;
    } cases[] = {{true, "watchdog for this recorder"}, {false, "watchdog for another process"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = hooks_.path() + "/notify.sock";
        notify_socket ns(path);
        ASSERT_TRUE(ns.ok());
        ASSERT_EQ(setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
        ASSERT_EQ(setenv("WATCHDOG_USEC", "400000", 1), 0);
        ASSERT_EQ(setenv("WATCHDOG_PID", "1", 1), 0);
        // The recorder's own PID: the shell's, which exec keeps.
        std::vector<std::string> args = {
            "/bin/sh", "-c",
            k.own_pid ? "WATCHDOG_PID=$$ exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"", MCGRAB_BINARY};
        for (const auto &a :
             with_buffer({"-g", "ff18:5100::", "-p", std::to_string(port_), "-i", "veth1", "-q"})) {
            args.push_back(a);
        }
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir_.path();
        ASSERT_TRUE(c.start(args, opt));
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");

        notify_socket::message msg;
        ASSERT_TRUE(ns.next(&msg, 5000)) << "no READY";
        const std::vector<std::string> joined = testns::joined_on("ff18:5100::");
        EXPECT_NE(std::find(joined.begin(), joined.end(), "veth1"), joined.end())
            << "READY before the join";
        EXPECT_EQ(msg.text, k.own_pid ? "READY=1\nWATCHDOG=1" : "READY=1");

        // In the second run a transport stream whose continuity counter
        // skips once: STATUS counts it as the status line does.
        static const int counters[] = {0, 1, 2, 4, 5};
        testproc::sender tx("ff18:5100::", port_);
        for (int i = 0; i < 5; i++) {
            std::string d = bytes(100, i);
            d[0] = 0x01;  // never taken for RTP
            if (!k.own_pid) {
                d = std::string(188, '\xff');
                d[0] = 0x47;
                d[1] = 0x01;  // PID 0x100
                d[2] = 0x00;
                d[3] = static_cast<char>(0x10 | counters[i]);  // payload only
            }
            ASSERT_TRUE(tx.send(d));
        }
        std::vector<int64_t> statuses, watchdogs;
        std::string last_status;
        const int64_t from = now_ms();
        while (now_ms() - from < 3500 && ns.next(&msg, 1500)) {
            if (msg.text.rfind("STATUS=", 0) == 0) {
                statuses.push_back(msg.at_ms);
                last_status = msg.text;
                EXPECT_TRUE(std::regex_match(
                    msg.text, std::regex("STATUS=[0-9]+ datagrams, [0-9]+\\.[0-9]{2} Mbit/s, "
                                         "[0-9]+ dropped(, [0-9]+ cc errors)?")))
                    << msg.text;
            } else if (msg.text == "WATCHDOG=1") {
                watchdogs.push_back(msg.at_ms);
            } else {
                ADD_FAILURE() << "unexpected message: " << msg.text;
            }
        }
        EXPECT_EQ(last_status, k.own_pid
                                   ? "STATUS=5 datagrams, 0.00 Mbit/s, 0 dropped"
                                   : "STATUS=5 datagrams, 0.00 Mbit/s, 0 dropped, 1 cc errors");
        // About once a second: three or four in 3.5 s.
        EXPECT_GE(statuses.size(), 3u);
        EXPECT_LE(statuses.size(), 5u);
        if (k.own_pid) {
            // Every 200 ms, as half of 400 ms asks.
            ASSERT_GE(watchdogs.size(), 10u);
            EXPECT_LE(watchdogs.size(), 20u);
            for (size_t i = 1; i < watchdogs.size(); i++) {
                EXPECT_LE(watchdogs[i] - watchdogs[i - 1], 400) << i;
            }
        } else {
            EXPECT_EQ(watchdogs.size(), 0u);
        }
        c.signal(SIGTERM);
        bool stopping = false;
        while (!stopping && ns.next(&msg, 5000)) {
            stopping = msg.text == "STOPPING=1";
        }
        EXPECT_TRUE(stopping);
        ASSERT_TRUE(c.wait(5000));
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_EQ(c.out().size(), k.own_pid ? 500u : 5 * 188u);
    }
}

// SIGUSR1 prints one status line on standard error, also into a pipe and
// with -q, with the counts so far; the recording goes on and keeps every
// datagram.  A sender is not ended by it.
TEST_F(unattended_e2e, sigusr1_prints_one_status_line_and_recording_goes_on)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-q"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string all;
    for (int i = 0; i < 3; i++) {
        all += bytes(100, i);
        ASSERT_TRUE(tx.send(bytes(100, i)));
    }
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_err(c, "rawfile.temp\n", 1, 5000)) << c.err();
    for (int i = 3; i < 5; i++) {
        all += bytes(100, i);
        ASSERT_TRUE(tx.send(bytes(100, i)));
    }
    ASSERT_TRUE(e2e::wait_for_receive_wait(c, port_));
    c.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_err(c, "rawfile.temp\n", 2, 5000)) << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const std::vector<std::string> f = reported_files(c.err());
    ASSERT_EQ(f.size(), 1u);
    const std::string line = "mcgrab: 0:00:[0-9]{2}  ";
    const std::string tail = " Mbit/s  0 dropped  rawfile\\.temp\n";
    EXPECT_TRUE(std::regex_match(
        c.err(), std::regex(literal(banner()) + line + "3 datagrams  300 B  [0-9]+\\.[0-9]{2}" +
                            tail + line + "5 datagrams  500 B  [0-9]+\\.[0-9]{2}" + tail +
                            "\\[veth1\\] New log file: [0-9-]+\\.raw \\(5 packets\\)\n")))
        << c.err();
    EXPECT_EQ(file(f[0]), all);

    // A sender goes on.
    testproc::child tx2;
    start(tx2, {"-x", "-i", "veth0", "-p", std::to_string(port_), "-R", "1M", "-c", "100"});
    ASSERT_TRUE(wait_for_err(tx2, "mode:3", 1, 5000));
    tx2.signal(SIGUSR1);
    ASSERT_TRUE(tx2.wait(10000));
    EXPECT_TRUE(tx2.exited());
    EXPECT_EQ(tx2.exit_code(), 0);
    EXPECT_EQ(tx2.err(), banner("ff18:5100:: ", 3));
}

}  // namespace
