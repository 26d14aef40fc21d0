// Child processes and test senders for end-to-end tests (exec_argv serves
// the benchmark driver too).
#ifndef MCGRAB_TEST_PROCESS_H
#define MCGRAB_TEST_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testproc {

// A program started with its standard output and standard error captured
// (or standard output sent to a file), ended by its PID at the latest when
// the object goes.
class child {
public:
    struct options {
        std::string cwd;         // working directory; "" = the test's own
        std::string stdin_data;  // written to its standard input, then closed
        bool stdin_devnull = true;
        std::string stdout_path;  // "" = captured through a pipe
        bool stderr_pty = false;  // standard error a pseudo-terminal (200 columns), captured
    };

    child() = default;
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child();

    // Starts argv[0] (a path) with argv.  Returns false on failure.
    bool start(const std::vector<std::string> &argv, const options &opt);

    pid_t pid() const { return pid_; }

    // Sends sig to the child's PID.
    void signal(int sig);

    // Waits up to timeout_ms for the child to end, collecting its output.
    // Returns true if it ended; status() then holds its wait status.
    bool wait(int timeout_ms);

    int status() const { return status_; }
    bool exited() const;
    int exit_code() const;    // only if exited()
    int term_signal() const;  // only if it ended by a signal, else 0
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

    // Reads what the child has written so far without waiting for its end.
    void drain(int timeout_ms = 0);

private:
    void kill_and_reap();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = 0;
    bool done_ = false;
    std::string out_;
    std::string err_;
};

// A UDP sender on the test's veth0 to group:port; with source, bound to
// that address of the namespace (see testns::add_address).
class sender {
public:
    sender(const char *group, int port, const char *ifname = "veth0", const char *source = nullptr);
    ~sender();
    sender(const sender &) = delete;
    sender &operator=(const sender &) = delete;

    bool ok() const { return sock_ >= 0; }
    bool send(const void *data, size_t len);
    bool send(const std::string &data) { return send(data.data(), data.size()); }

private:
    int sock_ = -1;
    unsigned char dest_[28] = {};
};

// A temporary directory, removed with its contents when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    // Names of the regular files in it, sorted.
    std::vector<std::string> files() const;

private:
    std::string path_;
};

// The bytes of a file; what could be read of it when a read fails (none
// when it cannot be opened).
std::string read_file(const std::string &path);
void sleep_ms(int ms);

// The threads of process pid (from /proc/PID/task).
std::vector<pid_t> threads_of(pid_t pid);

// The system call that thread tid of process pid is blocked in, as
// /proc/PID/task/TID/syscall shows it (its number, as in <sys/syscall.h>);
// -1 while the thread runs, or when it is gone.
long blocked_in(pid_t pid, pid_t tid);

// True when some thread of process pid is blocked in one of the system
// calls nrs.
bool some_thread_blocked_in(pid_t pid, const std::vector<long> &nrs);

// Sends SIGSTOP to process pid and waits, up to timeout_ms, until every
// thread of it is stopped (kill returns before they are).  True when they
// are.
bool stop_process(pid_t pid, int timeout_ms = 5000);

// In a forked child: replaces the process with argv[0] (a path) run with
// argv, or ends it with status 127 when that cannot be done.
[[noreturn]] void exec_argv(const std::vector<std::string> &argv);

}  // namespace testproc

#endif
