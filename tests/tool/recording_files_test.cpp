// Files of a recording, in the test's own process: the temporary file's
// creation, lock and leftovers, keeping under a log name, the directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <climits>
#include <cstdint>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "recording_files.h"

namespace {

// Runs the functions that create, keep and discard a recording's files against real files in a
// temporary directory, and checks the results by reading that directory back. The fixture holds
// the directory and a descriptor open on it; the functions under test mostly take the descriptor
// and work on names relative to it, while the checks go through full paths. GoogleTest builds a
// new fixture for each test, so no files or descriptor carry over. The tests that only build names
// need no directory, but they change the time zone or the collation locale of the whole process
// and put them back before they end.
class recording_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // O_DIRECTORY makes the open fail on anything but a directory, so a bad path ends the test
        // here and not later in a call that uses dirfd_.
        dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd_, 0);
    }
    // Runs before dir_ is destroyed, so the descriptor is closed while the fixture still owns the
    // directory. It also runs when SetUp failed; close(-1) then only returns EBADF.
    void TearDown() override { close(dirfd_); }

    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

    // Returns void because ASSERT_NE needs that, and a failed assertion leaves only this helper,
    // not the calling test. An existing file of that name is emptied first.
    void write_file(const std::string &name, const std::string &bytes) const
    {
        FILE *f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    static std::string report(const temp_file_result &r, const char *dir = nullptr)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        temp_file_report(&r, dir, out);
        // buf and len are only settled once the stream is flushed or closed, so the string must be
        // built after this call. The buffer comes from malloc and is the caller's to free.
        std::fclose(out);
        std::string s(buf, len);
        free(buf);
        return s;
    }

    // Expected names are built by the same function that the code under test is checked against,
    // so these tests hold in any time zone. The exact text of a name is pinned separately, under
    // UTC.
    static std::string log_name(time_t t, int suffix, uint64_t number = 0)
    {
        char name[LOG_NAME_SIZE];
        EXPECT_EQ(make_log_name(t, number, suffix, name, sizeof name), 0);
        return name;
    }

    // Keeps a new file holding bytes under the log name for t and number.
    std::string keep_new(time_t t, uint64_t number, log_name_search *search,
                         const std::string &bytes)
    {
        // Each call can reuse this source name, because keeping renames the file away to its log
        // name.
        write_file("new", bytes);
        char name[LOG_NAME_SIZE];
        EXPECT_EQ(keep_as_log_file(dirfd_, "new", t, number, search, name, sizeof name), 0)
            << std::strerror(errno);
        return name;
    }

    testproc::temp_dir dir_;
    int dirfd_ = -1;
};

