// A small tmpfs in a private mount namespace of the test process, for
// end-to-end tests whose recorder must meet a full or read-only disk.
#ifndef MCGRAB_TEST_TMPFS_H
#define MCGRAB_TEST_TMPFS_H

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "netns.h"

// A tmpfs mounted over a directory in the test process's own mount
// namespace (entered on first use; the children inherit it).  Unmounted
// when the object goes.
class tmpfs_mount {
public:
    tmpfs_mount(const std::string &dir, const std::string &options) : dir_(dir)
    {
        static const std::string entered = [] {
            if (unshare(CLONE_NEWNS) != 0) {
                return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::string("mount --make-rprivate /: ") + std::strerror(errno);
            }
            return std::string();
        }();
        reason_ = entered;
        if (reason_.empty() && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason_ = "mount -t tmpfs -o " + options + ": " + std::strerror(errno);
        }
        mounted_ = reason_.empty();
    }
    ~tmpfs_mount()
    {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;

    // "" when mounted, else why not.
    const std::string &reason() const { return reason_; }

private:
    std::string dir_;
    std::string reason_;
    bool mounted_ = false;
};

// Skips the test when m could not be mounted (fails it where the private
// namespaces are required).
#define MOUNT_OR_SKIP(m)                                                                           \
    do {                                                                                           \
        if (!(m).reason().empty()) {                                                               \
            if (::testns::required()) {                                                            \
                FAIL() << "private tmpfs required: " << (m).reason();                              \
            }                                                                                      \
            GTEST_SKIP() << "no private tmpfs: " << (m).reason();                                  \
        }                                                                                          \
    } while (0)

// Mounts a tmpfs with options over dir as the object m, for the rest of the
// scope, or skips the test as MOUNT_OR_SKIP does.
#define MOUNT_TMPFS_OR_SKIP(m, dir, options)                                                       \
    tmpfs_mount m((dir), (options));                                                               \
    MOUNT_OR_SKIP(m)

#endif
