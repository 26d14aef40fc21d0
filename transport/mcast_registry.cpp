// Registered receivers: one shared background thread waits with epoll on
// every registered receiver socket and hands the datagrams to the
// receiver's callback or stores one at a time in the receiver's buffer.
//
// The wait set.  Each registered receiver's socket is in the thread's epoll
// set from its registration (so a new receiver is served at once, even
// while the thread waits) until its close.  A receiver that the thread
// cannot serve although datagrams wait (a buffer that still holds one, or
// no buffer attached yet) is parked: its socket leaves the wait set, so
// that it costs nothing, and the thread takes it back when it is servable
// again.  Whoever makes it servable (udp_read_buff emptying the buffer,
// client_udp_open_buff attaching it) wakes the thread through an eventfd
// when it finds the receiver parked.
//
// Per slot the registry keeps a pollfd entry, which the receiver's pfd
// points to: fd = the socket, events = POLLIN while the socket is in the
// wait set and 0 while the receiver is parked.  events is the one field
// that the owner's thread reads without the registry lock, so it is read
// and written atomically.  The thread publishes "parked" before it looks at
// the buffer again, and the reader publishes the empty buffer before it
// looks at "parked" (both sequentially consistent): at least one of them
// sees the other's step, so a parked receiver is never forgotten.
//
// Locks: the registry's lock before a receiver's buff_lock, never the other
// way round.  Only the receiver thread holds both.  buff and buff_len are
// also read outside buff_lock (by the thread, to decide whether to serve a
// buffered receiver), so every access to them is atomic: buff is published
// with release and loaded with acquire, buff_len is read and written with
// atomic loads and stores.
#include "mcast.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcast_internal.h"
#include "report.h"

using mcast_report::diag;
using mcast_report::fatal;

namespace {

using mcast_internal::module_name;

// Receive buffers of callback (1 MiB) and buffered receivers, documented in
// mcast(3), DESCRIPTION, Registered receivers and Receivers.
constexpr int kCallbackRcvbuf = 1048576;
constexpr int kBufferedRcvbuf = 131072;
constexpr int kReceiveAreaSize = 65536;
constexpr int kBatch = mcast_internal::registry_batch;
// Longest wait without a wake-up.  Every wake-up and every registration
// reaches the thread at once; the limit only bounds how long a parked
// receiver could wait should a wake-up ever be lost.
constexpr int kWaitTimeoutMs = 1000;
constexpr uint64_t kWakeTag = ~static_cast<uint64_t>(0);

// Message numbers of the registered receivers, fixed by the documented
// messages (mcast(3), DIAGNOSTICS): they are not source lines.
constexpr int kMsgBuffNoMemory = 497;
constexpr int kMsgNoSlot = 611;

constexpr mcast_internal::receiver_msg_nos kRegisteredMsgNos = {
    515,  // no_memory
    532,  // no_socket
    545,  // reuseaddr
    554,  // bind_failed
    578,  // join_failed
    586,  // rcvbuf
    615,  // socket_error
};

// The process-wide registry of receivers served by udp_recv_thread.
struct registry {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    udp_context *head = nullptr;  // most recently registered; list goes on via next
    int running = 0;              // the receiver thread has been started
    udp_context *slots[UDP_REGISTRY_SLOTS] = {};

