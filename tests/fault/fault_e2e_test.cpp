// The recorder under faults, end to end: a disk that fills in the middle of
// a period, a working directory where the temporary file cannot be made,
// stop signals at random moments of a looping run, and a standard output
// whose reader is gone.  Each test runs the real binary in the private
// network namespace; the disk faults use a small tmpfs in a private mount
// namespace of the test process.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "tmpfs.h"

namespace {

using e2e::now_ms;
using e2e::wait_for_err;
using testproc::sleep_ms;

// Compares recorded bytes without printing them all: sizes and the first
// offset that differs.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        at++;
    }
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected, first difference at offset " << at;
}

// Fills the file system of dir until it refuses, then frees about keep
// bytes again.  Returns the filler's path, or "" on failure.
std::string fill_disk(const std::string &dir, off_t keep)
{
    std::string path = dir + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return "";
    }
    static const char block[65536] = {};
    off_t size = 0;
    for (;;) {
        ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) {
            break;
        }
        size += n;
    }
    bool ok = errno == ENOSPC && size > keep && ftruncate(fd, size / 4096 * 4096 - keep) == 0;
    close(fd);
    return ok ? path : "";
}

class fault_e2e : public mcgrab_e2e {
protected:
    // Sends count datagrams of size bytes; returns their bytes back to back.
    std::string burst(testproc::sender &tx, int count, size_t size, int seed)
    {
        std::string all;
        for (int i = 0; i < count; i++) {
            std::string d = bytes(size, seed * 1000 + i);
            EXPECT_TRUE(tx.send(d));
            all += d;
        }
        return all;
    }

    std::string report(const std::string &name, int packets)
    {
        return "[veth1] New log file: " + name + " (" + std::to_string(packets) + " packets)\n";
    }
};

TEST_F(fault_e2e, disk_that_fills_mid_period_is_reported_and_recording_resumes)
{
    MOUNT_TMPFS_OR_SKIP(m, dir_.path(), "size=1m");
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-l"}));
    testproc::sender tx("ff18:5100::", port_);

    const std::string a = burst(tx, 30, 1000, 1);
    ASSERT_TRUE(wait_for_err(c, "New log file", 1, 10000)) << c.err();
    auto first = raw_files();
    ASSERT_EQ(first.size(), 1u);

    // The disk now has room for about 16 KiB; the burst is 40 KB.
    std::string filler = fill_disk(dir_.path(), 16384);
    ASSERT_FALSE(filler.empty());
    const std::string b = burst(tx, 40, 1000, 2);
    ASSERT_TRUE(wait_for_err(c, "bytes were not written", 1, 10000)) << c.err();
    auto second = raw_files();
    ASSERT_EQ(second.size(), 2u);
    std::string name2 = second[0] == first[0] ? second[1] : second[0];
    const std::string got = file(name2);
    ASSERT_GT(got.size(), 0u) << "what fitted before the disk filled must be kept";
    ASSERT_LT(got.size(), b.size());
    EXPECT_TRUE(same_bytes(got, b.substr(0, got.size())));

    // Space returns: the next period records whole again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const std::string d = burst(tx, 10, 1000, 3);
    ASSERT_TRUE(wait_for_err(c, "New log file", 3, 10000)) << c.err();
    ASSERT_NO_FATAL_FAILURE(stop(c));

    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 3u);
    std::string name3;
    for (const auto &r : raw) {
        if (r != first[0] && r != name2) {
            name3 = r;
        }
    }
    EXPECT_TRUE(same_bytes(file(first[0]), a)) << "an earlier file must stay intact";
    EXPECT_TRUE(same_bytes(file(name2), got));
    EXPECT_TRUE(same_bytes(file(name3), d));
    EXPECT_EQ(dir_.files(), raw);
    EXPECT_EQ(c.err(), banner() + report(first[0], 30) +
                           "mcgrab: write error on rawfile.temp: No space left on device\n" +
                           report(name2, 40) + "Warning: " + std::to_string(b.size() - got.size()) +
                           " bytes were not written to " + name2 + "\n" + report(name3, 10));
}

