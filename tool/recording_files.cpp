/*
 * Creates the temporary file of a recording, later moves it to a log name that is still free, and
 * rescues one an earlier run left behind. temp_file_create takes the directory lock and tries an
 * exclusive create; when the name is taken, judge_leftover moves the old file away through
 * keep_as_log_file and the create is tried again. The flock on the temporary file itself lasts as
 * long as its descriptor stays open and marks it as in use to other recorders. temp_file_keep and
 * temp_file_discard act by name, so both first check that the name still leads to the caller's
 * descriptor. The outcome of a create travels in temp_file_result, from which temp_file_report
 * prints; the other calls return -1 on failure.
 */
#include "recording_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"

namespace {

constexpr const char *kTempName = TEMP_FILE_NAME;
constexpr int kMaxNameTries = 100000;  // taken names tried for one file at most
constexpr int kCreateTries = 8;        // the name vanished or changed under us that often: give up

// The directory lock: held while rawfile.temp is created or judged, so that
// no other recorder sees it between its creation and its lock.  File
// systems without flock on directories go without it.
class dir_lock {
public:
    explicit dir_lock(int dirfd) : fd_(dirfd)
    {
        // A signal can interrupt the wait for the lock, so EINTR tries again; any other error
        // gives up.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Tells the destructor that there is nothing to unlock. A descriptor opened with
                // O_PATH (see recording_dir_open) ends up here too, since flock refuses it.
                fd_ = -1;
                return;
            }
        }
    }
    ~dir_lock()
    {
        if (fd_ >= 0) {
            (void)flock(fd_, LOCK_UN);
        }
    }
    dir_lock(const dir_lock &) = delete;
    dir_lock &operator=(const dir_lock &) = delete;

private:
    // Borrowed from the caller and never closed here; -1 when the lock is not held.
    int fd_;
};

// Inode numbers are unique only within one file system, so the device has to match as well.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when name in dirfd is still the file open as fd.
bool name_leads_to(int dirfd, const char *name, int fd)
{
    struct stat by_name;
    struct stat by_fd;
    // A link put in the file's place is compared as the link itself and so does not match. A
    // failing stat counts as no match too.
    return fstatat(dirfd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &by_fd) == 0 &&
           same_file(by_name, by_fd);
}

// Expects the S_IFMT bits alone; with permission bits left in, no case would match.
const char *type_name(mode_t type)
{
    switch (type) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "not a regular file";
    }
}

// After gone or kept the caller tries its create again; refused ends the attempt, with the reason
// already in the result.
enum class leftover { gone, kept, refused };

// rawfile.temp exists.  Keeps it when it is a regular file that no running
// recorder holds.  Called under the directory lock.
leftover judge_leftover(int dirfd, temp_file_result *r)
{
    struct stat st;
    if (fstatat(dirfd, kTempName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return leftover::gone;
        }
        r->status = TEMP_FILE_CANNOT_CREATE;
        r->error = errno;
        return leftover::refused;
    }
    // Checked before the open, because merely opening a FIFO or a device can have effects.
    if (!S_ISREG(st.st_mode)) {
        r->status = TEMP_FILE_NOT_REGULAR;
        r->file_type = st.st_mode & S_IFMT;
        return leftover::refused;
    }
    // Opened only to test its lock: never through a link, never waiting.
    // Read-write where permitted, as some file systems lock only files
    // open for writing.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dirfd, kTempName, O_RDWR | flags);
    if (fd < 0 && errno == EACCES) {
        fd = openat(dirfd, kTempName, O_RDONLY | flags);
    }
    if (fd < 0) {
        if (errno == ENOENT) {
            return leftover::gone;
        }
        r->status = TEMP_FILE_CANNOT_CREATE;
        r->error = errno;
        return leftover::refused;
    }
    struct stat opened;
    // The name may have come to lead to another file between the fstatat and the open, so the type
    // and identity are checked again on the descriptor.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(st, opened)) {
        close(fd);
        return leftover::gone;  // replaced meanwhile: judge it again
    }
    // A running recorder holds this lock from temp_file_create on, so LOCK_NB fails at once with
    // EWOULDBLOCK instead of waiting for its end.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            r->status = TEMP_FILE_IN_USE;
            return leftover::refused;
        }
        // No locks here at all: a running recorder cannot be told from a
        // leftover, and a leftover is kept all the same.
    }
    char name[LOG_NAME_SIZE];
    // Named by the time of its last write, without a number. The descriptor, and with it any lock
    // taken above, is held until the move is over.
    int kept = keep_as_log_file(dirfd, kTempName, opened.st_mtime, 0, nullptr, name, sizeof name);
    // Saved first, as close may overwrite errno.
    int err = errno;
    close(fd);
    if (kept != 0) {
        r->status = TEMP_FILE_NOT_KEPT;
        r->error = err;
        return leftover::refused;
    }
    r->kept = true;
    std::memcpy(r->kept_name, name, sizeof name);
    r->kept_size = opened.st_size;
    return leftover::kept;
}

}  // namespace