    // The thread's wait set (epoll), made when a thread is started and
    // closed when it is cancelled; -1 while none.
    int epfd = -1;
    // Wakes the thread (eventfd).  Made once and kept for the process:
    // owners of receivers write to it without the lock.
    int wakefd = -1;
    // Per slot: the receiver's entry (its pfd), its registration number
    // (higher = more recent) and the tag of its events in the wait set,
    // changed on every unregistration so that an event reported for a
    // receiver that was closed meanwhile is not taken for its successor.
    struct pollfd entries[UDP_REGISTRY_SLOTS] = {};
    uint64_t order[UDP_REGISTRY_SLOTS] = {};
    uint32_t tag[UDP_REGISTRY_SLOTS] = {};
    uint64_t registrations = 0;
};

registry udp_registry;

// The thread's receive areas for callback receivers: one batch.  Only the
// running thread uses them (a new thread starts only after the previous
// one was cancelled, which never happens while it serves).
unsigned char receive_areas[kBatch][kReceiveAreaSize];

class registry_guard {
public:
    registry_guard() { pthread_mutex_lock(&udp_registry.lock); }
    ~registry_guard() { pthread_mutex_unlock(&udp_registry.lock); }
    registry_guard(const registry_guard &) = delete;
    registry_guard &operator=(const registry_guard &) = delete;
};

unsigned char *load_buff(const udp_context *ctx)
{
    return __atomic_load_n(&ctx->buff, __ATOMIC_SEQ_CST);
}

int load_buff_len(const udp_context *ctx)
{
    return __atomic_load_n(&ctx->buff_len, __ATOMIC_SEQ_CST);
}

void store_buff_len(udp_context *ctx, int len)
{
    __atomic_store_n(&ctx->buff_len, len, __ATOMIC_SEQ_CST);
}

bool is_parked(const struct pollfd *entry)
{
    return __atomic_load_n(&entry->events, __ATOMIC_SEQ_CST) == 0;
}

void set_watched(struct pollfd *entry, bool watched)
{
    __atomic_store_n(&entry->events, static_cast<short>(watched ? POLLIN : 0), __ATOMIC_SEQ_CST);
}

// Wakes the thread when the receiver is parked, after its caller made it
// servable.  Without the lock: pfd is set once, by the registration.
void wake_if_parked(const udp_context *ctx)
{
    if (ctx->pfd == nullptr || !is_parked(ctx->pfd)) {
        return;
    }
    uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the thread.
    (void)!write(udp_registry.wakefd, &one, sizeof one);
}

// True when the thread can take a datagram for the receiver now.
bool servable(const udp_context *ctx)
{
    return ctx->callback != nullptr || (load_buff(ctx) != nullptr && load_buff_len(ctx) == 0);
}

// The following run with the registry lock held.

int watch(int slot)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 =
        (static_cast<uint64_t>(udp_registry.tag[slot]) << 32) | static_cast<uint64_t>(slot);
    return epoll_ctl(udp_registry.epfd, EPOLL_CTL_ADD, udp_registry.slots[slot]->sock, &ev);
}

// Back into the wait set; on failure it stays parked and is tried again
// after the next wake-up or time-out.
void unpark(int slot)
{
    if (watch(slot) == 0) {
        set_watched(&udp_registry.entries[slot], true);
    }
}

// Takes the receiver's socket out of the wait set until it is servable.
void park(int slot)
{
    udp_context *ctx = udp_registry.slots[slot];
    (void)epoll_ctl(udp_registry.epfd, EPOLL_CTL_DEL, ctx->sock, nullptr);
    set_watched(&udp_registry.entries[slot], false);
    if (servable(ctx)) {
        unpark(slot);  // emptied or attached meanwhile
    }
}

void unpark_servable()
{
    for (int slot = 0; slot < UDP_REGISTRY_SLOTS; slot++) {
        if (udp_registry.slots[slot] != nullptr && is_parked(&udp_registry.entries[slot]) &&
            servable(udp_registry.slots[slot])) {
            unpark(slot);
        }
    }
}

// Clean-up of a cancelled receiver thread: the registry forgets every
// receiver, and the next open starts a new thread with a new wait set.
void recv_thread_cancelled(void *)
{
    registry_guard guard;
    if (udp_registry.running == 1) {
        for (auto &slot : udp_registry.slots) {
            slot = nullptr;
        }
        udp_registry.running = 0;
        close(udp_registry.epfd);
        udp_registry.epfd = -1;
    }
}

