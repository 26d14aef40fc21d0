// Registered receivers: one shared background thread polls every registered
// receiver socket and hands each datagram to the receiver's callback or
// stores it in the receiver's one-datagram buffer.
//
// Locks: the registry's lock before a receiver's buff_lock, never the other
// way round.  Only the receiver thread holds both.  buff and buff_len are
// also read outside buff_lock (by the thread, to decide whether to serve a
// buffered receiver), so every access to them is atomic: buff is published
// with release and loaded with acquire, buff_len is read and written with
// atomic loads and stores.
#include "mcast.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mcast_internal.h"
#include "report.h"

using mcast_report::diag;
using mcast_report::fatal;

namespace {

constexpr const char *kModule = "mcast";
constexpr int kCallbackRcvbuf = 1048576;
constexpr int kBufferedRcvbuf = 131072;
constexpr int kReceiveAreaSize = 65536;
constexpr int kPollTimeoutMs = 1000;

constexpr int kLineBuffNoMemory = 497;
constexpr int kLineNoSlot = 611;

constexpr mcast_internal::receiver_lines kRegisteredLines = {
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
    int changed = 0;              // the list changed since the thread's last rebuild
    int running = 0;              // the receiver thread has been started
    udp_context *slots[UDP_REGISTRY_SLOTS] = {};
};

registry udp_registry;

class registry_guard {
public:
    registry_guard() { pthread_mutex_lock(&udp_registry.lock); }
    ~registry_guard() { pthread_mutex_unlock(&udp_registry.lock); }
    registry_guard(const registry_guard &) = delete;
    registry_guard &operator=(const registry_guard &) = delete;
};

unsigned char *load_buff(const udp_context *ctx)
{
    return __atomic_load_n(&ctx->buff, __ATOMIC_ACQUIRE);
}

int load_buff_len(const udp_context *ctx)
{
    return __atomic_load_n(&ctx->buff_len, __ATOMIC_RELAXED);
}

void store_buff_len(udp_context *ctx, int len)
{
    __atomic_store_n(&ctx->buff_len, len, __ATOMIC_RELAXED);
}

// Clean-up of a cancelled receiver thread: the registry forgets every
// receiver, and the next open starts a new thread.
void recv_thread_cancelled(void *)
{
    registry_guard guard;
    if (udp_registry.running == 1) {
        for (auto &slot : udp_registry.slots) {
            slot = nullptr;
        }
        udp_registry.running = 0;
    }
}

// Rebuilds the poll array from the list: the k-th receiver gets entry k.
// Called with the registry lock held.  Returns the number of entries.
int rebuild_poll_array(struct pollfd *fds)
{
    int count = 0;
    for (udp_context *ctx = udp_registry.head; ctx != nullptr && count < UDP_REGISTRY_SLOTS;
         ctx = ctx->next) {
        fds[count].fd = ctx->sock;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        ctx->pfd = &fds[count];
        count++;
    }
    return count;
}

// Serves every ready receiver once, newest first.  Called with the registry
// lock held and cancellation disabled.
void serve_ready(unsigned char *area, struct sockaddr_storage *from)
{
    for (udp_context *ctx = udp_registry.head; ctx != nullptr; ctx = ctx->next) {
        if (ctx->pfd == nullptr || (ctx->pfd->revents & POLLIN) == 0) {
            continue;
        }
        if (ctx->callback != nullptr) {
            ssize_t n = recv(ctx->sock, area, kReceiveAreaSize, 0);
            if (n > 0) {
                ctx->callback(area, static_cast<int>(n), ctx->callback_arg);
            }
            continue;
        }
        unsigned char *buff = load_buff(ctx);
        if (buff == nullptr || load_buff_len(ctx) != 0) {
            continue;  // no buffer yet, or it still holds a datagram
        }
        pthread_mutex_lock(&ctx->buff_lock);
        socklen_t from_len = sizeof *from;
        ssize_t n = recvfrom(ctx->sock, buff, static_cast<size_t>(ctx->buff_max), 0,
                             reinterpret_cast<struct sockaddr *>(from), &from_len);
        if (n > 0) {
            store_buff_len(ctx, static_cast<int>(n));
        }
        pthread_mutex_unlock(&ctx->buff_lock);
    }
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
    struct pollfd fds[UDP_REGISTRY_SLOTS];
    unsigned char area[kReceiveAreaSize];
    struct sockaddr_storage from;
    int count = 0;

    pthread_cleanup_push(recv_thread_cancelled, nullptr);
    for (;;) {
        pthread_mutex_lock(&udp_registry.lock);
        if (udp_registry.changed == 1) {
            udp_registry.changed = 0;
            count = rebuild_poll_array(fds);
        }
        pthread_mutex_unlock(&udp_registry.lock);

        // A failing poll counts as a time-out.
        if (poll(fds, static_cast<nfds_t>(count), kPollTimeoutMs) > 0) {
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            pthread_mutex_lock(&udp_registry.lock);
            serve_ready(area, &from);
            pthread_mutex_unlock(&udp_registry.lock);
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        }
        pthread_testcancel();
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

udp_context *client_udp_open_cb(const struct in6_addr *group, int port, const char *ifname,
                                udp_callback cb, void *arg)
{
    {
        registry_guard guard;
        if (udp_registry.running == 0) {
            for (auto &slot : udp_registry.slots) {
                slot = nullptr;
            }
            udp_registry.changed = 0;
            udp_registry.head = nullptr;
            pthread_t thread;
            int rc = pthread_create(&thread, nullptr, udp_recv_thread, nullptr);
            if (rc != 0) {
                errno = rc;
                return nullptr;
            }
            udp_registry.running = 1;
            pthread_detach(thread);
        }
    }

    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    udp_context *ctx = mcast_internal::build_receiver(
        group, port, ifname, cb != nullptr ? kCallbackRcvbuf : kBufferedRcvbuf, false,
        kRegisteredLines);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->callback = cb;
    ctx->callback_arg = arg;
    pthread_mutex_init(&ctx->buff_lock, nullptr);

    {
        registry_guard guard;
        for (auto &slot : udp_registry.slots) {
            if (slot == nullptr) {
                slot = ctx;
                ctx->next = udp_registry.head;
                udp_registry.head = ctx;
                udp_registry.changed = 1;
                return ctx;
            }
        }
    }
    diag(kModule, kLineNoSlot, "---------------------------------------------No slot found!\n");
    return ctx;
}

udp_context *client_udp_open_buff(const struct in6_addr *group, int port, const char *ifname,
                                  int size)
{
    udp_context *ctx = client_udp_open_cb(group, port, ifname, nullptr, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    auto *buff = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size)));
    if (buff == nullptr) {
        fatal(kModule, kLineBuffNoMemory, "client_udp_open_buff: out of memory\n");
    }
    ctx->buff_max = size;
    store_buff_len(ctx, 0);
    // The thread may already poll this receiver: it serves it only once it
    // sees buff, and then also sees buff_max.
    __atomic_store_n(&ctx->buff, buff, __ATOMIC_RELEASE);
    return ctx;
}

udp_context *client_udp_open_buff_str(const char *group, int port, const char *ifname,
                                      int size)
{
    struct in6_addr addr;
    if (group == nullptr || inet_pton(AF_INET6, group, &addr) != 1) {
        errno = EINVAL;
        return nullptr;
    }
    return client_udp_open_buff(&addr, port, ifname, size);
}

int udp_read_buff(udp_context *ctx, unsigned char *dst, int len)
{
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
    return n;
}

int udp_close_buff(udp_context *ctx)
{
    {
        registry_guard guard;
        for (auto &slot : udp_registry.slots) {
            if (slot != ctx) {
                continue;
            }
            slot = nullptr;
            udp_registry.changed = 1;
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