// Builds the local time, then the number and the suffix, each left out when 0: number 7 with
// suffix 2 ends in "-000007-2.raw". Returns -1 when the time cannot be converted or the name would
// be cut short.
int make_log_name(time_t t, uint64_t number, int suffix, char *buf, size_t size)
{
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return -1;
    }
    int n = std::snprintf(buf, size, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return -1;
    }
    size_t at = static_cast<size_t>(n);
    if (number > 0) {
        n = std::snprintf(buf + at, size - at, "-%06llu", static_cast<unsigned long long>(number));
        if (n < 0 || static_cast<size_t>(n) >= size - at) {
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    if (suffix > 0) {
        n = std::snprintf(buf + at, size - at, "-%d.raw", suffix);
    } else {
        n = std::snprintf(buf + at, size - at, ".raw");
    }
    return n >= 0 && static_cast<size_t>(n) < size - at ? 0 : -1;
}

int keep_as_log_file(int dirfd, const char *from, time_t t, uint64_t number,
                     log_name_search *search, char *name, size_t size)
{
    int suffix = 0;
    // The remembered suffix holds only for the same time and number. It merely saves trying names
    // known to be taken: after a file got suffix 0, the next one starts at 1.
    if (search != nullptr && search->found && search->t == t && search->number == number) {
        suffix = search->next_suffix;
    }
    // Stopping below INT_MAX also keeps the suffix + 1 stored in the search from overflowing.
    for (int tries = 0; tries < kMaxNameTries && suffix < INT_MAX; tries++, suffix++) {
        if (make_log_name(t, number, suffix, name, size) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Check and move are one step in the kernel, so a file that appears under the name
        // meanwhile is not overwritten.
        bool kept = renameat2(dirfd, from, dirfd, name, RENAME_NOREPLACE) == 0;
        if (!kept && errno == EEXIST) {
            continue;
        }
        // EINVAL and ENOSYS mean the flag or the call is not supported and lead to the hard link;
        // other errors are final, with errno left for the caller.
        if (!kept && errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
        if (!kept) {
            // A file system without RENAME_NOREPLACE: a hard link never
            // replaces either.
            if (linkat(dirfd, from, dirfd, name, 0) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return -1;
            }
            (void)unlinkat(dirfd, from, 0);
        }
        if (search != nullptr) {
            *search = {true, t, number, suffix + 1};
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

// Returns a descriptor the caller must close, or -1 with the reason in r. With a leftover present,
// the first round moves it away and the second creates the file.
int temp_file_create(int dirfd, temp_file_result *r)
{
    *r = temp_file_result{};
    dir_lock lock(dirfd);
    for (int tries = 0; tries < kCreateTries; tries++) {
        // O_EXCL: never an existing file, and never through a link, not
        // even a dangling one.
        int fd = openat(dirfd, kTempName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)flock(fd, LOCK_EX | LOCK_NB);  // new, so free; none where unsupported
            r->status = TEMP_FILE_OK;
            return fd;
        }
        if (errno != EEXIST) {
            r->status = TEMP_FILE_CANNOT_CREATE;
            r->error = errno;
            return -1;
        }
        if (judge_leftover(dirfd, r) == leftover::refused) {
            return -1;
        }
    }
    r->status = TEMP_FILE_CANNOT_CREATE;
    r->error = EEXIST;
    return -1;
}

void temp_file_report(const temp_file_result *r, const char *dir, FILE *out)
{
    char path[4096];
    if (recording_path(dir, kTempName, path, sizeof path) != 0) {
        std::snprintf(path, sizeof path, "%s", kTempName);
    }
    const std::string temp = quoted(path);
    // Independent of the status: a leftover may have been kept and the create then have succeeded
    // or failed.
    if (r->kept) {
        char kept[4096];
        if (recording_path(dir, r->kept_name, kept, sizeof kept) != 0) {
            std::snprintf(kept, sizeof kept, "%s", r->kept_name);
        }
        std::fprintf(out, "mcgrab: kept %s left by an earlier run as %s (%lld bytes)\n",
                     temp.c_str(), quoted(kept).c_str(), static_cast<long long>(r->kept_size));
    }
    switch (r->status) {
    case TEMP_FILE_IN_USE:
        std::fprintf(out, "mcgrab: %s is in use by another running recorder\n", temp.c_str());
        break;
    case TEMP_FILE_NOT_REGULAR:
        std::fprintf(out, "mcgrab: %s is %s: refused, nothing was opened\n", temp.c_str(),
                     type_name(r->file_type));
        break;
    case TEMP_FILE_NOT_KEPT:
        std::fprintf(out, "mcgrab: cannot keep %s left by an earlier run: %s\n", temp.c_str(),
                     std::strerror(r->error));
        break;
    // TEMP_FILE_CANNOT_CREATE prints nothing here; its errno value stays in r->error.
    default:
        break;
    }
}

// An empty name on failure means the temporary file was no longer the caller's; after a failed
// move, name holds the last one tried.
int temp_file_keep(int dirfd, int fd, time_t t, uint64_t number, log_name_search *search,
                   char *name, size_t size)
{
    if (!name_leads_to(dirfd, kTempName, fd)) {
        errno = ENOENT;
        if (size > 0) {
            name[0] = '\0';
        }
        return -1;
    }
    return keep_as_log_file(dirfd, kTempName, t, number, search, name, size);
}

// Leaves fd open, and leaves alone a file that has taken over the name.
void temp_file_discard(int dirfd, int fd)
{
    if (name_leads_to(dirfd, kTempName, fd)) {
        (void)unlinkat(dirfd, kTempName, 0);
    }
}

int recording_path(const char *dir, const char *name, char *buf, size_t size)
{
    int n;
    if (dir == nullptr) {
        n = std::snprintf(buf, size, "%s", name);
    } else {
        size_t len = std::strlen(dir);
        // The length test keeps an empty dir from being read before its start.
        const char *sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
        n = std::snprintf(buf, size, "%s%s%s", dir, sep, name);
    }
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int recording_dir_open(const char *dir)
{
    const char *path = dir != nullptr ? dir : ".";
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);  // a directory one may not list
    }
    if (fd < 0) {
        return -1;
    }
    // Creating and renaming entries need write and search permission, tested for the effective
    // user as the later calls will be. The current directory, used when dir is null, is not
    // tested.
    if (dir != nullptr && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
