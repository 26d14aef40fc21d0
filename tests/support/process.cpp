/*
 * Runs programs as child processes, sends them UDP multicast and watches their threads through
 * /proc. A child is forked by start(), which connects its standard streams; drain() moves captured
 * output into strings, and wait() alternates between draining and checking for the end. Output is
 * collected only inside these calls, so a child that writes much needs wait() or drain() called
 * regularly, or it blocks on a full pipe. The destructor kills and reaps a child that is still
 * running. The /proc helpers return snapshots, and a thread may have moved on by the time the
 * caller looks at the result.
 */
#include "process.h"

#include "wait_until.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testproc {
namespace {

// The steady clock keeps deadlines right when the system time is changed.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

child::~child()
{
    kill_and_reap();
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void child::kill_and_reap()
{
    // Once the child is reaped the kernel may give its PID to another process, so done_ must block
    // any further kill.
    if (pid_ > 0 && !done_) {
        ::kill(pid_, SIGKILL);
        int st;
        // Blocks until the killed child is gone, so no zombie stays behind; a signal to the test
        // merely restarts the wait.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        done_ = true;
        status_ = st;
    }
}

bool child::start(const std::vector<std::string> &argv, const options &opt)
{
    int out[2] = {-1, -1}, err[2], in[2] = {-1, -1};
    // Close-on-exec removes the original pipe ends from the new program, while the dup2 copies on
    // 0, 1 and 2 stay open. If the child kept the write end of its own input pipe, it would never
    // see end of input.
    if (opt.stdout_path.empty() && pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (opt.stderr_pty) {
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 200;
        if (openpty(&err[0], &err[1], nullptr, nullptr, &ws) != 0) {
            return false;
        }
        // openpty has no close-on-exec option, so the flag is set on both ends afterwards.
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    // Data to write wins over stdin_devnull. With no data and stdin_devnull false, the child gets
    // a pipe that is closed at once, which it reads as an empty input.
    bool feed = !opt.stdin_data.empty() || !opt.stdin_devnull;
    if (feed && pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }

    pid_ = fork();
    if (pid_ < 0) {
        return false;
    }
    if (pid_ == 0) {
        // Done first, so a relative stdout_path or argv[0] is resolved from the new directory.
        // Failures from here on happen in the child: start() still returns true, and the caller
        // sees exit code 126, or 127 when the program cannot be run.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (feed) {
            dup2(in[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        if (opt.stdout_path.empty()) {
            dup2(out[1], 1);
        } else {
            int fd = open(opt.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                _exit(126);
            }
            dup2(fd, 1);
        }
        // The SIGPIPE reset after this is needed because an ignored signal stays ignored across
        // exec, and an earlier start() that fed input leaves it ignored in the test process.
        dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        exec_argv(argv);
    }
    if (opt.stdout_path.empty()) {
        close(out[1]);
        out_fd_ = out[0];
        // drain() reads until nothing is left, so a blocking descriptor would hang it there.
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
    close(err[1]);
    err_fd_ = err[0];
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    if (feed) {
        close(in[0]);
        // Bounded input: written in full, then closed (end of input).
        ::signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < opt.stdin_data.size()) {
            ssize_t n = write(in[1], opt.stdin_data.data() + done, opt.stdin_data.size() - done);
            // With SIGPIPE ignored, a child that has closed its input shows up here as EPIPE. The
            // rest of the data is dropped and start() still returns true, since a program may end
            // without reading everything.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            done += static_cast<size_t>(n);
            drain(0);
        }
        close(in[1]);
    }
    return true;
}

void child::signal(int sig)
{
    if (pid_ > 0 && !done_) {
        ::kill(pid_, sig);
    }
}

// Waits up to timeout_ms for the first output or hang-up on either stream, then empties both.
void child::drain(int timeout_ms)
{
    struct pollfd pfd[2];
    int n = 0;
    if (out_fd_ >= 0) {
        pfd[n++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
        pfd[n++] = {err_fd_, POLLIN, 0};
    }
    if (n == 0) {
        return;
    }
    if (poll(pfd, static_cast<nfds_t>(n), timeout_ms) <= 0) {
        return;
    }
    char buf[65536];
    for (int i = 0; i < n; i++) {
        for (;;) {
            ssize_t r = read(pfd[i].fd, buf, sizeof buf);
            // Covers a stream that is empty for now, one at its end, and the error a
            // pseudo-terminal gives once its other side is closed.
            if (r <= 0) {
                break;
            }
            (pfd[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(r));
        }
    }
}

bool child::wait(int timeout_ms)
{
    if (done_) {
        return true;
    }
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int st;
        // Does not block, so a timeout of 0 makes this a single check. When that check returns
        // false, no output has been collected.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            done_ = true;
            status_ = st;
            // What the child wrote just before it ended is still in the pipes and would otherwise
            // be missing from out() and err().
            drain(0);
            drain(0);
            return true;
        }
        if (now_ms() >= deadline) {
            return false;
        }
        // Waits up to 2 ms for output, which paces the loop and keeps a talkative child from
        // blocking on a full pipe.
        drain(2);
    }
}

bool child::exited() const
{
    return done_ && WIFEXITED(status_);
}

int child::exit_code() const
{
    // Extracts the code from the wait status: exit(3) is stored as 0x0300 and gives 3. For a child
    // ended by a signal the value means nothing.
    return WEXITSTATUS(status_);
}

int child::term_signal() const
{
    // 0 also stands for a child that exited normally or has not been waited for yet.
    return done_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

// A bad group, a failed socket or a failed bind leaves sock_ at -1, which ok() reports. The other
// socket options are not checked.
sender::sender(const char *group, int port, const char *ifname, const char *source)
{
    struct sockaddr_in6 d;
    std::memset(&d, 0, sizeof d);
    d.sin6_family = AF_INET6;
    d.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, group, &d.sin6_addr) != 1) {
        return;
    }
    // dest_ has the 28 bytes of a sockaddr_in6, kept raw so that the header needs no socket
    // headers.
    std::memcpy(dest_, &d, sizeof d);
    sock_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        return;
    }
    int index = static_cast<int>(if_nametoindex(ifname));
    // One hop keeps the datagrams on the link, as routers do not forward them.
    int hops = 1;
    // 4 MiB (4194304 bytes) is a request; the kernel may grant less.
    int buf = 4 << 20;
    setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // The address must already be usable on the namespace, which add_address() waits for. The port
    // stays 0, so the kernel picks one.
    if (source != nullptr) {
        struct sockaddr_in6 s;
        std::memset(&s, 0, sizeof s);
        s.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, source, &s.sin6_addr) != 1 ||
            bind(sock_, reinterpret_cast<const sockaddr *>(&s), sizeof s) != 0) {
            close(sock_);
            sock_ = -1;
        }
    }
}

sender::~sender()
{
    if (sock_ >= 0) {
        close(sock_);
    }
}

bool sender::send(const void *data, size_t len)
{
    for (;;) {
        ssize_t n = sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr *>(dest_),
                           sizeof(struct sockaddr_in6));
        if (n >= 0) {
            return static_cast<size_t>(n) == len;
        }
        // These errors pass, so the send is repeated with no limit on the tries. Others end it,
        // including the one for a sender that is not ok().
        if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/mcgrab-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        path_ = buf.data();
    }
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        // The error code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::vector<std::string> temp_dir::files() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path_, ec)) {
        if (e.is_regular_file()) {
            names.push_back(e.path().filename().string());
        }
    }
    // The directory gives its entries in no set order, so tests could not compare the list without
    // this.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string &path)
{
    // Plain reads: a file of /proc whose process ends between the open and
    // the read fails with ESRCH, which a stream would throw for.
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buf[65536];
    // Reads to the end instead of asking for a size, because files in /proc report a size of 0.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // Each entry of the task directory is named by its thread ID. A process that is gone gives
        // an empty list.
        tids.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
    }
    return tids;
}