// The thread's memory of each slot's callback receiver, for the choice
// between one receive and a batch.  Only the thread uses it.
struct batch_state {
    uint32_t turns = 0;                        // turns that served anyone
    uint32_t served[UDP_REGISTRY_SLOTS] = {};  // turn that last served the slot
    bool batched[UDP_REGISTRY_SLOTS] = {};     // the slot had several waiting
};

// Serves one ready receiver: up to a batch of datagrams to a callback, or
// one into an empty buffer; parks a receiver that cannot be served.
//
// A callback receiver whose datagrams come one at a time gets one plain
// receive; one that was ready in the turn before too, or whose last batch
// brought several, has datagrams queued and gets a batch (one recvmmsg,
// which costs more than a plain receive when it finds only one).
void serve(int slot, batch_state &state, struct mmsghdr *msgs, struct sockaddr_storage *from)
{
    udp_context *ctx = udp_registry.slots[slot];
    if (ctx->callback != nullptr) {
        bool queued = state.batched[slot] || state.served[slot] == state.turns - 1;
        state.served[slot] = state.turns;
        int got;
        if (queued) {
            got = recvmmsg(ctx->sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
            state.batched[slot] = got > 1;
        } else {
            ssize_t n = recv(ctx->sock, receive_areas[0], kReceiveAreaSize, MSG_DONTWAIT);
            got = n >= 0 ? 1 : 0;
            msgs[0].msg_len = static_cast<unsigned int>(n);
        }
        for (int i = 0; i < got; i++) {
            // Empty datagrams are never delivered (mcast(3), DESCRIPTION,
            // Registered receivers).
            if (msgs[i].msg_len > 0) {
                ctx->callback(receive_areas[i], static_cast<int>(msgs[i].msg_len),
                              ctx->callback_arg);
            }
        }
        return;
    }
    unsigned char *buff = load_buff(ctx);
    if (buff == nullptr || load_buff_len(ctx) != 0) {
        park(slot);  // no buffer yet, or it still holds a datagram
        return;
    }
    pthread_mutex_lock(&ctx->buff_lock);
    socklen_t from_len = sizeof *from;
    ssize_t n = recvfrom(ctx->sock, buff, static_cast<size_t>(ctx->buff_max), MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr *>(from), &from_len);
    if (n > 0) {
        store_buff_len(ctx, static_cast<int>(n));
    }
    pthread_mutex_unlock(&ctx->buff_lock);
}

// One turn after a wait: picks the ready receivers out of the events,
// takes back parked receivers after a wake-up or a time-out, then serves
// the ready ones, the most recently registered first.
void serve_turn(const struct epoll_event *events, int count, batch_state &state,
                struct mmsghdr *msgs, struct sockaddr_storage *from)
{
    int ready[UDP_REGISTRY_SLOTS];
    int nready = 0;
    bool woken = count <= 0;  // a time-out or a failed wait: look at parked ones too
    for (int i = 0; i < count; i++) {
        uint64_t data = events[i].data.u64;
        if (data == kWakeTag) {
            uint64_t n;
            (void)!read(udp_registry.wakefd, &n, sizeof n);
            woken = true;
            continue;
        }
        auto slot = static_cast<int>(data & 0xffffffffu);
        if (slot < UDP_REGISTRY_SLOTS && udp_registry.slots[slot] != nullptr &&
            udp_registry.tag[slot] == static_cast<uint32_t>(data >> 32) &&
            // A pending socket error counts as ready: the receive takes it
            // (and fails, serving nothing), where leaving it would make the
            // level-triggered wait report it again at once, without end.
            (events[i].events & (EPOLLIN | EPOLLERR)) != 0) {
            // Newest first: insertion by registration number.
            int k = nready++;
            while (k > 0 && udp_registry.order[ready[k - 1]] < udp_registry.order[slot]) {
                ready[k] = ready[k - 1];
                k--;
            }
            ready[k] = slot;
        }
    }
    if (woken) {
        unpark_servable();
    }
    if (nready > 0) {
        state.turns++;
    }
    for (int i = 0; i < nready; i++) {
        serve(ready[i], state, msgs, from);
    }
}

// Starts the receiver thread with a new wait set.  With the lock held.
// Returns 0, or an errno value.
int start_thread()
{
    if (udp_registry.wakefd < 0) {
        udp_registry.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (udp_registry.wakefd < 0) {
            return errno;
        }
    }
    if (udp_registry.epfd < 0) {
        udp_registry.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (udp_registry.epfd < 0) {
            return errno;
        }
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(udp_registry.epfd, EPOLL_CTL_ADD, udp_registry.wakefd, &ev) < 0) {
            int err = errno;
            close(udp_registry.epfd);
            udp_registry.epfd = -1;
            return err;
        }
    }
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, udp_recv_thread, nullptr);
    if (rc != 0) {
        return rc;  // the wait set is kept for the next try
    }
    udp_registry.running = 1;
    pthread_detach(thread);
    return 0;
}

}  // namespace

