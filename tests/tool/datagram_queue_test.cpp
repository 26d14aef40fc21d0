// The queue between the receiving thread and the writer: every slot the
// producer commits reaches the consumer in order with its own bytes, no two
// slots in use ever share memory, the whole size is usable when the
// consumer falls behind, and a consumer that keeps up keeps the producer
// on a few chunks of memory.
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datagram_queue.h"

namespace {

// What the producer writes into slot i (its first 16 bytes and, for a long
// entry, its last 16), so that the consumer can tell whether it got the
// bytes of that very slot.
void stamp(unsigned char *p, size_t len, uint64_t i)
{
    std::memcpy(p, &i, sizeof i);
    std::memcpy(p + 8, &len, sizeof len);
    if (len >= 32) {
        std::memcpy(p + len - 16, &i, sizeof i);
        std::memcpy(p + len - 8, &len, sizeof len);
    }
}

bool stamped(const unsigned char *p, size_t len, uint64_t i)
{
    uint64_t a = 0, b = 0;
    size_t la = 0, lb = 0;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&la, p + 8, sizeof la);
    if (len >= 32) {
        std::memcpy(&b, p + len - 16, sizeof b);
        std::memcpy(&lb, p + len - 8, sizeof lb);
    } else {
        b = a;
        lb = la;
    }
    return a == i && b == i && la == len && lb == len;
}

// A producer that stamps each datagram with its number, and a consumer
// that checks the numbers come in order, each in bytes of its own.
class checked_queue {
public:
    explicit checked_queue(uint64_t bytes) { ok_ = q_.init(bytes); }
    bool ok() const { return ok_; }
    datagram_queue &q() { return q_; }

    // Up to n datagrams of len bytes (long ones in slots of their own);
    // returns how many found room.
    int produce(int n, size_t len)
    {
        uint64_t first = 0;
        const int room = q_.reserve(n, &first);
        uint64_t end = first + static_cast<uint64_t>(room);
        int queued = 0;
        for (int k = 0; k < room; k++) {
            const uint64_t at = first + static_cast<uint64_t>(k);
            queue_slot &e = q_.slot(at);
            e.kind = slot_kind::skip;
            unsigned char *where = q_.bytes(at);
            if (len > QUEUE_SLOT_SIZE) {
                where = q_.reserve_long(len, &end);
                if (where == nullptr) {
                    continue;
                }
            }
            stamp(where, len, next_++);
            e.data = where;
            e.len = static_cast<uint32_t>(len);
            e.kind = slot_kind::datagram;
            live_.insert(where);
            queued++;
        }
        if (room > 0) {
            q_.commit(end, true);
        }
        return queued;
    }

    // Takes what is committed and checks it; releases all it holds unless
    // release is false (then what it took stays held, as while a write is
    // under way).
    int consume(bool release = true)
    {
        uint64_t from = 0, to = 0;
        if (q_.take(&from, &to, 0) != datagram_queue::taken::slots) {
            return 0;
        }
        int n = 0;
        for (uint64_t i = from; i < to; i++) {
            const queue_slot &e = q_.slot(i);
            if (e.kind != slot_kind::datagram) {
                continue;
            }
            EXPECT_TRUE(stamped(e.data, e.len, seen_)) << "datagram " << seen_;
            seen_++;
            n++;
            held_.push_back(e.data);
        }
        pending_end_ = to;
        if (release) {
            release_all();
        }
        return n;
    }
    void release_all()
    {
        for (const unsigned char *p : held_) {
            live_.erase(p);
        }
        held_.clear();
        q_.release(pending_end_);
    }
    size_t live() const { return live_.size(); }
    uint64_t produced() const { return next_; }
    uint64_t seen() const { return seen_; }

private:
    datagram_queue q_;
    bool ok_ = false;
    uint64_t next_ = 0, seen_ = 0, pending_end_ = 0;
    std::set<const unsigned char *> live_;  // bytes handed out, not yet released
    std::vector<const unsigned char *> held_;
};

