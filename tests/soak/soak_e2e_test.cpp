// The recorder under load and over many periods, end to end in the private
// network namespace:
//  - a looping file-mode run over many periods keeps its open descriptors
//    and its resident memory flat;
//  - a million header-mode frames with seeded loss, reordering and
//    duplicates end up in the file exactly as a model of the sequencer
//    says, with the model's counts in the report.
//
// Sizes for longer runs: MCGRAB_SOAK_BURSTS (bursts of the -w 1 run,
// default 6; 200 for the full soak) and MCGRAB_SOAK_FRAMES (default
// 1000000).  MCGRAB_SOAK_SEED picks another seed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

using e2e::count_of;
using e2e::now_ms;
using e2e::rx_queue;
using e2e::wait_for_err;
using testproc::sleep_ms;

long env_number(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Open descriptors of a process, apart from the temporary file of the
// period in progress (opened as soon as the previous period has ended).
int open_fds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        ssize_t len = readlink((path + "/" + e->d_name).c_str(), target, sizeof target - 1);
        std::string t(target, len > 0 ? static_cast<size_t>(len) : 0);
        const std::string temp = "/rawfile.temp";
        if (t.size() >= temp.size() && t.compare(t.size() - temp.size(), temp.size(), temp) == 0) {
            continue;
        }
        n++;
    }
    closedir(d);
    return n;
}

// Resident memory of a process in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

class soak_e2e : public mcgrab_e2e {
protected:
    void SetUp() override
    {
        mcgrab_e2e::SetUp();
        // Memory freed by the recorder must not be held back by the address
        // sanitizer's quarantine, or it would look like growth.
        std::string asan =
            std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(),
               1);
    }
};

// A burst of datagrams per period, each period ended by a one-second idle
// time-out (-w 1), so that the file cycle (create, write, rename, report)
// runs once per burst.
TEST_F(soak_e2e, looping_recorder_keeps_descriptors_and_memory_flat)
{
    // Growth is measured from the end of a warm-up to the end: the first
    // bursts settle the allocator and put the first chunks of the queue to
    // use (as far as a burst backs it up; under ThreadSanitizer their shadow
    // memory comes then too, up to 1.4 MiB by the third). A leak of one
    // stream buffer per period would be 25 MiB.
    const long bursts = env_number("MCGRAB_SOAK_BURSTS", 6);
    struct {
        const char *idle;
        long periods;
        int datagrams_per_period;
        long warm_up;
    } runs[] = {
        {"1", bursts, 40, std::min(3L, bursts - 1)},
    };
    std::mt19937 rng(static_cast<unsigned>(env_number("MCGRAB_SOAK_SEED", 5)));
    // Where the recorder cannot have its 8 MiB receive buffer, a burst is
    // sent no faster than it reads, so that the kernel drops nothing.
    const bool big = default_buffer_granted();
    for (const auto &r : runs) {
        SCOPED_TRACE(std::string("-w ") + r.idle);
        testproc::temp_dir dir;
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", r.idle, "-l"}, "ff18:5100::", opt));
        testproc::sender tx("ff18:5100::", port_);
        std::vector<std::string> sent;
        int fds_warm = -1;
        long rss_warm = -1;
        long rss_peak = 0;
        constexpr int kStep = 10;  // -w -1: periods sent before waiting
        for (long p = 0; p < r.periods;) {
            long until = r.datagrams_per_period == 1 ? std::min(p + kStep, r.periods) : p + 1;
            for (; p < until; p++) {
                std::string period;
                for (int i = 0; i < r.datagrams_per_period; i++) {
                    // Sizes up to 9000 from the start, so the warm-up touches
                    // every page that later periods use.
                    std::string d = bytes(1 + rng() % 9000, static_cast<int>(rng() & 0xffff));
                    // Version 0 in the top bits: never taken for RTP, whose
                    // numbers, read from random bytes, would count as lost.
                    d[0] = static_cast<char>(d[0] & 0x3f);
                    while (!big && rx_queue(port_) > (32 << 10)) {
                        sleep_ms(1);  // polls until the recorder has taken most of its queue
                    }
                    ASSERT_TRUE(tx.send(d));
                    period += d;
                }
                sent.push_back(period);
            }
            ASSERT_TRUE(wait_for_err(c, "New log file", static_cast<size_t>(p), 10000))
                << "period " << p << "\n"
                << c.err();
            if (p >= r.warm_up && fds_warm < 0) {
                fds_warm = open_fds(c.pid());
                rss_warm = rss_kib(c.pid());
            }
            rss_peak = std::max(rss_peak, rss_kib(c.pid()));
            if (fds_warm >= 0) {
                ASSERT_EQ(open_fds(c.pid()), fds_warm) << "descriptors grew by period " << p;
            }
        }
        const int fds_end = open_fds(c.pid());
        const long rss_end = rss_kib(c.pid());
        c.signal(SIGTERM);
        ASSERT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);

        EXPECT_GT(fds_warm, 0);
        EXPECT_EQ(fds_end, fds_warm);
        EXPECT_LE(rss_end - rss_warm, 1024)
            << "resident memory grew from " << rss_warm << " KiB to " << rss_end << " KiB (peak "
            << rss_peak << " KiB)";
        // Every period is a file of its own with exactly its datagrams.
        auto files = dir.files();
        ASSERT_EQ(files.size(), sent.size());
        std::vector<std::string> got, want = sent;
        for (const auto &f : files) {
            EXPECT_TRUE(is_log_name(f)) << f;
            got.push_back(testproc::read_file(dir.path() + "/" + f));
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << "the files do not hold exactly the periods sent";
        EXPECT_EQ(count_of(c.err(), "New log file"), sent.size());
        EXPECT_EQ(count_of(c.err(), "Warning"), 0u) << c.err();
        port_++;
    }
}

