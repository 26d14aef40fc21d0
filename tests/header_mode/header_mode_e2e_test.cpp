// Header mode end to end: sequenced frames sent in the private namespace,
// the real binary recording them with -H; exact file bytes, report and
// loss warning.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../tool/e2e.h"

namespace {

using testproc::sleep_ms;

constexpr size_t kPayload = 1408;

class header_mode_e2e : public mcgrab_e2e {
protected:
    // A frame: big-endian number, 12 header bytes of noise, then the payload.
    static std::string frame(uint32_t number, size_t len, int seed)
    {
        std::string f = bytes(len, seed);
        const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                            static_cast<char>(number >> 8), static_cast<char>(number)};
        f.replace(0, 4, be, 4);
        return f;
    }

    static std::string report(const std::string &name, unsigned packets)
    {
        return "[veth1] New log file: " + name + " (" + std::to_string(packets) + " packets)\n";
    }

    static std::string warning(int lost)
    {
        return "Warning: Lost " + std::to_string(lost) +
               " frames of 1408 payload bytes, now filled with padding bytes (0)\n";
    }

    static std::string mismatch(size_t len)
    {
        return "Expected header length mismatch " + std::to_string(len) + " != 1424!\n";
    }
};

struct sent_frame {
    uint32_t number;
    size_t len;
};

struct file_case {
    const char *name;
    std::vector<sent_frame> frames;
    std::vector<int> slots;  // indexes of the frames whose payloads fill the file, -1 = zeros
    unsigned packets;
    int lost;
    std::vector<size_t> mismatched;  // lengths reported as mismatched, in order
};

TEST_F(header_mode_e2e, file_holds_payloads_in_number_order_with_report)
{
    const file_case cases[] = {
        {"in_order", {{0, 1424}, {1, 1424}, {2, 1424}}, {0, 1, 2}, 3, 0, {}},
        {"one_missing", {{0, 1424}, {1, 1424}, {3, 1424}, {4, 1424}}, {0, 1, -1, 2, 3}, 5, 1, {}},
        {"first_frame_five", {{5, 1424}}, {-1, -1, -1, -1, -1, 0}, 6, 5, {}},
        {"repeat_dropped",
         {{0, 1424}, {1, 1424}, {2, 1424}, {1, 1424}, {3, 1424}},
         {0, 1, 2, 4},
         4,
         0,
         {}},
        {"top_bit_dropped", {{0, 1424}, {0x80000001u, 1424}, {1, 1424}}, {0, 2}, 2, 0, {}},
        {"short_and_oversized",
         {{0, 1000}, {1, 1424}, {2, 3000}, {3, 12}},
         {0, 1, 2},
         3,
         0,
         {1000, 3000, 12}},
    };
    int k = 0;
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.name);
        // A group of its own per case, so no earlier membership is mistaken
        // for this recorder's join.
        const std::string group = "ff18:5100::" + std::to_string(++k);
        testproc::temp_dir dir;
        testproc::child c;
        testproc::child::options opt;
        opt.cwd = dir.path();
        ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1"}, group.c_str(), opt));
        testproc::sender tx(group.c_str(), port_);
        std::vector<std::string> sent;
        for (size_t i = 0; i < fc.frames.size(); i++) {
            const int seed = k * 100 + static_cast<int>(i);
            sent.push_back(frame(fc.frames[i].number, fc.frames[i].len, seed));
            ASSERT_TRUE(tx.send(sent.back()));
        }
        ASSERT_TRUE(c.wait(10000));
        EXPECT_TRUE(c.exited());
        EXPECT_EQ(c.exit_code(), 0);

        std::string expect;
        for (int s : fc.slots) {
            expect += s < 0 ? std::string(kPayload, '\0') : sent[static_cast<size_t>(s)].substr(16);
        }
        auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(is_log_name(files[0])) << files[0];
        std::string got = testproc::read_file(dir.path() + "/" + files[0]);
        EXPECT_EQ(got.size(), expect.size());
        EXPECT_TRUE(got == expect) << "file bytes differ";

        std::string err = banner(group + " ");
        for (size_t len : fc.mismatched) err += mismatch(len);
        err += report(files[0], fc.packets);
        if (fc.lost != 0) err += warning(fc.lost);
        EXPECT_EQ(c.err(), err);
        port_++;
    }
}