TEST_F(fault_e2e, full_disk_under_standard_output_is_reported_per_period)
{
    testproc::temp_dir outdir;
    MOUNT_TMPFS_OR_SKIP(m, outdir.path(), "size=64k");
    std::string out_path = outdir.path() + "/out";
    testproc::child c;
    testproc::child::options opt;
    opt.stdout_path = out_path;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-w", "1"}, "ff18:5100::", opt));
    testproc::sender tx("ff18:5100::", port_);
    const std::string a = burst(tx, 100, 1316, 4);  // twice the disk
    ASSERT_TRUE(c.wait(10000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    const std::string got = testproc::read_file(out_path);
    ASSERT_GT(got.size(), 0u);
    EXPECT_TRUE(same_bytes(got, a.substr(0, got.size())));
    EXPECT_EQ(c.err(), banner() +
                           "mcgrab: write error on standard output: No space left on device\n"
                           "Warning: " +
                           std::to_string(a.size() - got.size()) +
                           " bytes were not written to standard output\n");
}

// The temporary file cannot be created: in the first period (read-only
// directory; root ignores permission bits, a read-only mount does not) and
// in a later one (no inode left), when the earlier file must stay.
TEST_F(fault_e2e, temp_file_that_cannot_be_created_ends_with_255)
{
    struct {
        const char *options;
        int bursts_before;
        const char *error;
    } cases[] = {
        {"size=64k,ro", 0, "Read-only file system"},
        {"size=64k,nr_inodes=2", 1, "No space left on device"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.options);
        testproc::temp_dir dir;
        MOUNT_TMPFS_OR_SKIP(m, dir.path(), k.options);
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        std::string earlier;
        if (k.bursts_before == 0) {
            // The recorder may end before its join can be seen.
            ASSERT_NO_FATAL_FAILURE(start(
                c, with_buffer({"-g", "ff18:5100::", "-p", std::to_string(port_), "-f", "-w", "1"}),
                opt));
        } else {
            ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-l"}, "ff18:5100::", opt));
            testproc::sender tx("ff18:5100::", port_);
            earlier = burst(tx, 5, 1316, 5);
        }
        ASSERT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 255);
        std::string expect_err = banner();
        std::vector<std::string> files;
        for (const auto &f : dir.files()) {
            files.push_back(f);
        }
        if (k.bursts_before > 0) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_TRUE(is_log_name(files[0])) << files[0];
            EXPECT_TRUE(same_bytes(testproc::read_file(dir.path() + "/" + files[0]), earlier));
            expect_err += report(files[0], 5);
        } else {
            EXPECT_TRUE(files.empty());
        }
        EXPECT_EQ(c.err(), expect_err + "Cannot open file for writing\n: " + k.error + "\n");
        port_++;
    }
}