// One process can play two recorders here, because a flock lock belongs to the open file
// description: a second open of the same file conflicts with the first even inside one process.
TEST_F(recording_files, new_temp_file_is_created_empty_and_locked)
{
    temp_file_result r;
    int fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(r.status, TEMP_FILE_OK);
    EXPECT_FALSE(r.kept);
    EXPECT_EQ(report(r), "");
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int other = open(path("rawfile.temp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // LOCK_NB makes the attempt fail at once; without it the test would wait forever on the lock
    // that fd holds.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the temporary file is not locked";
    close(other);

    // While it is held, a second creation refuses and leaves it alone.
    ASSERT_EQ(write(fd, "abc", 3), 3);
    // The three bytes written before this make a truncated or replaced file show up in the content
    // check below.
    temp_file_result second;
    EXPECT_EQ(temp_file_create(dirfd_, &second), -1);
    EXPECT_EQ(second.status, TEMP_FILE_IN_USE);
    EXPECT_EQ(report(second, "/srv/rec"),
              "mcgrab: /srv/rec/rawfile.temp is in use by another running recorder\n");
    EXPECT_EQ(testproc::read_file(path("rawfile.temp")), "abc");
    close(fd);
}

TEST_F(recording_files, leftover_is_kept_under_its_modification_time)
{
    const time_t mtime = 1700000000;
    write_file("rawfile.temp", "left over");
    // Set after the content is written, since a later write would move the modification time
    // again.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(dirfd_, "rawfile.temp", times, 0), 0);
    // With suffixes 0 and 1 taken for that second, the leftover has to land on suffix 2, and
    // neither of these may be overwritten.
    write_file(log_name(mtime, 0), "taken");
    write_file(log_name(mtime, 1), "taken too");

    temp_file_result r;
    int fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(r.kept_name, log_name(mtime, 2));
    // The directory is given with a trailing slash, which must not be doubled in the message. The
    // 9 bytes are the length of "left over".
    EXPECT_EQ(report(r, "rec/"), "mcgrab: kept rec/rawfile.temp left by an earlier run as rec/" +
                                     log_name(mtime, 2) + " (9 bytes)\n");
    EXPECT_EQ(testproc::read_file(path(log_name(mtime, 2))), "left over");
    EXPECT_EQ(testproc::read_file(path(log_name(mtime, 0))), "taken");
    EXPECT_EQ(testproc::read_file(path(log_name(mtime, 1))), "taken too");
    EXPECT_EQ(testproc::read_file(path("rawfile.temp")), "") << "a fresh temporary file";
    close(fd);
}

TEST_F(recording_files, keep_and_discard_act_only_on_their_own_file)
{
    const time_t t = 1700000100;
    temp_file_result r;
    int fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    // Someone puts another file in its place: it is neither renamed nor removed.
    ASSERT_EQ(unlinkat(dirfd_, "rawfile.temp", 0), 0);
    // The name is the same but the file is another one, while fd still refers to the unlinked
    // original. Keeping and discarding must therefore compare the file behind fd with the one
    // behind the name.
    write_file("rawfile.temp", "not ours");
    char name[LOG_NAME_SIZE];
    EXPECT_EQ(temp_file_keep(dirfd_, fd, t, 0, nullptr, name, sizeof name), -1);
    temp_file_discard(dirfd_, fd);
    EXPECT_EQ(testproc::read_file(path("rawfile.temp")), "not ours");
    // Also shows that the refused keep left no log name behind.
    EXPECT_EQ(dir_.files(), std::vector<std::string>{"rawfile.temp"});
    close(fd);

    ASSERT_EQ(unlinkat(dirfd_, "rawfile.temp", 0), 0);
    fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ours", 4), 4);
    ASSERT_EQ(temp_file_keep(dirfd_, fd, t, 0, nullptr, name, sizeof name), 0);
    EXPECT_EQ(name, log_name(t, 0));
    EXPECT_EQ(testproc::read_file(path(name)), "ours");
    close(fd);

    fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    temp_file_discard(dirfd_, fd);
    close(fd);
    // Only the file kept before remains: discarding removed the second temporary file and nothing
    // else.
    EXPECT_EQ(dir_.files(), std::vector<std::string>{log_name(t, 0)});
}

TEST(log_names, numbered_names_and_suffixes)
{
    // Names carry local time, so the zone is fixed to make the expected text below the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t t = 1797903000;  // 2026-12-22 01:30:00 UTC
    // Number 0 and suffix 0 are left out of the name. Other numbers are padded to six digits and
    // grow beyond that uncut: 42 with suffix 3 gives -000042-3. The last row is the longest, 51
    // characters, so LOG_NAME_SIZE must be at least 52.
    const struct {
        uint64_t number;
        int suffix;
        const char *name;
    } cases[] = {
        {0, 0, "20261222-013000.raw"},
        {0, 7, "20261222-013000-7.raw"},
        {1, 0, "20261222-013000-000001.raw"},
        {42, 3, "20261222-013000-000042-3.raw"},
        {999999, 0, "20261222-013000-999999.raw"},
        {1000000, 0, "20261222-013000-1000000.raw"},
        {UINT64_MAX, INT32_MAX, "20261222-013000-18446744073709551615-2147483647.raw"},
    };
    for (const auto &k : cases) {
        char name[LOG_NAME_SIZE];
        ASSERT_EQ(make_log_name(t, k.number, k.suffix, name, sizeof name), 0) << k.name;
        EXPECT_STREQ(name, k.name);
        // One byte short of the terminator: refused, never cut.
        EXPECT_EQ(make_log_name(t, k.number, k.suffix, name, std::strlen(k.name)), -1) << k.name;
    }
    unsetenv("TZ");
    tzset();
}

// The names of numbered files sort into their recording order, in the C
// locale and in a UTF-8 one, across seconds and with taken names.
TEST(log_names, numbered_names_sort_in_recording_order)
{
    setenv("TZ", "UTC", 1);
    tzset();
    std::vector<std::string> made;
    const time_t t0 = 1797903000;
    // Listed in recording order, with steps from 9 to 10 and 99 to 100, where unpadded numbers
    // would sort wrongly ("10" before "9").
    const struct {
        time_t t;
        uint64_t number;
        int suffix;
    } files[] = {{t0, 1, 0},        {t0, 2, 0},       {t0, 3, 1},      {t0, 9, 0},
                 {t0, 10, 0},       {t0 + 1, 11, 0},  {t0 + 1, 99, 2}, {t0 + 1, 100, 0},
                 {t0 + 59, 101, 0}, {t0 + 60, 102, 0}};
    for (const auto &f : files) {
        char name[LOG_NAME_SIZE];
        ASSERT_EQ(make_log_name(f.t, f.number, f.suffix, name, sizeof name), 0);
        made.push_back(name);
    }
    unsetenv("TZ");
    tzset();
    for (const char *locale : {"C", "C.UTF-8", "en_US.UTF-8"}) {
        if (setlocale(LC_COLLATE, locale) == nullptr) {
            continue;  // not on this machine
        }
        std::vector<std::string> sorted = made;
        // strcoll follows the LC_COLLATE set just above, and a locale may weigh the hyphens and
        // dots differently from plain byte order.
        std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
            return std::strcoll(a.c_str(), b.c_str()) < 0;
        });
        EXPECT_EQ(sorted, made) << locale;
    }
    setlocale(LC_COLLATE, "C");
}

