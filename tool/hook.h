// The command run after each finished file (-e CMD): CMD is executed
// directly, without a shell, with the file's path as its only argument, in
// a session of its own, so that a terminal's interrupt or hang-up does not
// reach it.  The recorder does not wait for it.  At most
// HOOK_MAX_RUNNING hooks run at once; further ones wait and start in order
// as earlier ones end.  Ended hooks are reaped by their PIDs, so none is
// left a zombie.
#ifndef MCGRAB_HOOK_H
#define MCGRAB_HOOK_H

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>

constexpr int HOOK_MAX_RUNNING = 8;

// Starts cmd (a path, or a name looked up in PATH) with the single argument
// path, in a new session; its standard input is /dev/null, standard output
// and error are the recorder's, no other descriptor of the recorder is
// passed on, and the recorder's signal settings are reset to their
// defaults.  Returns the child's PID, or -1 with errno when cmd cannot be
// started.
pid_t hook_run(const char *cmd, const char *path);

// The hooks of one run.  Used from one thread only.
class hook_runner {
public:
    // failed(path, errno) is told of a hook that could not be started;
    // ended(path), when given, of each hook that ended or could not be
    // started (not of those start_all starts beyond the limit).
    hook_runner(const char *cmd, std::function<void(const char *, int)> failed,
                std::function<void(const std::string &)> ended = {})
        : cmd_(cmd), failed_(std::move(failed)), ended_(std::move(ended))
    {}
    hook_runner(const hook_runner &) = delete;
    hook_runner &operator=(const hook_runner &) = delete;

    // Starts the hook for path, or queues it behind the waiting ones when
    // HOOK_MAX_RUNNING run already.
    void submit(const char *path);
    // Reaps the hooks that ended and starts waiting ones in their place.
    void poll();
    // The end of the run: reaps what ended and starts every waiting hook,
    // however many run.  The hooks still running are left to go on.
    void start_all();

    int running() const { return count_; }
    size_t waiting() const { return waiting_.size(); }

private:
    void reap();
    void start(const std::string &path);

    const char *cmd_;
    std::function<void(const char *, int)> failed_;
    std::function<void(const std::string &)> ended_;
    pid_t pids_[HOOK_MAX_RUNNING] = {};
    std::string paths_[HOOK_MAX_RUNNING];  // the file of each hook in pids_
    int count_ = 0;
    std::deque<std::string> waiting_;
};

#endif
