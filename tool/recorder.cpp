// Receive mode: recording periods to standard output or to log files.
//
// Two threads share the work, joined by a bounded queue (datagram_queue):
// this one receives (receiver_thread.h), the writer thread writes
// (writer_thread.h).  Here are the run's set-up and end: the receiver, its
// groups and receive buffer, the signals, and the writer thread.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "clock.h"
#include "dual_stack.h"
#include "mcast.h"
#include "mcgrab.h"
#include "receiver_failure.h"
#include "receiver_thread.h"
#include "report.h"
#include "signal_flags.h"
#include "sources.h"

namespace {

// The receive buffer from which a batch is gathered (see kGatherNs): several
// milliseconds of any stream.
constexpr int kGatherBuffer = 1 << 20;
// The receive buffer from which the batch of a slow stream is gathered (see
// kSlowGatherNs): a stream that turns fast meanwhile fills it only above
// 400,000 datagrams/s.
constexpr int kSlowGatherBuffer = 4 << 20;

// The message number of a further group that cannot be joined, fixed by
// mcgrab(1), DIAGNOSTICS ("err:mcgrab:105: ... Cannot join multicast group !"),
// reported as the library reports its fatal errors (report.h), then abort(3)
// without any clean-up.  A message number names the message, it is not a
// line of this file.
constexpr const char *kModule = "mcgrab";
constexpr int kMessageJoinFailed = 105;

}  // namespace

bool recorder::open_receiver()
{
    if (s_->source_count > 0) {
        ctx_ = open_source_receiver(s_);  // -s: joins every group itself
        return ctx_ != nullptr;
    }
    // The open binds to (and joins) one group: entry 0, or for groups of
    // both families the first IPv6 one, whose IPv6 endpoint then gets the
    // IPv4 groups too (dual_stack.h).
    const int opened = opened_group(s_);
    const struct in6_addr group = address_in6(s_->groups[opened].addr);
    ctx_ = several_groups_ ? client_udp_open_any(&group, s_->port, s_->ifname)
                           : client_udp_open(&group, s_->port, s_->ifname);
    if (ctx_ == nullptr) {
        report_receiver_failure(s_, opened, several_groups_, errno);
        return false;
    }
    if (receiver_is_dual_stack(s_) && dual_stack_prepare(ctx_) != 0) {
        report_dual_stack_failure(errno);
        udp_close(ctx_);
        ctx_ = nullptr;
        return false;
    }
    if (!several_groups_) {
        // Bound to its one group and checking no sender: the addresses of
        // the datagrams tell nothing.
        (void)udp_set_batch_addresses(ctx_, 0);
    }
    // Coalesced buffers wherever the kernel offers them (receiver_thread.cpp).
    offload_ = !s_->no_offload && udp_set_receive_offload(ctx_, 1) == 0;
    return true;
}

// -b: one notice line when the kernel grants less than asked.
void recorder::set_receive_buffer()
{
    if (s_->rcvbuf <= 0) {
        return;  // keep the buffer the endpoint was opened with
    }
    int granted = udp_set_receive_buffer(ctx_, s_->rcvbuf);
    if (granted < 0) {
        std::perror("setsockopt(SO_RCVBUF)");
        return;
    }
    gather_ = granted >= kGatherBuffer;
    gather_buffer_ = granted;
    slow_gather_ = granted >= kSlowGatherBuffer;
    if (granted < s_->rcvbuf) {
        std::fprintf(stderr,
                     "mcgrab: receive buffer of %d bytes granted instead of %d; raise the sysctl "
                     "net.core.rmem_max for more\n",
                     granted, s_->rcvbuf);
    }
}

void recorder::join_groups()
{
    if (s_->source_count > 0) {
        return;  // joined by open_source_receiver
    }
    const int opened = opened_group(s_);
    const bool dual = receiver_is_dual_stack(s_);
    for (int i = 0; i < s_->received_group_count; i++) {
        if (i > 0) {
            print_group_line(s_->groups[i].text);
        }
        if (i == opened) {
            continue;  // joined by the open
        }
        const net_address &g = s_->groups[i].addr;
        const int rc = dual && g.sa.sa_family == AF_INET ? dual_stack_join(ctx_, g, nullptr)
                                                         : udp_join_group(ctx_, &g.sa);
        if (rc < 0) {
            const int error = errno;
            std::fprintf(stderr, "setsockopt(MCAST_JOIN_GROUP): %s\n", std::strerror(error));
            errno = error;
            mcast_report::fatal(kModule, kMessageJoinFailed, "Cannot join multicast group !\n");
        }
    }
}