// SIGTERM or SIGINT at a seeded random moment of a looping file-mode run:
// in the middle of a burst, in the idle second after it, or after the
// period was kept.  Never a half-named file, never a lost file: a period
// is kept exactly when its report was printed, a finished one with exactly
// the bytes of its burst, the one in progress with what came before the
// stop.  MCGRAB_FAULT_SEED picks another seed.
TEST_F(fault_e2e, stop_signals_at_random_moments_keep_exactly_the_finished_periods)
{
    const char *seed_text = std::getenv("MCGRAB_FAULT_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::atoi(seed_text)) : 8;
    std::mt19937 rng(seed);
    SCOPED_TRACE("MCGRAB_FAULT_SEED=" + std::to_string(seed));

    // The trials run side by side, each on a group, port and folder of its own.
    constexpr int kTrials = 8;
    constexpr int kBurstDatagrams = 20;
    constexpr int kTickMs = 10;
    struct trial {
        testproc::temp_dir dir;
        testproc::child c;
        std::string group;
        int port = 0;
        int sig = 0;
        int delay_ms = 0;  // after the start of the second burst
        bool signalled = false;
        std::string burst[2];
        std::unique_ptr<testproc::sender> tx;
    };
    std::vector<trial> trials(kTrials);
    for (int i = 0; i < kTrials; i++) {
        trial &t = trials[static_cast<size_t>(i)];
        t.group = "ff18::" + std::to_string(100 + i);
        t.port = port_ + i;
        t.sig = rng() % 2 == 0 ? SIGINT : SIGTERM;
        t.delay_ms = static_cast<int>(rng() % 2600);
        testproc::child::options opt;
        opt.cwd = t.dir.path();
        ASSERT_NO_FATAL_FAILURE(start(t.c,
                                      with_buffer({"-g", t.group, "-p", std::to_string(t.port),
                                                   "-i", "veth1", "-f", "-w", "1", "-l"}),
                                      opt));
        t.tx = std::make_unique<testproc::sender>(t.group.c_str(), t.port);
    }
    for (auto &t : trials) {
        ASSERT_TRUE(testns::wait_for_membership(t.group.c_str(), "veth1")) << t.group;
    }
    std::uniform_int_distribution<size_t> size(1, 1500);
    auto send_burst = [&](int b, int64_t start) {
        for (int i = 0; i < kBurstDatagrams; i++) {
            for (auto &t : trials) {
                std::string d = bytes(size(rng), static_cast<int>(rng() & 0xffff));
                ASSERT_TRUE(t.tx->send(d));
                t.burst[b] += d;
                if (b == 1 && !t.signalled && now_ms() - start >= t.delay_ms) {
                    t.c.signal(t.sig);
                    t.signalled = true;
                }
            }
            sleep_ms(kTickMs);  // paced: the signals fall at chosen moments of the burst
        }
    };
    ASSERT_NO_FATAL_FAILURE(send_burst(0, now_ms()));
    for (auto &t : trials) {
        ASSERT_TRUE(wait_for_err(t.c, "New log file", 1, 10000)) << t.c.err();
    }
    const int64_t start = now_ms();
    ASSERT_NO_FATAL_FAILURE(send_burst(1, start));
    const int64_t burst_end = now_ms() - start;
    for (bool pending = true; pending;) {
        pending = false;
        for (auto &t : trials) {
            if (!t.signalled && now_ms() - start >= t.delay_ms) {
                t.c.signal(t.sig);
                t.signalled = true;
            }
            pending = pending || !t.signalled;
        }
        sleep_ms(1);  // each signal at its own chosen moment
    }

    for (auto &t : trials) {
        SCOPED_TRACE("signal " + std::to_string(t.sig) + " at " + std::to_string(t.delay_ms) +
                     " ms of the second burst (" + std::to_string(burst_end) + " ms long)");
        ASSERT_TRUE(t.c.wait(5000));
        EXPECT_TRUE(t.c.exited());
        EXPECT_EQ(t.c.exit_code(), 0);
        auto files = t.dir.files();
        size_t kept = 0;
        for (const auto &f : files) {
            EXPECT_TRUE(is_log_name(f)) << "left behind: " << f;
        }
        for (size_t at = t.c.err().find("New log file"); at != std::string::npos;
             at = t.c.err().find("New log file", at + 1)) {
            kept++;
        }
        ASSERT_GE(kept, 1u);
        ASSERT_LE(kept, 2u);
        ASSERT_EQ(files.size(), kept) << t.c.err();
        // Names sort by time: the first burst's file comes first.
        EXPECT_TRUE(same_bytes(testproc::read_file(t.dir.path() + "/" + files[0]), t.burst[0]))
            << "burst 0";
        // A stop keeps what came of the second burst before it: nothing (no
        // file) when it came before the burst, all of it when it came well
        // after the burst, a leading part in between.
        if (kept == 2) {
            const std::string got = testproc::read_file(t.dir.path() + "/" + files[1]);
            EXPECT_TRUE(same_bytes(got, t.burst[1].substr(0, got.size()))) << "burst 1";
            EXPECT_GT(got.size(), 0u);
            if (t.delay_ms > burst_end + 300) {
                EXPECT_TRUE(same_bytes(got, t.burst[1])) << "burst 1";
            }
        }
        if (t.delay_ms > burst_end + 300) {
            EXPECT_EQ(kept, 2u);
        }
    }
}

// Standard output is a pipe whose reader is gone: the first write fails
// with EPIPE, the recorder says so and ends with status 1 at once instead
// of recording on into nothing.
TEST_F(fault_e2e, closed_standard_output_pipe_ends_the_run_with_status_1)
{
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "-l" : "no -l");
        testproc::child c;
        std::vector<std::string> args = {"-w", "5"};
        if (loop) {
            args.push_back("-l");
        }
        ASSERT_NO_FATAL_FAILURE(start_recorder_into_closed_pipe(c, args));
        testproc::sender tx("ff18:5100::", port_);
        int64_t sent_at = now_ms();
        // Datagrams go on coming: the recorder must not wait for the
        // stream to end, nor for the idle time.
        bool ended = false;
        for (int i = 0; i < 300 && !ended; i++) {
            ASSERT_TRUE(tx.send(bytes(1316, i)));
            sleep_ms(5);  // paced: the stream goes on while the recorder ends
            ended = c.wait(0);
        }
        ASSERT_TRUE(c.wait(5000));
        EXPECT_LT(now_ms() - sent_at, 4000);
        EXPECT_TRUE(c.exited()) << "ended by signal " << c.term_signal();
        EXPECT_EQ(c.exit_code(), 1);
        EXPECT_EQ(c.err(), banner() + "mcgrab: write error on standard output: Broken pipe\n");
        port_++;
    }
}