TEST(datagram_queue, a_consumer_that_falls_behind_has_the_whole_size)
{
    // Filled without a release, the producer gets every slot, each with
    // bytes of its own, and then no more.
    checked_queue c(12 * QUEUE_CHUNK_BYTES + 1000 * QUEUE_SLOT_SIZE + 1000);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.q().slot_count(), 12 * QUEUE_CHUNK_SLOTS + 1000);
    uint64_t queued = 0;
    while (int n = c.produce(64, 1316)) {
        queued += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(queued, c.q().slot_count());
    EXPECT_EQ(c.live(), queued) << "two slots in use share their bytes";
    EXPECT_EQ(c.produce(1, 1316), 0);
    EXPECT_EQ(c.consume(), static_cast<int>(queued));
    EXPECT_EQ(c.produce(64, 1316), 64) << "released slots are used again";
    EXPECT_EQ(c.consume(), 64);
}

TEST(datagram_queue, sizes_below_two_slots_are_refused)
{
    datagram_queue q;
    errno = 0;
    EXPECT_FALSE(q.init(2 * QUEUE_SLOT_SIZE - 1));
    EXPECT_EQ(errno, EINVAL);
}

TEST(datagram_queue, mixed_lengths_and_releases_keep_every_datagram_whole)
{
    // Random batches of short, full-slot and long datagrams (up to 64 KiB,
    // in runs of slots that must not cross a chunk's end), with the
    // consumer sometimes behind, sometimes holding what it took: every
    // datagram arrives in order with its own bytes.
    checked_queue c(6 * QUEUE_CHUNK_BYTES + 77 * QUEUE_SLOT_SIZE);
    ASSERT_TRUE(c.ok());
    std::mt19937 rng(7);
    const size_t lengths[] = {1,    188,  1316, 1424, QUEUE_SLOT_SIZE, QUEUE_SLOT_SIZE + 1,
                              9000, 65507};
    for (int round = 0; round < 4000; round++) {
        const size_t len = lengths[rng() % std::size(lengths)];
        c.produce(static_cast<int>(1 + rng() % 64), len);
        EXPECT_LE(c.live(), c.q().slot_count());
        switch (rng() % 4) {
        case 0:
            break;  // behind
        case 1:
            c.consume(false);  // taken, still being written
            break;
        default:
            c.consume();
            c.release_all();
            break;
        }
    }
    c.consume();
    c.release_all();
    EXPECT_EQ(c.seen(), c.produced());
    EXPECT_GT(c.produced(), 10000u);
}

TEST(datagram_queue, a_consumer_that_keeps_up_keeps_the_producer_on_a_few_chunks)
{
    // 64 MiB, a million datagrams, released after every few batches: the
    // bytes handed out stay within a few chunks, still in the caches,
    // instead of going round the whole queue.
    datagram_queue q;
    ASSERT_TRUE(q.init(uint64_t{64} << 20));
    std::set<const unsigned char *> used;
    uint64_t released = 0;
    for (int batch = 0; batch < 16000; batch++) {
        uint64_t first = 0;
        const int n = q.reserve(64, &first);
        ASSERT_EQ(n, 64);
        for (int k = 0; k < n; k++) {
            const uint64_t at = first + static_cast<uint64_t>(k);
            q.slot(at) = {q.bytes(at), 1316, slot_kind::datagram, 0};
            used.insert(q.bytes(at));
        }
        q.commit(first + static_cast<uint64_t>(n), batch % 4 == 3);
        if (batch % 4 == 3) {
            uint64_t from = 0, to = 0;
            ASSERT_EQ(q.take(&from, &to, 0), datagram_queue::taken::slots);
            EXPECT_EQ(from, released);
            released = to;
            q.release(to);
        }
    }
    EXPECT_LE(used.size(), 4 * QUEUE_CHUNK_SLOTS);
}