namespace mcast_internal {

int registry_slot_of(const udp_context *ctx)
{
    registry_guard guard;
    for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
        if (udp_registry.slots[i] == ctx) {
            return i;
        }
    }
    return -1;
}

bool registry_running()
{
    registry_guard guard;
    return udp_registry.running == 1;
}

}  // namespace mcast_internal

extern "C" {

void *udp_recv_thread(void *)
{
    struct epoll_event events[UDP_REGISTRY_SLOTS + 1];
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    struct sockaddr_storage from;
    batch_state state;
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; i++) {
        iov[i].iov_base = receive_areas[i];
        iov[i].iov_len = kReceiveAreaSize;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int epfd;
    {
        registry_guard guard;
        epfd = udp_registry.epfd;
    }

    pthread_cleanup_push(recv_thread_cancelled, nullptr);
    for (;;) {
        // A failing wait counts as a time-out.
        int count = epoll_wait(epfd, events, UDP_REGISTRY_SLOTS + 1, kWaitTimeoutMs);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_mutex_lock(&udp_registry.lock);
        serve_turn(events, count, state, msgs, &from);
        pthread_mutex_unlock(&udp_registry.lock);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

udp_context *client_udp_open_cb(const struct in6_addr *group, int port, const char *ifname,
                                udp_callback cb, void *arg)
{
    unsigned ifindex;
    if (!mcast_internal::interface_index(ifname, &ifindex)) {
        return nullptr;  // before the thread is started for it
    }
    {
        registry_guard guard;
        if (udp_registry.running == 0) {
            for (auto &slot : udp_registry.slots) {
                slot = nullptr;
            }
            udp_registry.head = nullptr;
            int rc = start_thread();
            if (rc != 0) {
                errno = rc;
                return nullptr;
            }
        }
    }

    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    udp_context *ctx = mcast_internal::build_receiver(
        group, port, ifname, cb != nullptr ? kCallbackRcvbuf : kBufferedRcvbuf, false,
        kRegisteredMsgNos);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->callback = cb;
    ctx->callback_arg = arg;
    pthread_mutex_init(&ctx->buff_lock, nullptr);

    int watch_error = 0;
    {
        registry_guard guard;
        int slot = 0;
        while (slot < UDP_REGISTRY_SLOTS && udp_registry.slots[slot] != nullptr) {
            slot++;
        }
        if (slot < UDP_REGISTRY_SLOTS) {
            struct pollfd *entry = &udp_registry.entries[slot];
            entry->fd = ctx->sock;
            entry->revents = 0;
            set_watched(entry, true);
            udp_registry.slots[slot] = ctx;
            udp_registry.order[slot] = ++udp_registry.registrations;
            // Into the wait set at once: the thread serves it from its
            // current wait on.  (No wait set: the thread was cancelled
            // meanwhile, and the next open forgets this receiver.)
            if (udp_registry.epfd >= 0 && watch(slot) < 0) {
                watch_error = errno;
                udp_registry.slots[slot] = nullptr;
                udp_registry.tag[slot]++;
            } else {
                ctx->pfd = entry;
                ctx->next = udp_registry.head;
                udp_registry.head = ctx;
                return ctx;
            }
        }
    }
    if (watch_error != 0) {
        // The thread cannot watch it: released again, as after any other
        // failure to build the receiver.
        udp_close_buff(ctx);
        errno = watch_error;
        return nullptr;
    }
    // All slots taken: the receiver is returned open but unregistered and
    // never served (mcast(3), RETURN VALUE); the message is fixed by
    // mcast(3), DIAGNOSTICS.
    diag(module_name, kMsgNoSlot, "---------------------------------------------No slot found!\n");
    return ctx;
}

udp_context *client_udp_open_buff(const struct in6_addr *group, int port, const char *ifname,
                                  int size)
{
    if (size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    udp_context *ctx = client_udp_open_cb(group, port, ifname, nullptr, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    // At least one byte, so that a size of 0 is no "out of memory".
    auto *buff =
        static_cast<unsigned char *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buff == nullptr) {
        fatal(module_name, kMsgBuffNoMemory, "client_udp_open_buff: out of memory\n");
    }
    ctx->buff_max = size;
    store_buff_len(ctx, 0);
    // The thread may already watch this receiver: it serves it only once it
    // sees buff, and then also sees buff_max.  It parks it while it has no
    // buffer; the attach then takes it back.
    __atomic_store_n(&ctx->buff, buff, __ATOMIC_SEQ_CST);
    wake_if_parked(ctx);
    return ctx;
}

udp_context *client_udp_open_buff_str(const char *group, int port, const char *ifname, int size)
{
    // A bad text or a negative size: NULL with EINVAL, nothing printed
    // (mcast(3), ERRORS); client_udp_open_buff refuses the size.
    struct in6_addr addr;
    return mcast_internal::parse_group(group, &addr)
               ? client_udp_open_buff(&addr, port, ifname, size)
               : nullptr;
}

int udp_read_buff(udp_context *ctx, unsigned char *dst, int len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&ctx->buff_lock);
    int stored = load_buff_len(ctx);
    int n = len < stored ? len : stored;
    if (n > 0) {
        std::memcpy(dst, load_buff(ctx), static_cast<size_t>(n));
        // Like recv on a datagram socket: what a short read leaves of the
        // datagram is discarded, never delivered later.
        store_buff_len(ctx, 0);
    }
    pthread_mutex_unlock(&ctx->buff_lock);
    if (n > 0) {
        wake_if_parked(ctx);  // the next datagram may be waiting in the socket
    }
    return n;
}

int udp_close_buff(udp_context *ctx)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    {
        registry_guard guard;
        for (int slot = 0; slot < UDP_REGISTRY_SLOTS; slot++) {
            if (udp_registry.slots[slot] != ctx) {
                continue;
            }
            udp_registry.slots[slot] = nullptr;
            udp_registry.tag[slot]++;
            // Out of the wait set (a parked one is not in it).
            (void)epoll_ctl(udp_registry.epfd, EPOLL_CTL_DEL, ctx->sock, nullptr);
            udp_registry.entries[slot].fd = -1;
            if (udp_registry.head == ctx) {
                udp_registry.head = ctx->next;
            } else {
                for (udp_context *p = udp_registry.head; p != nullptr; p = p->next) {
                    if (p->next == ctx) {
                        p->next = ctx->next;
                        break;
                    }
                }
            }
            break;
        }
    }

    if (ctx->is_multicast != 0 && ctx->dest.ss_family == AF_INET6) {
        (void)udp_ipv6_leave_multicast_group(
            ctx->sock, static_cast<int>(ctx->ifindex),
            reinterpret_cast<const struct sockaddr_in6 *>(&ctx->dest));
    }
    close(ctx->sock);
    std::free(load_buff(ctx));
    pthread_mutex_destroy(&ctx->buff_lock);
    std::free(ctx);
    return 0;
}

}  // extern "C"