// What is named rawfile.temp when the recorder starts and is not a regular
// file: refused with status 1 at once, and nothing behind the name is ever
// opened: a link's target keeps its bytes (a dangling link's target is not
// created), a FIFO does not hold the recorder up.
TEST_F(fault_e2e, temp_name_that_is_not_a_regular_file_is_refused_untouched)
{
    const std::string victim_bytes = bytes(5000, 77);
    struct place {
        const char *name;
        const char *kind;
    } cases[] = {
        {"link_to_file", "a symbolic link"}, {"dangling_link", "a symbolic link"},
        {"link_to_fifo", "a symbolic link"}, {"fifo", "a FIFO"},
        {"directory", "a directory"},        {"socket", "a socket"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        testproc::temp_dir dir, elsewhere;
        const std::string temp = dir.path() + "/rawfile.temp";
        const std::string victim = elsewhere.path() + "/victim";
        const std::string name = k.name;
        int sock = -1;
        if (name == "link_to_file") {
            int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, victim_bytes.data(), victim_bytes.size()),
                      static_cast<ssize_t>(victim_bytes.size()));
            close(fd);
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        } else if (name == "dangling_link") {
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        } else if (name == "link_to_fifo") {
            ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        } else if (name == "fifo") {
            ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
        } else if (name == "directory") {
            ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
        } else {
            sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(sock, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(temp.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        const int64_t t0 = now_ms();
        // The recorder may end before its join can be seen: no membership wait.
        ASSERT_NO_FATAL_FAILURE(start(
            c, with_buffer({"-g", "ff18:5100::", "-p", std::to_string(port_), "-f", "-w", "1"}),
            opt));
        ASSERT_TRUE(c.wait(5000)) << "still running: held up by rawfile.temp";
        EXPECT_LT(now_ms() - t0, 3000);
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 1);
        EXPECT_EQ(c.err(), banner() + "mcgrab: rawfile.temp is " + k.kind +
                               ": refused, nothing was opened\n");
        struct stat st;
        EXPECT_EQ(lstat(temp.c_str(), &st), 0) << "rawfile.temp must stay where it was";
        if (name == "link_to_file") {
            EXPECT_TRUE(same_bytes(testproc::read_file(victim), victim_bytes));
        } else if (name == "dangling_link") {
            EXPECT_NE(lstat(victim.c_str(), &st), 0) << "the link's target was created";
        }
        EXPECT_TRUE(dir.files().empty() || name == "link_to_file" || name == "dangling_link")
            << "a file was made beside rawfile.temp";
        for (const auto &f : dir.files()) {
            EXPECT_FALSE(is_log_name(f)) << f;
        }
        if (sock >= 0) {
            close(sock);
        }
        port_++;
    }
}

// A rawfile.temp left by an earlier run (one that was killed, say) is kept
// under a log name from its modification time before recording begins;
// the name of that time being taken, the next free suffix.  Its bytes stay
// as they were.
TEST_F(fault_e2e, leftover_temp_file_is_kept_before_recording_begins)
{
    for (bool name_taken : {false, true}) {
        SCOPED_TRACE(name_taken ? "its name is taken" : "its name is free");
        testproc::temp_dir dir;
        const std::string left = bytes(20000, name_taken ? 5 : 6);
        const std::string temp = dir.path() + "/rawfile.temp";
        {
            int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, left.data(), left.size()), static_cast<ssize_t>(left.size()));
            close(fd);
        }
        const time_t mtime = time(nullptr) - 86400 * 3;  // three days ago
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
        char name[80];
        struct tm tm;
        localtime_r(&mtime, &tm);
        strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
        std::string kept_name = std::string(name) + ".raw";
        if (name_taken) {
            int fd = open((dir.path() + "/" + kept_name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "older", 5), 5);
            close(fd);
        }
        const std::string expect_kept = name_taken ? std::string(name) + "-1.raw" : kept_name;

        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        const std::string group = std::string("ff18:5100::") + (name_taken ? "a" : "b");
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1"}, group.c_str(), opt));
        testproc::sender tx(group.c_str(), port_);
        const std::string d = burst(tx, 5, 1316, 7);
        ASSERT_TRUE(c.wait(10000));
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_TRUE(same_bytes(testproc::read_file(dir.path() + "/" + expect_kept), left));
        if (name_taken) {
            EXPECT_EQ(testproc::read_file(dir.path() + "/" + kept_name), "older");
        }
        std::string fresh;
        for (const auto &f : dir.files()) {
            if (f != kept_name && f != expect_kept) {
                fresh = f;
            }
        }
        ASSERT_TRUE(is_log_name(fresh)) << fresh;
        EXPECT_TRUE(same_bytes(testproc::read_file(dir.path() + "/" + fresh), d));
        EXPECT_EQ(dir.files().size(), name_taken ? 3u : 2u);
        EXPECT_EQ(c.err(), banner(group + " ") +
                               "mcgrab: kept rawfile.temp left by an earlier run as " +
                               expect_kept + " (20000 bytes)\n" + report(fresh, 5));
        port_++;
    }
}