TEST(datagram_queue, two_threads_pass_every_datagram_in_order)
{
    // The producer and the consumer on threads of their own, the consumer
    // slower now and then: nothing lost, nothing out of order, nothing
    // overwritten before it was released.
    datagram_queue q;
    ASSERT_TRUE(q.init(3 * QUEUE_CHUNK_BYTES + 50 * QUEUE_SLOT_SIZE));
    constexpr uint64_t kCount = 200000;
    std::thread consumer([&] {
        uint64_t expect = 0;
        while (expect < kCount) {
            uint64_t from = 0, to = 0;
            const datagram_queue::taken t = q.take(&from, &to, 1000);
            if (t == datagram_queue::taken::closed) {
                break;
            }
            if (t != datagram_queue::taken::slots) {
                continue;
            }
            for (uint64_t i = from; i < to; i++) {
                const queue_slot &e = q.slot(i);
                if (e.kind == slot_kind::datagram) {
                    ASSERT_TRUE(stamped(e.data, e.len, expect)) << "datagram " << expect;
                    expect++;
                }
            }
            if (expect % 7 == 0) {
                std::this_thread::yield();
            }
            q.release(to);
        }
        EXPECT_EQ(expect, kCount);
    });
    uint64_t sent = 0;
    while (sent < kCount) {
        uint64_t first = 0;
        const int n = q.reserve(static_cast<int>(std::min<uint64_t>(64, kCount - sent)), &first);
        if (n == 0) {
            q.wake();
            q.wait_released(10);
            continue;
        }
        uint64_t end = first + static_cast<uint64_t>(n);
        for (int k = 0; k < n; k++) {
            const uint64_t at = first + static_cast<uint64_t>(k);
            const size_t len = sent % 97 == 0 ? 5000 : 1316;
            unsigned char *where = q.bytes(at);
            q.slot(at).kind = slot_kind::skip;
            if (len > QUEUE_SLOT_SIZE && (where = q.reserve_long(len, &end)) == nullptr) {
                continue;  // no room behind the batch: sent again below
            }
            stamp(where, len, sent++);
            q.slot(at) = {where, static_cast<uint32_t>(len), slot_kind::datagram, 0};
        }
        q.commit(end, true);
    }
    q.close();
    consumer.join();
}

}  // namespace

TEST(datagram_queue, a_consumer_that_wakes_by_its_own_timer_takes_what_is_committed)
{
    // What ends the consumer's wait, and what it then takes: the producer
    // hands slots over without waking it (as between two wake-ups of a
    // slow stream), and a consumer whose own timer comes first sees them.
    struct waiting {
        const char *what;
        int committed;  // slots committed before the wait
        bool woken;     // committed with a wake-up
        int timeout_ms;
        datagram_queue::taken expect;
    } cases[] = {
        {"woken for its slots", 3, true, 1000, datagram_queue::taken::slots},
        {"its time is up with unwoken slots", 3, false, 5, datagram_queue::taken::slots},
        {"at once, with unwoken slots", 2, false, 0, datagram_queue::taken::slots},
        {"its time is up with nothing", 0, false, 5, datagram_queue::taken::timeout},
        {"at once, with nothing", 0, false, 0, datagram_queue::taken::timeout},
    };
    for (const waiting &w : cases) {
        SCOPED_TRACE(w.what);
        datagram_queue q;
        ASSERT_TRUE(q.init(2 * QUEUE_CHUNK_BYTES));
        uint64_t first = 0;
        if (w.committed > 0) {
            ASSERT_EQ(q.reserve(w.committed, &first), w.committed);
            for (int k = 0; k < w.committed; k++) {
                q.slot(first + static_cast<uint64_t>(k)) = {nullptr, 0, slot_kind::skip, 0};
            }
            q.commit(first + static_cast<uint64_t>(w.committed), w.woken);
        }
        uint64_t from = 0, to = 0;
        ASSERT_EQ(q.take(&from, &to, w.timeout_ms), w.expect);
        if (w.expect == datagram_queue::taken::slots) {
            EXPECT_EQ(from, first);
            EXPECT_EQ(to, first + static_cast<uint64_t>(w.committed));
        }
    }
}

TEST(datagram_queue, a_wait_without_limit_ends_by_a_wake_up_or_the_close)
{
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closed" : "woken");
        datagram_queue q;
        ASSERT_TRUE(q.init(2 * QUEUE_CHUNK_BYTES));
        std::thread producer([&] {
            if (closing) {
                q.close();
                return;
            }
            uint64_t first = 0;
            ASSERT_EQ(q.reserve(1, &first), 1);
            q.slot(first) = {nullptr, 0, slot_kind::skip, 0};
            q.commit(first + 1, false);  // handed over without a wake-up: still waiting
            q.wake();
        });
        uint64_t from = 0, to = 0;
        datagram_queue::taken got = q.take(&from, &to, -1);
        producer.join();
        EXPECT_EQ(got, closing ? datagram_queue::taken::closed : datagram_queue::taken::slots);
        if (!closing) {
            EXPECT_EQ(to - from, 1u);
        }
    }
}
