// Files of a recording, in the test's own process: the temporary file's
// creation, lock and leftovers, keeping under a log name, the directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "process.h"
#include "recording_files.h"

namespace {

class recording_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override { close(dirfd_); }

    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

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
        std::fclose(out);
        std::string s(buf, len);
        free(buf);
        return s;
    }

    static std::string log_name(time_t t, int suffix)
    {
        char name[LOG_NAME_SIZE];
        EXPECT_EQ(make_log_name(t, suffix, name, sizeof name), 0);
        return name;
    }

    testproc::temp_dir dir_;
    int dirfd_ = -1;
};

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
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the temporary file is not locked";
    close(other);

    // While it is held, a second creation refuses and leaves it alone.
    ASSERT_EQ(write(fd, "abc", 3), 3);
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
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(dirfd_, "rawfile.temp", times, 0), 0);
    write_file(log_name(mtime, 0), "taken");
    write_file(log_name(mtime, 1), "taken too");

    temp_file_result r;
    int fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(r.kept_name, log_name(mtime, 2));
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
    write_file("rawfile.temp", "not ours");
    char name[LOG_NAME_SIZE];
    EXPECT_EQ(temp_file_keep(dirfd_, fd, t, name, sizeof name), -1);
    temp_file_discard(dirfd_, fd);
    EXPECT_EQ(testproc::read_file(path("rawfile.temp")), "not ours");
    EXPECT_EQ(dir_.files(), std::vector<std::string>{"rawfile.temp"});
    close(fd);

    ASSERT_EQ(unlinkat(dirfd_, "rawfile.temp", 0), 0);
    fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ours", 4), 4);
    ASSERT_EQ(temp_file_keep(dirfd_, fd, t, name, sizeof name), 0);
    EXPECT_EQ(name, log_name(t, 0));
    EXPECT_EQ(testproc::read_file(path(name)), "ours");
    close(fd);

    fd = temp_file_create(dirfd_, &r);
    ASSERT_GE(fd, 0);
    temp_file_discard(dirfd_, fd);
    close(fd);
    EXPECT_EQ(dir_.files(), std::vector<std::string>{log_name(t, 0)});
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
    EXPECT_EQ(recording_path(std::string(70, 'd').c_str(), "x.raw", buf, sizeof buf), -1);

    int fd = recording_dir_open(dir_.path().c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(recording_dir_open((dir_.path() + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    write_file("plain", "");
    EXPECT_EQ(recording_dir_open(path("plain").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