// The payload of frame n: a pattern of its own, 8 bytes at a time.
void fill_payload(uint32_t n, unsigned char *p)
{
    uint64_t x = (static_cast<uint64_t>(n) << 32 | 0x9e3779b9u) * 0x2545f4914f6cdd1dull;
    for (int i = 0; i < 1408; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
}

TEST_F(soak_e2e, million_header_mode_frames_match_the_model_byte_for_byte)
{
    const auto frames = static_cast<uint32_t>(env_number("MCGRAB_SOAK_FRAMES", 1000000));
    std::mt19937 rng(static_cast<unsigned>(env_number("MCGRAB_SOAK_SEED", 5)));

    // What is sent: every number once, in order, then ~1% lost, ~1% sent
    // again a few places later, and ~2% swapped with one up to 7 places on.
    std::vector<uint32_t> order;
    order.reserve(frames + frames / 50);
    for (uint32_t n = 0; n < frames; n++) {
        if (rng() % 100 != 0 || n + 1 == frames) {
            order.push_back(n);
        }
        if (rng() % 100 == 0) {
            order.push_back(n > 3 ? n - 3 : n);
        }
    }
    for (size_t i = 0; i + 8 < order.size(); i++) {
        if (rng() % 50 == 0) {
            std::swap(order[i], order[i + 1 + rng() % 7]);
        }
    }

    // The model: a number is written when it is not below the number
    // expected; the numbers it skips become zero frames, the ones below
    // are counted as late.  (No number is ever far from the expected one.)
    std::vector<bool> written(frames, false);
    int64_t expected = 0;
    int64_t lost = 0;
    int64_t late = 0;
    for (uint32_t n : order) {
        if (n < expected) {
            late++;
            continue;
        }
        lost += n - expected;
        written[n] = true;
        expected = static_cast<int64_t>(n) + 1;
    }

    // The file takes 1408 bytes per slot: skip where the disk cannot hold it.
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir_.path().c_str(), &fs), 0);
    const uint64_t need = static_cast<uint64_t>(expected) * 1408 + (256u << 20);
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < need) {
        GTEST_SKIP() << "needs " << (need >> 20) << " MiB free in " << dir_.path()
                     << " (set TMPDIR or MCGRAB_SOAK_FRAMES)";
    }

    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-f", "-w", "1", "-H"}));
    testproc::sender tx("ff18:5100::", port_);
    // With its 8 MiB receive buffer the recorder's queue may fill to 1 MiB;
    // at the kernel's default (about 208 KiB, when the test may not raise
    // it) the queue is read more often and kept under 64 KiB.
    const bool big = default_buffer_granted();
    const size_t check_every = big ? 128 : 16;
    const long queue_limit = big ? (1 << 20) : (64 << 10);
    unsigned char frame[1424];
    std::memset(frame, 0xa5, 16);  // the rest of the header is not recorded
    for (size_t i = 0; i < order.size(); i++) {
        // Keep the recorder's socket far from full: a drop there would be
        // the kernel's, not the recorder's.
        if (i % check_every == 0) {
            while (rx_queue(port_) > queue_limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        const uint32_t n = order[i];
        frame[0] = static_cast<unsigned char>(n >> 24);
        frame[1] = static_cast<unsigned char>(n >> 16);
        frame[2] = static_cast<unsigned char>(n >> 8);
        frame[3] = static_cast<unsigned char>(n);
        fill_payload(n, frame + 16);
        ASSERT_TRUE(tx.send(frame, sizeof frame));
    }
    ASSERT_TRUE(c.wait(120000));
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);

    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    std::string report =
        "[veth1] New log file: " + raw[0] + " (" + std::to_string(expected) + " packets)\n";
    if (lost != 0) {
        report += "Warning: Lost " + std::to_string(lost) +
                  " frames of 1408 payload bytes, now filled with padding bytes (0)\n";
    }
    if (late != 0) {
        report += "Warning: " + std::to_string(late) + " late or repeated frames dropped\n";
    }
    EXPECT_EQ(c.err(), banner() + report);

    // The file, slot by slot.
    int fd = open((dir_.path() + "/" + raw[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr size_t kSlotsPerRead = 1024;
    std::vector<unsigned char> got(kSlotsPerRead * 1408), want(kSlotsPerRead * 1408);
    int64_t slot = 0;
    int64_t first_bad = -1;
    for (;;) {
        ssize_t n = read(fd, got.data(), got.size());
        if (n <= 0) {
            break;
        }
        ASSERT_EQ(n % 1408, 0) << "the file is not whole 1408-byte slots";
        const int64_t slots = n / 1408;
        for (int64_t k = 0; k < slots; k++) {
            unsigned char *w = want.data() + k * 1408;
            if (slot + k < frames && written[static_cast<size_t>(slot + k)]) {
                fill_payload(static_cast<uint32_t>(slot + k), w);
            } else {
                std::memset(w, 0, 1408);
            }
            if (first_bad < 0 && std::memcmp(w, got.data() + k * 1408, 1408) != 0) {
                first_bad = slot + k;
            }
        }
        slot += slots;
    }
    close(fd);
    EXPECT_EQ(slot, expected) << "slots in the file";
    EXPECT_EQ(first_bad, -1) << "first slot that differs from the model";
}

}  // namespace