int recorder::run()
{
    // The datagrams' destinations are IPv6 addresses, those of IPv4
    // groups v4-mapped, as the library gives them.
    several_groups_ = s_->received_group_count > 1;
    groups_.clear();
    for (int i = 0; i < s_->received_group_count; i++) {
        groups_.push_back(address_in6(s_->groups[i].addr));
    }
    // The handlers first: a signal that comes while the receiver opens is
    // seen at the first check.  No SA_RESTART: a signal ends a blocking
    // write of the writer thread, and the receiving thread's wait also
    // where it has no time-out.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = stop_signal_handler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = hup_signal_handler;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = status_signal_handler;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = wake_signal_handler;
    sigaction(RECORDER_WAKE_SIGNAL, &sa, nullptr);
    // A closed pipe shows as EPIPE: the run ends with status 1, not by the
    // signal (mcgrab(1), DIAGNOSTICS and EXIT STATUS).
    std::signal(SIGPIPE, SIG_IGN);
    // The hooks are waited for by their PIDs (-W removes a file only after
    // its hook ended), which an ignored SIGCHLD would prevent.
    std::signal(SIGCHLD, SIG_DFL);

    if (!open_receiver()) {
        return EXIT_STATUS_FAILURE;
    }
    woken_endpoint.store(ctx_, std::memory_order_relaxed);
    set_receive_buffer();
    join_groups();
    if (!writer_.start(ctx_, monotonic_ms())) {
        woken_endpoint.store(nullptr, std::memory_order_relaxed);
        udp_close(ctx_);
        ctx_ = nullptr;
        return EXIT_STATUS_USAGE;  // 255 for a file error: mcgrab(1), EXIT STATUS
    }

    if (!q_.init(s_->queue_size)) {
        std::fprintf(stderr, "mcgrab: no memory for a queue of %llu bytes (see -Q)\n",
                     static_cast<unsigned long long>(s_->queue_size));
        woken_endpoint.store(nullptr, std::memory_order_relaxed);
        udp_close(ctx_);
        return EXIT_STATUS_FAILURE;
    }
    long_room_.reset(new unsigned char[kBatch * kLongRoom]);
    for (int i = 0; i < kBatch; i++) {
        iov_[i][1] = {long_room_.get() + static_cast<size_t>(i) * kLongRoom, kLongRoom};
    }

    // The stop and hang-up signals reach the receiving thread only: the
    // writer starts with them blocked and gets only the wake signal.  Their
    // handlers end the receiving thread's wait, also one that begins just
    // after them (signal_flags.h).
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGUSR1);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    // Every group is joined.  READY goes before the writer starts: its
    // first STATUS follows at once.
    writer_.notifier().ready();
    writer_thread_ = std::thread([this] { writer_.run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    for (;;) {
        if (!push_mark(slot_kind::period_begin, nullptr)) {
            break;
        }
        frame_sequencer_init(&probe_);  // as the writer's, at the period's begin
        outcome end = receive_period();
        if (end == outcome::writer_failed) {
            break;
        }
        if (!s_->loop_mode || end != outcome::idle ||
            stop_requested.load(std::memory_order_relaxed) != 0) {
            break;
        }
    }
    writer_.notifier().stopping();
    wait_for_writer();
    q_.close();
    writer_thread_.join();
    woken_endpoint.store(nullptr, std::memory_order_relaxed);
    udp_close(ctx_);
    ctx_ = nullptr;
    switch (writer_.state()) {
    case writer_no_file:
        return EXIT_STATUS_USAGE;  // 255 for a file error: mcgrab(1), EXIT STATUS
    case writer_failed:
        return EXIT_STATUS_FAILURE;
    case writer_done:
    default:
        return EXIT_STATUS_OK;
    }
}

int run_recorder(const mcgrab_settings *s)
{
    auto *r = new recorder(s);
    int status = r->run();
    delete r;
    return status;
}
