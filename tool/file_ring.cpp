/*
 * Keeps finished files in the order they ended and unlinks one only after a fresh stat still shows
 * the same regular file. The header's templates take an entry out of the queue first, then call
 * the unlink and the reports here.
 */
#include "file_ring.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "escape.h"

void file_ring::add(const std::string &name, const std::string &path, const struct stat &st,
                    bool hook)
{
    files_.push_back({name, path, st.st_dev, st.st_ino, hook});
}

void file_ring::hook_ended(const std::string &path)
{
    for (entry &e : files_) {
        // If two entries share a path, one call clears only the oldest still waiting.
        if (e.hook && e.path == path) {
            e.hook = false;
            return;
        }
    }
}

file_ring::removal file_ring::unlink_if_ours(const entry &e, int *err) const
{
    struct stat st;
    // Links are not followed, so a symbolic link put in the file's place fails the regular-file
    // test.
    if (fstatat(dirfd_, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != e.dev || st.st_ino != e.ino) {
        return removal::gone;
    }
    if (unlinkat(dirfd_, e.name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return removal::gone;
        }
        *err = errno;
        return removal::failed;
    }
    return removal::removed;
}

// Worded as in mcgrab(1), DIAGNOSTICS.
void file_ring::report_removed(const std::string &path) const
{
    std::fprintf(out_, "mcgrab: removed %s\n", quoted(path.c_str()).c_str());
}

void file_ring::report_failed(const std::string &path, int err) const
{
    std::fprintf(out_, "mcgrab: cannot remove %s: %s\n", quoted(path.c_str()).c_str(),
                 std::strerror(err));
}