long blocked_in(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    // A running thread's file holds the word "running", which fails to parse as a number and gives
    // -1, as does a file that cannot be opened.
    return in >> nr ? nr : -1;
}

bool some_thread_blocked_in(pid_t pid, const std::vector<long> &nrs)
{
    for (pid_t tid : threads_of(pid)) {
        if (std::find(nrs.begin(), nrs.end(), blocked_in(pid, tid)) != nrs.end()) {
            return true;
        }
    }
    return false;
}

bool stop_process(pid_t pid, int timeout_ms)
{
    if (kill(pid, SIGSTOP) != 0) {
        return false;
    }
    return wait_until(
        [&] {
            // The list is read again on each try, so a thread created before the stop took effect
            // is checked too.
            const std::vector<pid_t> tids = threads_of(pid);
            for (pid_t tid : tids) {
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                   std::to_string(tid) + "/stat");
                // The state follows the command's closing parenthesis.
                const size_t close = stat.rfind(')');
                // The command may itself contain parentheses, hence the last one: in "42 (a) b) T
                // 1" the state is two characters after it. A thread that ended in between gives an
                // empty text and another try.
                if (close == std::string::npos || close + 2 >= stat.size() ||
                    stat[close + 2] != 'T') {
                    return false;
                }
            }
            // An empty list means the process is gone, which must not pass for stopped.
            return !tids.empty();
        },
        timeout_ms, 1);
}

void exec_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // argv needs at least one word, as args[0] is the path, and PATH is not searched. execv
    // returns only on failure.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending output
    // would otherwise be written twice.
    _exit(127);
}

}  // namespace testproc