TEST_F(header_mode_e2e, every_period_starts_again_at_number_zero)
{
    // The second burst starts at 0 again; its frames must not be taken as
    // late.  The third burst starts at 2: two zero frames of its own.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1", "-l"}));
    testproc::sender tx("ff18:5100::", port_);
    const std::vector<std::vector<uint32_t>> bursts = {{0, 1, 2}, {0, 1}, {2, 3}};
    std::vector<std::string> expect;
    int seed = 0;
    for (const auto &burst : bursts) {
        std::string e;
        if (burst[0] != 0) e.append(burst[0] * kPayload, '\0');
        for (uint32_t n : burst) {
            std::string f = frame(n, 1424, ++seed);
            ASSERT_TRUE(tx.send(f));
            e += f.substr(16);
        }
        expect.push_back(e);
        sleep_ms(1600);
    }
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(5000));
    EXPECT_EQ(c.exit_code(), 0);
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(dir_.files(), raw);
    for (size_t i = 0; i < raw.size(); i++) {
        EXPECT_TRUE(file(raw[i]) == expect[i]) << raw[i];
    }
    EXPECT_EQ(c.err(), banner() + report(raw[0], 3) + report(raw[1], 2) + report(raw[2], 4) +
                           warning(2));
}

TEST_F(header_mode_e2e, standard_output_gets_the_payloads_only)
{
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    std::string expect;
    for (uint32_t n : {0u, 2u, 1u, 3u}) {
        std::string f = frame(n, 1424, static_cast<int>(n));
        ASSERT_TRUE(tx.send(f));
        if (n == 2) expect += std::string(kPayload, '\0');
        if (n != 1) expect += f.substr(16);
    }
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_TRUE(c.out() == expect) << "standard output differs (" << c.out().size() << " bytes)";
    EXPECT_EQ(c.err(), banner());
    EXPECT_TRUE(dir_.files().empty());
}

TEST_F(header_mode_e2e, stop_request_cuts_a_huge_zero_fill_short)
{
    // Frame 0x7ffffff0 after frame 0 asks for some 2^31 zero frames (about
    // 3 TB); a stop request must end the run within about a second and
    // keep the file with the frames written so far.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder(c, {"-H", "-f", "-w", "1"}));
    testproc::sender tx("ff18:5100::", port_);
    const std::string first = frame(0, 1424, 1);
    ASSERT_TRUE(tx.send(first));
    ASSERT_TRUE(tx.send(frame(0x7ffffff0u, 1424, 2)));

    // Wait until the fill is under way.
    const std::string temp = dir_.path() + "/rawfile.temp";
    bool filling = false;
    for (int i = 0; i < 500 && !filling; i++) {
        struct stat st;
        filling = stat(temp.c_str(), &st) == 0 && st.st_size >= 4 * 1024 * 1024;
        if (!filling) sleep_ms(10);
    }
    ASSERT_TRUE(filling) << "no zero fill seen in rawfile.temp";

    auto t0 = std::chrono::steady_clock::now();
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(5000)) << "still running 5 s after SIGTERM";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_LT(ms, 2000);
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exit_code(), 0);
    auto raw = raw_files();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(dir_.files(), raw) << "no rawfile.temp may remain";
    const std::string got = file(raw[0]);
    ASSERT_EQ(got.size() % kPayload, 0u);
    const size_t slots = got.size() / kPayload;
    ASSERT_GE(slots, 2u);
    EXPECT_TRUE(got.substr(0, kPayload) == first.substr(16));
    EXPECT_EQ(got.find_first_not_of('\0', kPayload), std::string::npos) << "zeros only after frame 0";
    EXPECT_EQ(c.err(), banner() + report(raw[0], static_cast<unsigned>(slots)) +
                           warning(static_cast<int>(slots - 1)));
}

TEST_F(header_mode_e2e, closed_standard_output_pipe_cuts_a_huge_zero_fill_short)
{
    // The same fill into a pipe whose reader is gone: the run ends with
    // status 1 at once instead of copying terabytes of zeros into nothing.
    testproc::child c;
    ASSERT_NO_FATAL_FAILURE(start_recorder_into_closed_pipe(c, {"-H", "-w", "5"}));
    testproc::sender tx("ff18:5100::", port_);
    ASSERT_TRUE(tx.send(frame(0, 1424, 1)));
    ASSERT_TRUE(tx.send(frame(0x7ffffff0u, 1424, 2)));
    ASSERT_TRUE(c.wait(4000)) << "still filling into a closed pipe";
    EXPECT_TRUE(c.exited()) << "ended by signal " << c.term_signal();
    EXPECT_EQ(c.exit_code(), 1);
    EXPECT_EQ(c.err(), banner() + "mcgrab: write error on standard output: Broken pipe\n");
}

}  // namespace
