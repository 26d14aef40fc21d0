/*
 * Runs a command on each submitted path as a child process, with paths beyond HOOK_MAX_RUNNING
 * waiting in order. Submitting also polls, and a poll collects ended children without blocking
 * before it fills the freed places. Waiting paths move only during these calls.
 */
#include "hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char **environ;

pid_t hook_run(const char *cmd, const char *path)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
        // Sockets and the files in progress stay with the recorder.
        err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec, so without this reset a hook could start
    // with SIGPIPE ignored or SIGTERM blocked.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    if (err == 0) {
        err = posix_spawnattr_setsigdefault(&attr, &defaults);
    }
    if (err == 0) {
        err = posix_spawnattr_setsigmask(&attr, &none);
    }
    // The flags put both signal sets into effect; the new session keeps a Ctrl-C at the recorder's
    // terminal from reaching the hook.
    if (err == 0) {
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSID);
    }
    pid_t pid = -1;
    if (err == 0) {
        char *argv[] = {const_cast<char *>(cmd), const_cast<char *>(path), nullptr};
        err = posix_spawnp(&pid, cmd, &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn calls return their error; it goes into errno after the cleanup, for start to read.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

void hook_runner::reap()
{
    // The last entry fills a freed place, so i stays there to check it: with three running and 0
    // ended, entry 2 moves to 0 and is tested next.
    for (int i = 0; i < count_;) {
        const pid_t r = waitpid(pids_[i], nullptr, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            i++;
            continue;
        }
        // Ended, or not ours to wait for any more (SIGCHLD ignored by
        // whoever started the recorder reaps it by itself).
        const std::string path = std::move(paths_[i]);
        pids_[i] = pids_[count_ - 1];
        paths_[i] = std::move(paths_[count_ - 1]);
        count_--;
        if (ended_) {
            ended_(path);
        }
    }
}

void hook_runner::start(const std::string &path)
{
    const pid_t pid = hook_run(cmd_, path.c_str());
    if (pid < 0) {
        failed_(path.c_str(), errno);
        // A hook that never started is never reaped, so its end is told here.
        if (ended_) {
            ended_(path);
        }
        return;
    }
    // Only start_all gets here with the table full; ended_ is not called for such a child.
    if (count_ < HOOK_MAX_RUNNING) {
        paths_[count_] = path;
        pids_[count_++] = pid;
    }
}

void hook_runner::poll()
{
    if (count_ == 0 && waiting_.empty()) {
        return;
    }
    reap();
    while (count_ < HOOK_MAX_RUNNING && !waiting_.empty()) {
        const std::string path = std::move(waiting_.front());
        waiting_.pop_front();
        start(path);
    }
}

void hook_runner::submit(const char *path)
{
    waiting_.emplace_back(path);
    poll();
}

void hook_runner::start_all()
{
    poll();
    while (!waiting_.empty()) {
        const std::string path = std::move(waiting_.front());
        waiting_.pop_front();
        start(path);  // beyond the limit: not waited for
    }
}
