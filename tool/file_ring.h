// The finished files of one run that -W (--max-files) and --min-free may
// remove, oldest first.  Only files this run made are in it: each is known
// by its name in the recording directory and by its device and inode as it
// was finished, and a name that leads to another file by the time of its
// removal (renamed, replaced) is left alone and forgotten.  A file is
// removed only once its -e hook has ended.
#ifndef MCGRAB_FILE_RING_H
#define MCGRAB_FILE_RING_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

class file_ring {
public:
    // dirfd: the recording directory (stays the caller's).  out: where the
    // lines "mcgrab: removed NAME" go.
    file_ring(int dirfd, FILE *out) : dirfd_(dirfd), out_(out) {}

    // A file of this run was finished: name in the directory, path as the
    // messages show it (the directory as the user named it), st its
    // fstat(2).  hook: its -e hook has not ended yet.
    void add(const std::string &name, const std::string &path, const struct stat &st, bool hook);

    // The hook of the file at path ended (or could not be started).
    void hook_ended(const std::string &path);

    enum class step {
        removed,    // a file was removed (or its removal failed, reported)
        forgotten,  // the oldest was no longer this run's file
        none,       // nothing can be removed now
    };

    // While more than max files are in the ring, removes the oldest one;
    // when its hook still runs, nothing is removed (in_order), or the
    // oldest whose hook has ended goes instead (!in_order).  before is
    // called before each message line.
    template <typename Before>
    void keep_at_most(size_t max, bool in_order, Before before)
    {
        while (files_.size() > max && remove_oldest(in_order, before) != step::none) {
        }
    }

    // Removes the oldest file whose hook has ended (in_order: only when it
    // is the oldest of all).  A file that is no longer there as this run
    // left it is forgotten instead.
    template <typename Before>
    step remove_oldest(bool in_order, Before before)
    {
        for (size_t i = 0; i < files_.size(); i++) {
            if (files_[i].hook) {
                if (in_order) {
                    return step::none;
                }
                continue;
            }
            const entry e = files_[i];
            files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
            return remove(e, before) ? step::removed : step::forgotten;
        }
        return step::none;
    }

    size_t size() const { return files_.size(); }

private:
    struct entry {
        std::string name;
        std::string path;
        dev_t dev;
        ino_t ino;
        bool hook;
    };

    enum class removal { removed, gone, failed };
    removal unlink_if_ours(const entry &e, int *err) const;
    // True when e is gone now (removed, or a failure reported).
    template <typename Before>
    bool remove(const entry &e, Before before)
    {
        int err = 0;
        switch (unlink_if_ours(e, &err)) {
        case removal::gone:
            return false;  // not this run's file any more: nothing to report
        case removal::removed:
            before();
            report_removed(e.path);
            return true;
        case removal::failed:
            before();
            report_failed(e.path, err);
            return true;
        }
        return false;
    }
    void report_removed(const std::string &path) const;
    void report_failed(const std::string &path, int err) const;

    int dirfd_;
    FILE *out_;
    std::deque<entry> files_;  // in the order they were finished
};

#endif