// Many files of the same second: each gets the next free name with a
// single rename, and names taken by others are stepped over.
TEST_F(recording_files, names_of_one_second_are_found_where_the_last_one_ended)
{
    const time_t t = 1700000200;
    const struct {
        uint64_t number;
    } runs[] = {{0}, {7}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.number);
        write_file(log_name(t, 0, run.number), "taken");
        write_file(log_name(t, 3, run.number), "taken");
        // One search state serves all calls of a run and must start zeroed. With suffixes 0 and 3
        // taken, the six files get 1, 2, 4, 5, 6 and 7.
        log_name_search search{};
        std::vector<std::string> names;
        for (int i = 0; i < 6; i++) {
            names.push_back(keep_new(t, run.number, &search, std::to_string(i)));
        }
        const std::vector<std::string> expect = {
            log_name(t, 1, run.number), log_name(t, 2, run.number), log_name(t, 4, run.number),
            log_name(t, 5, run.number), log_name(t, 6, run.number), log_name(t, 7, run.number)};
        EXPECT_EQ(names, expect);
        for (size_t i = 0; i < names.size(); i++) {
            EXPECT_EQ(testproc::read_file(path(names[i])), std::to_string(i));
        }
        EXPECT_EQ(testproc::read_file(path(log_name(t, 3, run.number))), "taken");
        // Having removed the earlier files, the search does not go back:
        // the next name still comes after them.
        ASSERT_EQ(unlinkat(dirfd_, names[0].c_str(), 0), 0);
        // Suffix 1 is free again, yet 8 is expected, so a later file never gets an earlier name
        // within the second.
        EXPECT_EQ(keep_new(t, run.number, &search, "x"), log_name(t, 8, run.number));
        // Another second, or another number, starts from the plain name.
        EXPECT_EQ(keep_new(t + 1, run.number, &search, "y"), log_name(t + 1, 0, run.number));
    }
}

TEST_F(recording_files, paths_and_directories)
{
    char buf[64];
    const struct {
        const char *dir;
        const char *expect;
    } cases[] = {{nullptr, "x.raw"}, {"rec", "rec/x.raw"}, {"rec/", "rec/x.raw"}, {"/", "/x.raw"}};
    for (const auto &k : cases) {
        ASSERT_EQ(recording_path(k.dir, "x.raw", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, k.expect);
    }
    // 70 characters plus "/x.raw" and the terminator need 77 bytes, more than the 64 of buf:
    // refused, not cut.
    EXPECT_EQ(recording_path(std::string(70, 'd').c_str(), "x.raw", buf, sizeof buf), -1);

    int fd = recording_dir_open(dir_.path().c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(recording_dir_open((dir_.path() + "/missing").c_str()), -1);
    // errno is part of what callers get from a failed open, so it is checked before any other call
    // can change it.
    EXPECT_EQ(errno, ENOENT);
    write_file("plain", "");
    EXPECT_EQ(recording_dir_open(path("plain").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
