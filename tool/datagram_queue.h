// The bounded queue between the recorder's receiving thread and its writer
// thread: a ring of fixed-size slots that datagrams are received into
// directly and written out from directly.  One producer (the receiving
// thread) and one consumer (the writer).
//
// Slot i holds one entry: a datagram of at most QUEUE_SLOT_SIZE bytes in
// the slot's own bytes, a longer datagram in a run of slots that follows
// (those slots are marked skip), or a mark between periods.  The producer
// reserves slots, fills them and commits them in order; the consumer takes
// every committed slot in order and releases them once it has written what
// they hold.
//
// The slots are numbered on and on; their memory comes in chunks of
// QUEUE_CHUNK_SLOTS slots.  A chunk the consumer has released goes back on
// a stack, and the producer takes the chunk released last for the next
// slots it needs.  A queue that keeps up thus goes round a few chunks that
// are still in the processors' caches, whatever its size, and a chunk not
// used before is taken only when all that were are in use: the pages of a
// larger queue become resident only as far as it was ever backed up.
// The first QUEUE_RESIDENT_BYTES are made resident as the consumer starts:
// a page fault per few datagrams would slow the producer down.
#ifndef MCGRAB_DATAGRAM_QUEUE_H
#define MCGRAB_DATAGRAM_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Room of one slot: a 1424-byte frame, a 1316-byte transport stream block
// and any datagram of a 1500-byte link fit.
constexpr size_t QUEUE_SLOT_SIZE = 1536;
// Slots of a chunk: room for the longest datagram (64 KiB) in a run of
// slots of one chunk.
constexpr uint64_t QUEUE_CHUNK_SLOTS = 128;
constexpr size_t QUEUE_CHUNK_BYTES = QUEUE_CHUNK_SLOTS * QUEUE_SLOT_SIZE;
constexpr size_t QUEUE_RESIDENT_BYTES = size_t{4} << 20;

enum class slot_kind : uint32_t {
    datagram,      // data/len: one datagram to write
    skip,          // nothing (a datagram not recorded, or room taken by a long one)
    period_begin,  // a recording period starts
    period_end,    // the period ends; its details are in the slot's bytes
    hangup,        // SIGHUP: with files the file in progress ends, else the output is flushed
    status,        // SIGUSR1: one status line on standard error
};

struct queue_slot {
    const unsigned char *data;  // the datagram's bytes (kind datagram)
    uint32_t len;
    slot_kind kind;
    int64_t arrival_ns;  // CLOCK_MONOTONIC when the receive that brought it returned
    // Receive offload: len holds datagrams of this size (coalesced.h); 0: one.
    uint32_t segment = 0;
};

class datagram_queue {
public:
    datagram_queue() = default;
    ~datagram_queue();
    datagram_queue(const datagram_queue &) = delete;
    datagram_queue &operator=(const datagram_queue &) = delete;

    // Room for bytes / QUEUE_SLOT_SIZE slots (at least 2); the memory it
    // takes is up to two chunks more.  Returns false with errno when the
    // memory cannot be had.
    bool init(uint64_t bytes);

    uint64_t slot_count() const { return count_; }

    // ---- Producer ----

    // Up to max free slots in a row from the next one on; returns how many
    // (0 when the queue is full) and their first index in *first.
    int reserve(int max, uint64_t *first);
    // The slots not in use.
    uint64_t free_slots() const
    {
        return count_ - (head_ - released_.load(std::memory_order_acquire));
    }
    // Room for a datagram of len bytes in slots following the ones reserved
    // so far (up to *end): the slots it takes (and any left before the end
    // of their chunk) are marked skip and *end moves behind them.  Returns
    // where the bytes go, or null when the queue has no room.
    unsigned char *reserve_long(size_t len, uint64_t *end);
    // Makes every slot before end visible to the consumer; wakes it when
    // wake is set.
    void commit(uint64_t end, bool wake);

    unsigned char *bytes(uint64_t i) { return data_ + place(i) * QUEUE_SLOT_SIZE; }
    queue_slot &slot(uint64_t i) { return slots_[place(i)]; }

    // Wakes the consumer for what is committed.
    void wake();

    // Waits until the consumer has released every committed slot, up to
    // timeout_ms.  True when it has.
    bool wait_drained(int timeout_ms);
    // Waits until the consumer releases slots, up to timeout_ms.
    void wait_released(int timeout_ms);

    // Ends the consumer's waits once it has taken everything committed.
    void close();

    // ---- Consumer ----

    // Makes the first QUEUE_RESIDENT_BYTES of the chunks resident, without
    // touching what they hold: called by the consumer as it starts, while
    // the producer may already use them.
    void make_resident();

    // Waits up to timeout_ms (negative: without limit) until the producer
    // wakes it with committed slots (or closes the queue); then [*from,
    // *to) are the slots to take.  When the time is up with slots committed
    // that the producer has not woken it for yet, it takes them all the
    // same: a consumer that wakes for its own reasons sees everything
    // received before.
    enum class taken { slots, timeout, closed };
    taken take(uint64_t *from, uint64_t *to, int timeout_ms);
    // The slots before end are written and may be used again.
    void release(uint64_t end);

private:
    // Where slot i's bytes and entry are: the chunk that holds its run of
    // slots, and its place in it.
    uint64_t place(uint64_t i) const
    {
        return uint64_t{chunk_of_[(i / QUEUE_CHUNK_SLOTS) & run_mask_]} * QUEUE_CHUNK_SLOTS +
               i % QUEUE_CHUNK_SLOTS;
    }
    // Producer: gives every run of slots before end a chunk.
    void map_until(uint64_t end);

    unsigned char *data_ = nullptr;
    queue_slot *slots_ = nullptr;
    uint64_t count_ = 0;   // slots that may be in use at once
    uint64_t chunks_ = 0;  // chunks of memory: one more than count_ slots fill
    size_t data_bytes_ = 0;

    // Run r of slots (r = i / QUEUE_CHUNK_SLOTS) is in chunk
    // chunk_of_[r & run_mask_]: at most chunks_ runs are in use at once,
    // and run_mask_ + 1 (a power of two) is at least chunks_.
    uint32_t *chunk_of_ = nullptr;
    uint64_t run_mask_ = 0;
    uint64_t mapped_ = 0;  // producer: the runs before this one have chunks

    uint64_t head_ = 0;  // producer: next slot to reserve
    std::atomic<uint64_t> released_{0};

    std::mutex lock_;
    std::condition_variable work_;         // the consumer waits for work
    std::condition_variable released_cv_;  // the producer waits for the consumer
    uint32_t *free_ = nullptr;             // stack of released chunks; guarded by lock_
    uint64_t free_count_ = 0;              // guarded by lock_
    uint64_t committed_ = 0;               // guarded by lock_
    uint64_t taken_ = 0;                   // consumer: taken up to here; guarded by lock_
    bool wake_ = false;                    // guarded by lock_
    bool closed_ = false;                  // guarded by lock_
    bool consumer_idle_ = false;  // the consumer waits with nothing taken; guarded by lock_
};

#endif
