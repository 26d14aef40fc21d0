#include "datagram_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The first this many bytes of the queue are made resident at the start
// (make_resident): a page fault in the receive path, for every few
// datagrams on the ring's first lap, slows the receiving thread down enough
// to lose datagrams at the highest rates.  A larger queue (-Q) gets the
// rest of its pages as they are used.
constexpr size_t kResidentBytes = size_t{64} << 20;

// Anonymous memory: its pages become resident only once they are used.
void *map_memory(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

datagram_queue::~datagram_queue()
{
    if (data_ != nullptr) {
        munmap(data_, data_bytes_);
    }
    if (slots_ != nullptr) {
        munmap(slots_, count_ * sizeof(queue_slot));
    }
}

bool datagram_queue::init(uint64_t bytes)
{
    count_ = bytes / QUEUE_SLOT_SIZE;
    if (count_ < 2) {
        errno = EINVAL;
        return false;
    }
    data_bytes_ = count_ * QUEUE_SLOT_SIZE;
    data_ = static_cast<unsigned char *>(map_memory(data_bytes_));
    slots_ = static_cast<queue_slot *>(map_memory(count_ * sizeof(queue_slot)));
    if (data_ == nullptr || slots_ == nullptr) {
        return false;
    }
    return true;
}

void datagram_queue::make_resident()
{
    // Without changing a byte, so that the producer may already use the
    // slots meanwhile.  Kernels before 5.14 refuse: the pages then come as
    // they are used.
    const size_t resident = data_bytes_ < kResidentBytes ? data_bytes_ : kResidentBytes;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t slot_bytes =
        (resident / QUEUE_SLOT_SIZE * sizeof(queue_slot) + step - 1) / step * step;
    (void)madvise(data_, resident, MADV_POPULATE_WRITE);
    (void)madvise(
        slots_, slot_bytes < count_ * sizeof(queue_slot) ? slot_bytes : count_ * sizeof(queue_slot),
        MADV_POPULATE_WRITE);
}

int datagram_queue::reserve(int max, uint64_t *first)
{
    if (head_ % count_ != 0 && released_.load(std::memory_order_acquire) == head_) {
        // Empty: start over at the first slot if the consumer is waiting
        // (it then holds nothing it has not released), so that a queue
        // that is not backed up keeps only its first slots' pages resident.
        std::lock_guard<std::mutex> g(lock_);
        if (consumer_idle_ && committed_ == head_ && taken_ == head_) {
            head_ += count_ - head_ % count_;
            committed_ = head_;
            taken_ = head_;
            released_.store(head_, std::memory_order_release);
        }
    }
    const uint64_t room = count_ - head_ % count_;
    uint64_t n = free_slots();
    n = n < room ? n : room;
    n = n < static_cast<uint64_t>(max) ? n : static_cast<uint64_t>(max);
    *first = head_;
    return static_cast<int>(n);
}

unsigned char *datagram_queue::reserve_long(size_t len, uint64_t *end)
{
    const uint64_t need = (len + QUEUE_SLOT_SIZE - 1) / QUEUE_SLOT_SIZE;
    if (need > count_) {
        return nullptr;
    }
    const uint64_t pos = *end % count_;
    const uint64_t waste = pos + need > count_ ? count_ - pos : 0;
    const uint64_t used = *end - released_.load(std::memory_order_acquire);
    if (used + waste + need > count_) {
        return nullptr;
    }
    for (uint64_t i = *end; i < *end + waste + need; i++) {
        slot(i).kind = slot_kind::skip;
    }
    unsigned char *where = bytes(*end + waste);
    *end += waste + need;
    return where;
}

void datagram_queue::commit(uint64_t end, bool wake)
{
    head_ = end;
    std::lock_guard<std::mutex> g(lock_);
    committed_ = end;
    if (wake) {
        wake_ = true;
        if (consumer_idle_) {
            work_.notify_one();
        }
    }
}

void datagram_queue::wake()
{
    std::lock_guard<std::mutex> g(lock_);
    wake_ = true;
    if (consumer_idle_) {
        work_.notify_one();
    }
}

bool datagram_queue::wait_drained(int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    return released_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] {
        return released_.load(std::memory_order_acquire) == committed_;
    });
}

void datagram_queue::wait_released(int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    const uint64_t before = released_.load(std::memory_order_acquire);
    (void)released_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return released_.load(std::memory_order_acquire) != before;
    });
}

void datagram_queue::close()
{
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    work_.notify_one();
}

datagram_queue::taken datagram_queue::take(uint64_t *from, uint64_t *to, int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!(wake_ && taken_ != committed_) && !closed_) {
        consumer_idle_ = true;
        if (work_.wait_until(g, until) == std::cv_status::timeout) {
            if (!(wake_ && taken_ != committed_) && !closed_) {
                consumer_idle_ = false;
                return taken::timeout;
            }
        }
    }
    consumer_idle_ = false;
    wake_ = false;
    if (taken_ == committed_) {
        return taken::closed;  // closed, and everything taken
    }
    *from = taken_;
    *to = committed_;
    taken_ = committed_;
    return taken::slots;
}

void datagram_queue::release(uint64_t end)
{
    std::lock_guard<std::mutex> g(lock_);
    released_.store(end, std::memory_order_release);
    released_cv_.notify_all();
}
