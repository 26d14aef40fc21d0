#include "datagram_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

namespace {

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
        munmap(slots_, chunks_ * QUEUE_CHUNK_SLOTS * sizeof(queue_slot));
    }
    delete[] chunk_of_;
    delete[] free_;
}

bool datagram_queue::init(uint64_t bytes)
{
    count_ = bytes / QUEUE_SLOT_SIZE;
    if (count_ < 2) {
        errno = EINVAL;
        return false;
    }
    // The slots in use may touch one run more than they fill.
    chunks_ = (count_ + QUEUE_CHUNK_SLOTS - 1) / QUEUE_CHUNK_SLOTS + 1;
    data_bytes_ = chunks_ * QUEUE_CHUNK_BYTES;
    data_ = static_cast<unsigned char *>(map_memory(data_bytes_));
    slots_ =
        static_cast<queue_slot *>(map_memory(chunks_ * QUEUE_CHUNK_SLOTS * sizeof(queue_slot)));
    // The runs' places: a power of two of them, at least chunks_, so that a
    // slot's place takes no division.
    uint64_t places = 1;
    while (places < chunks_) {
        places *= 2;
    }
    run_mask_ = places - 1;
    chunk_of_ = new (std::nothrow) uint32_t[places];
    free_ = new (std::nothrow) uint32_t[chunks_];
    if (data_ == nullptr || slots_ == nullptr || chunk_of_ == nullptr || free_ == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // Chunk 0 on top: the first chunks are used first.
    for (uint64_t c = 0; c < chunks_; c++) {
        free_[c] = static_cast<uint32_t>(chunks_ - 1 - c);
    }
    free_count_ = chunks_;
    return true;
}

void datagram_queue::make_resident()
{
    // Without changing a byte, so that the producer may already use the
    // slots meanwhile.  Kernels before 5.14 refuse: the pages then come as
    // they are used.
    uint64_t n = QUEUE_RESIDENT_BYTES / QUEUE_CHUNK_BYTES;
    n = n < chunks_ ? n : chunks_;
    (void)madvise(data_, n * QUEUE_CHUNK_BYTES, MADV_POPULATE_WRITE);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t all = chunks_ * QUEUE_CHUNK_SLOTS * sizeof(queue_slot);
    size_t entries = (n * QUEUE_CHUNK_SLOTS * sizeof(queue_slot) + step - 1) / step * step;
    (void)madvise(slots_, entries < all ? entries : all, MADV_POPULATE_WRITE);
}

void datagram_queue::map_until(uint64_t end)
{
    const uint64_t runs = (end + QUEUE_CHUNK_SLOTS - 1) / QUEUE_CHUNK_SLOTS;
    if (mapped_ >= runs) {
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    for (; mapped_ < runs; mapped_++) {
        // Never empty: no more than chunks_ runs are in use at once, and
        // release() gives back a run's chunk before it lets the producer
        // have its slots.
        chunk_of_[mapped_ & run_mask_] = free_[--free_count_];
    }
}

int datagram_queue::reserve(int max, uint64_t *first)
{
    uint64_t n = free_slots();
    n = n < static_cast<uint64_t>(max) ? n : static_cast<uint64_t>(max);
    map_until(head_ + n);
    *first = head_;
    return static_cast<int>(n);
}

unsigned char *datagram_queue::reserve_long(size_t len, uint64_t *end)
{
    const uint64_t need = (len + QUEUE_SLOT_SIZE - 1) / QUEUE_SLOT_SIZE;
    if (need > QUEUE_CHUNK_SLOTS) {
        return nullptr;
    }
    const uint64_t pos = *end % QUEUE_CHUNK_SLOTS;
    const uint64_t waste = pos + need > QUEUE_CHUNK_SLOTS ? QUEUE_CHUNK_SLOTS - pos : 0;
    const uint64_t used = *end - released_.load(std::memory_order_acquire);
    if (used + waste + need > count_) {
        return nullptr;
    }
    map_until(*end + waste + need);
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
        if (timeout_ms < 0) {
            work_.wait(g);
        } else if (work_.wait_until(g, until) == std::cv_status::timeout) {
            if (!(wake_ && taken_ != committed_) && !closed_) {
                consumer_idle_ = false;
                if (taken_ == committed_) {
                    return taken::timeout;
                }
                break;  // the time is up: what is committed is taken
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
    // The chunks of the runs now wholly released go back on the stack, the
    // last one on top.
    const uint64_t before = released_.load(std::memory_order_relaxed);
    for (uint64_t r = before / QUEUE_CHUNK_SLOTS; (r + 1) * QUEUE_CHUNK_SLOTS <= end; r++) {
        free_[free_count_++] = chunk_of_[r & run_mask_];
    }
    released_.store(end, std::memory_order_release);
    released_cv_.notify_all();
}