// A second recorder in the directory of a running one refuses to start
// and leaves the first one's file alone.
TEST_F(fault_e2e, temp_file_of_a_running_recorder_makes_a_second_one_refuse)
{
    testproc::child first;
    ASSERT_NO_FATAL_FAILURE(start_recorder(first, {"-f", "-w", "2"}));
    testproc::sender tx("ff18:5100::", port_);
    const std::string a = burst(tx, 10, 1316, 8);
    const std::string temp = dir_.path() + "/rawfile.temp";
    ASSERT_TRUE(testproc::wait_until(
        [&] {
            struct stat st;
            return e2e::rx_queue(port_) == 0 && stat(temp.c_str(), &st) == 0;
        },
        5000));

    testproc::child second;
    ASSERT_NO_FATAL_FAILURE(
        start(second, with_buffer({"-g", "ff18:5100::", "-p", std::to_string(port_ + 1), "-f"})));
    ASSERT_TRUE(second.wait(5000));
    EXPECT_TRUE(second.exited());
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_EQ(second.err(), "mode:1 port:" + std::to_string(port_ + 1) +
                                " mcg:1 [ ff18:5100:: ]\nmcgrab: rawfile.temp is in use by "
                                "another running recorder\n");

    const std::string b = burst(tx, 10, 1316, 9);
    ASSERT_TRUE(first.wait(10000));
    EXPECT_EQ(first.exit_code(), 0);
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(dir_.files(), raw);
    EXPECT_TRUE(same_bytes(file(raw[0]), a + b));
    EXPECT_EQ(first.err(), banner() + report(raw[0], 20));
}

}  // namespace

namespace {

// A sender whose numbering restarts at every second frame (pairs far
// apart) makes a file of every pair: a stop right after the last frame
// still ends the run within a second or so, and every file kept holds its
// frames, none is left empty, the names sort in their order.
TEST_F(fault_e2e, restart_after_restart_then_a_stop_leaves_no_empty_file)
{
    constexpr uint32_t kPairs = 3000;
    testproc::child c;
    // -C numbers the names (it never ends a file here), so that they sort.
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-C", "1G"}));
    testproc::sender tx("ff18:5100::", port_);
    std::vector<std::string> pair_payloads;
    const long limit = default_buffer_granted() ? (1L << 20) : (32L << 10);
    for (uint32_t p = 0; p < kPairs; p++) {
        std::string payloads;
        for (uint32_t k = 0; k < 2; k++) {
            const uint32_t n = p * 100000u + k;  // far from the pair before
            std::string f(1424, '\0');
            const char be[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
            f.replace(0, 4, be, 4);
            const std::string payload = bytes(1408, static_cast<int>(p * 2 + k));
            f.replace(16, 1408, payload);
            payloads += payload;
            ASSERT_TRUE(
                testproc::wait_until([&] { return e2e::rx_queue(port_) <= limit; }, 10000, 1));
            ASSERT_TRUE(tx.send(f));
        }
        pair_payloads.push_back(payloads);
    }
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(5000)) << "the stop was not honoured";
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    const auto names = e2e::reported_files(c.err());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(raw_files(), names) << "left behind, or not in the order of their names";
    EXPECT_EQ(dir_.files(), names) << "a temporary file stayed";
    for (size_t f = 0; f < names.size(); f++) {
        const std::string got = file(names[f]);
        ASSERT_FALSE(got.empty()) << names[f] << " is empty";
        if (f + 1 < names.size()) {
            ASSERT_TRUE(same_bytes(got, pair_payloads[f])) << names[f];
        } else {
            // The file in progress at the stop may have had only its first frame.
            ASSERT_EQ(pair_payloads[f].compare(0, got.size(), got), 0) << names[f];
        }
    }
}

}  // namespace
