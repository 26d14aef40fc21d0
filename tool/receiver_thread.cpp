#include "receiver_thread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "coalesced.h"
#include "settings.h"
#include "signal_flags.h"

namespace {

// The writer is handed what is queued when it makes kWakeBytes, when the
// oldest of it has waited kWakeMs, or when the stream pauses: when no
// datagram comes for kPauseMs.  Each hand-over wakes the writer thread,
// which costs more than writing the datagrams of a slow stream: a stream
// of 1,000 datagrams/s is handed over in tens of datagrams at a time.
constexpr size_t kWakeBytes = 256 * 1024;
constexpr int64_t kWakeMs = 100;
constexpr int64_t kPauseMs = 10;
// The receive waits at most kPauseMs while datagrams come sooner than that
// one after the other, or wait to be handed to the writer; else without a
// limit, and while a timer runs (the idle time-out, the end of --duration)
// for kQuietWaitUs at a time until the timer is less than twice that away,
// then until the timer.  So the time-out stays the same from one receive
// to the next, and the socket's is set only when it changes.
constexpr int64_t kQuietWaitUs = 1000000;
constexpr int kDrainAfterStopMs = 750;  // what is left to write after a stop may take this long
// A stop request still takes what the socket holds at that moment.  A
// datagram of it that finds the queue full waits for room up to this long
// after the request (the writer gives up at kDrainAfterStopMs and then goes
// through the queue without writing); then it counts as dropped by the queue.
constexpr int kStopTakeMs = 900;
// Bytes of the receive buffer a datagram takes beyond its own at least (the
// kernel's record of it is larger): what a stop takes is bounded by the
// buffer's use at the request.
constexpr uint64_t kDatagramOverhead = 64;
constexpr int kHupDrainBatches = 64;  // received at most before a hang-up is queued
// A batch of a fast stream that empties the socket is followed by a pause
// (where the receive buffer is large enough, see
// recorder::set_receive_buffer) in which about kGatherDatagrams of the
// stream come, at least kGatherNs and at most kMaxGatherNs, and never more
// than kGatherShare of the receive buffer: each wake-up costs more than
// receiving a few datagrams, and the socket keeps what comes meanwhile.
constexpr long kGatherNs = 200000;
constexpr long kMaxGatherNs = 1000000;
constexpr int64_t kGatherDatagrams = 4 * 64;
constexpr int kGatherShare = 8;
// A stream of a datagram every kGatherNs to kSlowGatherNs / 2 (the rate of
// a channel: 400 to 5,000 datagrams/s) would wake the receiving thread for
// every datagram: after a short batch of it the thread pauses
// kSlowGatherNs, and takes the datagrams that came meanwhile at once.
constexpr long kSlowGatherNs = 5000000;
// The monotonic clock when the process started (--duration counts from
// here): taken as the program's globals are initialised.
const int64_t process_start_ns = monotonic_ns();

}  // namespace

// Only datagrams sent to one of the groups are recorded: not those sent to
// this host's own address and port (a socket bound to the wildcard address
// for several groups gets them too), nor those of other groups.
bool recorder::addressed_to_a_group(const udp_datagram &d) const
{
    if (s_->source_count > 0 &&
        !source_filter_allows(s_, reinterpret_cast<const struct sockaddr *>(&d.from))) {
        return false;  // the kernel's source filter passes unicast datagrams to the port
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&d.dest)) {
        // The kernel did not tell: a socket bound to its one group gets
        // nothing else.
        return !several_groups_;
    }
    for (const auto &g : groups_) {
        if (std::memcmp(&g, &d.dest, sizeof g) == 0) {
            return true;
        }
    }
    return false;
}

// How many datagrams a datagram handed to the writer brings to the output
// (and so whether it starts or keeps a period alive): 1, and in header mode
// the datagrams whose payloads its plan writes: none for a late, repeated,
// stray or short one, or a far frame held for its successor; 2 for the
// successor that brings the held frame along.  -c counts them, as the
// summary's "datagrams" does.  This side's sequencer gets exactly the
// datagrams queued for the writer's, so the two agree.  Those the full
// queue drops reach neither; when the writer ends a period itself within
// a fill, its numbering starts again while this one goes on until the
// period's end: a datagram may then keep the period alive that the writer
// drops, and a file that gets no slot leaves nothing.
int recorder::brings_output(const unsigned char *data, uint32_t len)
{
    if (!s_->header_mode) {
        return 1;
    }
    frame_plan plan;
    frame_sequencer_plan(&probe_, data, static_cast<int>(len), &plan);
    int payloads = 0;
    for (int k = 0; k < plan.count; k++) {
        if (plan.steps[k].kind == FRAME_STEP_PAYLOAD) {
            payloads++;
        }
    }
    return payloads;
}

// While the queue is full: true when the socket's receive buffer has room
// for a good part of what it may hold, so that nothing is lost yet by
// leaving the datagrams there.  Once it is near full, datagrams are taken
// (and, finding no room in the queue, counted as dropped), so that the
// count tells where the loss came from.
bool recorder::socket_has_room()
{
    uint32_t used = 0, size = 0;
    if (udp_receive_buffer_use(ctx_, &used, &size) != 0) {
        return false;
    }
    return used < size - size / 4;
}

// While the queue is full: true when waiting for the writer to release
// slots loses nothing.  Before a stop request that is while the socket has
// room; after it, until kStopTakeMs (from kDrainAfterStopMs on the writer
// gives up its writes and releases what is queued at once).
bool recorder::queue_may_free()
{
    if (!taking_rest_) {
        return socket_has_room();
    }
    if (stop_deadline_passed()) {
        pthread_kill(writer_thread_.native_handle(), RECORDER_WAKE_SIGNAL);
    }
    return monotonic_ms() - stop_seen_ms_ < kStopTakeMs;
}

// The time-out of the next receive, in microseconds (negative: none), for
// a wait until deadline_ns at most (INT64_MAX: no limit).
int recorder::wait_us(int64_t deadline_ns) const
{
    int64_t us = flowing_ || unwoken_bytes_ != 0 ? kPauseMs * 1000 : -1;
    if (deadline_ns != INT64_MAX) {
        int64_t left = (deadline_ns - monotonic_ns() + 999) / 1000;
        left = left < 0 ? 0 : left;
        if (us < 0 && left >= 2 * kQuietWaitUs) {
            us = kQuietWaitUs;
        } else if (us < 0 || left < us) {
            us = left;  // 0: the timer is due, the receive does not wait
        }
    }
    return static_cast<int>(us);
}

// Receives one batch into the queue.  When it is full, waits a moment for
// the writer while that loses nothing (held_back), else receives the batch
// only to count what finds no room.  recorded: a datagram that brings
// something to the output came (see brings_output); in header mode a batch
// dropped whole counts as held_back.  *now is the time the receive (or the
// wait) returned.  Once -c has its count, nothing more is received.
recorder::batch_result recorder::receive_batch(int max, int64_t *now, int64_t deadline_ns)
{
    if (count_reached_) {
        *now = monotonic_ms();
        return batch_result::nothing;
    }
    uint64_t first = 0;
    const int room = q_.reserve(max, &first);
    // After coalesced buffers: area_slots_ slots in a row for each receive,
    // within one chunk of the queue's memory.
    int trains = 0;
    const uint64_t area = train_layout_ ? area_slots_ : 1;
    if (train_layout_ && room > 0) {
        uint64_t big_first = 0;
        const uint64_t limit =
            first + static_cast<uint64_t>(q_.reserve(static_cast<int>(max * area), &big_first));
        for (uint64_t at = first; trains < max; at += area) {
            if (at % QUEUE_CHUNK_SLOTS + area > QUEUE_CHUNK_SLOTS) {
                at += QUEUE_CHUNK_SLOTS - at % QUEUE_CHUNK_SLOTS;
            }
            if (at + area > limit) {
                break;
            }
            train_at_[trains++] = at;
        }
    }
    // After coalesced buffers, a queue without room for one of them is as
    // full as one without a slot.
    if ((room == 0 || (train_layout_ && trains == 0)) && queue_may_free()) {
        // The queue is full: the socket's own buffer takes the stream for
        // as long as it can, and the writer gets the time to catch up.
        if (unwoken_bytes_ != 0) {
            q_.wake();
            unwoken_bytes_ = 0;
        }
        q_.wait_released(1);
        *now = monotonic_ms();
        return batch_result::held_back;
    }
    // A slot per receive: a buffer longer than its slot (a coalesced one,
    // or a datagram of over QUEUE_SLOT_SIZE bytes) moves behind the batch,
    // into up to 2 * kTrainSlots - 1 slots of its own with those left at
    // the end of a chunk.  A batch takes no more receives than the queue
    // holds when each brings such a buffer (but at least one), so that a
    // nearly full queue does not take buffers from the socket only to drop
    // them while the socket could keep them.
    int slot_receives = room;
    if (trains == 0 && room > 0) {
        const uint64_t fit = q_.free_slots() / (2 * kTrainSlots);
        slot_receives = static_cast<int>(fit < static_cast<uint64_t>(room) ? fit : room);
        slot_receives = slot_receives > 0 ? slot_receives : 1;
    }
    const int want = trains > 0 ? trains : room > 0 ? slot_receives : max;
    for (int i = 0; i < want; i++) {
        if (trains > 0) {
            iov_[i][0] = {q_.bytes(train_at_[i]), area * QUEUE_SLOT_SIZE};
            dgrams_[i].iov = iov_[i];
            dgrams_[i].iovcnt = 2;
        } else if (room > 0) {
            iov_[i][0] = {q_.bytes(first + static_cast<uint64_t>(i)), QUEUE_SLOT_SIZE};
            dgrams_[i].iov = iov_[i];
            dgrams_[i].iovcnt = 2;
        } else {
            dgrams_[i].iov = &iov_[i][1];  // only to count them
            dgrams_[i].iovcnt = 1;
        }
    }
    // One system call per batch: the receive waits itself (its time-out
    // set only when it changes, see wait_us); a signal's handler ends the
    // wait.
    const int64_t before = monotonic_ns();
    const int wait = deadline_ns < 0 ? 0 : wait_us(deadline_ns);
    int n = offload_ ? udp_read_batch_segments(ctx_, dgrams_, segments_, want, wait)
                     : udp_read_batch(ctx_, dgrams_, want, wait);
    const int64_t waited_ns = monotonic_ns() - before;  // how long this batch was waited for
    // A datagram after a pause of kPauseMs or more is handed to the writer
    // at once: one of a slow stream would wait for the next alone.
    flowing_ = n > 0 && waited_ns < kPauseMs * 1000000;
    bool coalesced = false;
    int64_t datagrams = n > 0 ? n : 0;  // each of a coalesced buffer counted
    uint64_t batch_bytes = 0;
    for (int i = 0; i < n; i++) {
        batch_bytes += static_cast<uint64_t>(dgrams_[i].len);
        if (offload_) {
            const uint32_t k = coalesced_count(static_cast<uint32_t>(dgrams_[i].len),
                                               static_cast<uint32_t>(segments_[i]));
            coalesced = coalesced || k > 1;
            datagrams += static_cast<int64_t>(k) - 1;
        }
    }
    long pause_ns = 0;
    if (gather_ && deadline_ns >= 0 && n > 0 && n < want) {
        // A batch that emptied the socket, of a fast stream (it came
        // without a wait of kGatherNs): let the next datagrams gather in
        // the socket for a moment instead of waking for every few (each
        // wake-up costs more than receiving a datagram).  So also, for
        // kSlowGatherNs, for a stream of a datagram every kGatherNs to
        // kSlowGatherNs / 2 since the last batch: that time per datagram
        // tells it from the gap between two bursts of a fast stream, and
        // after its pause the batch comes at once, but the stream is as
        // slow as before.  A slower stream's datagram is taken as it comes:
        // a pause would cost a wake-up of its own.
        const int64_t since_ns = before + waited_ns - last_batch_ns_;
        const int64_t each_ns = since_ns / datagrams;
        if (waited_ns < kGatherNs && !slow_pause_) {
            int64_t gather_ns = each_ns * kGatherDatagrams;
            // The bytes that come meanwhile, at the rate since the last
            // batch, within the share of the receive buffer.
            const double share = static_cast<double>(gather_buffer_) / kGatherShare;
            const double room_ns =
                share * static_cast<double>(since_ns) / static_cast<double>(batch_bytes + 1);
            gather_ns = room_ns < static_cast<double>(gather_ns) ? static_cast<int64_t>(room_ns)
                                                                 : gather_ns;
            pause_ns = static_cast<long>(gather_ns < kGatherNs      ? kGatherNs
                                         : gather_ns > kMaxGatherNs ? kMaxGatherNs
                                                                    : gather_ns);
        } else if (slow_gather_ && !coalesced && each_ns >= kGatherNs &&
                   each_ns < kSlowGatherNs / 2) {
            pause_ns = kSlowGatherNs;
        }
    }
    if (n > 0) {
        last_batch_ns_ = before + waited_ns;
    }
    slow_pause_ = pause_ns == kSlowGatherNs;
    if (pause_ns != 0) {
        struct timespec pause = {0, pause_ns};
        (void)nanosleep(&pause, nullptr);
    }
    const int64_t now_ns = monotonic_ns();
    *now = now_ns / 1000000;
    if (n <= 0) {
        if (unwoken_bytes_ != 0) {
            q_.wake();  // the stream paused (kPauseMs): hand over what is queued
            unwoken_bytes_ = 0;
        }
        return batch_result::nothing;
    }
    if (offload_) {
        // Back to a slot per receive for single datagrams; for coalesced
        // buffers the room of the longest of this batch, so that buffers
        // of a steady stream are received where they stay and take no more
        // of the queue than they fill.
        train_layout_ = coalesced;
        uint64_t longest = 1;
        for (int i = 0; i < n; i++) {
            const uint64_t used =
                (static_cast<uint64_t>(dgrams_[i].len) + QUEUE_SLOT_SIZE - 1) / QUEUE_SLOT_SIZE;
            longest = used > longest ? used : longest;
        }
        area_slots_ = longest < kTrainSlots ? longest : kTrainSlots;
    }
    bool recorded = false;
    bool dropped = false;
    uint64_t end = first + (room > 0 && trains == 0 ? static_cast<uint64_t>(n) : 0);
    // A buffer longer than its area moves behind the areas of the batch.
    const uint64_t areas_end = trains > 0 ? train_at_[trains - 1] + area : 0;
    uint64_t moved_end = areas_end;
    for (int i = 0; i < n; i++) {
        const udp_datagram &d = dgrams_[i];
        const uint32_t segment = offload_ ? static_cast<uint32_t>(segments_[i]) : 0;
        socket_bytes_ += static_cast<uint64_t>(d.len) + kDatagramOverhead;
        // An empty datagram is ignored and keeps no period alive, as
        // mcgrab(1), RUN MODES has it; after the count of -c nothing is
        // recorded.
        const bool wanted = d.len > 0 && !count_reached_ && addressed_to_a_group(d);
        if (room == 0) {
            if (wanted) {
                queue_drops_.fetch_add(coalesced_count(static_cast<uint32_t>(d.len), segment),
                                       std::memory_order_relaxed);
                dropped = true;
            }
            continue;
        }
        uint64_t at = first + static_cast<uint64_t>(i);
        if (trains > 0) {
            // The buffer stays where it came: the slots it fills, and those
            // before it that no receive filled, are skipped.
            at = train_at_[i];
            uint64_t used =
                d.len > 0 ? (static_cast<uint64_t>(d.len) + QUEUE_SLOT_SIZE - 1) / QUEUE_SLOT_SIZE
                          : 1;
            used = used < area ? used : area;
            for (uint64_t j = end; j < at + used; j++) {
                q_.slot(j).kind = slot_kind::skip;
            }
            end = at + used;
        }
        queue_slot &slot = q_.slot(at);
        slot.kind = slot_kind::skip;
        if (!wanted) {
            continue;
        }
        const auto len = static_cast<size_t>(d.len);
        const unsigned char *data = q_.bytes(at);
        // What the receive put in the queue: its area, or one slot when
        // the queue had no room for areas (the rest is in the long room).
        const size_t room_bytes = (trains > 0 ? area : 1) * QUEUE_SLOT_SIZE;
        if (len > room_bytes && room > 0) {
            // Too long for its slot or area: it moves to slots of its own
            // behind the batch.
            unsigned char *whole = q_.reserve_long(len, trains > 0 ? &moved_end : &end);
            if (whole == nullptr) {
                // Every datagram of a coalesced buffer counts.
                queue_drops_.fetch_add(coalesced_count(static_cast<uint32_t>(len), segment),
                                       std::memory_order_relaxed);
                dropped = true;
                continue;
            }
            std::memcpy(whole, data, room_bytes);
            std::memcpy(whole + room_bytes, iov_[i][1].iov_base, len - room_bytes);
            data = whole;
        }
        slot.data = data;
        slot.len = static_cast<uint32_t>(len);
        slot.segment = segment;
        slot.kind = slot_kind::datagram;
        // When the receive returned, not after a gathering pause: the
        // datagrams of the batch had all come by then.
        slot.arrival_ns = before + waited_ns;
        // Each datagram of a coalesced buffer counts as one received alone;
        // those after the count of -c are left out.  In raw mode without
        // -c each brings one: nothing to look at one by one.
        const uint32_t count = coalesced_count(slot.len, segment);
        if (!s_->header_mode && s_->count == 0) {
            recorded = true;
            queued_ += count;
        } else {
            for (uint32_t k = 0; k < count; k++) {
                const queue_slot one = coalesced_datagram(slot, k);
                const int brought = brings_output(one.data, one.len);
                recorded = recorded || brought > 0;
                queued_ += static_cast<uint64_t>(brought);
                count_reached_ = s_->count > 0 && queued_ >= static_cast<uint64_t>(s_->count);
                if (count_reached_) {
                    slot.len = static_cast<uint32_t>(one.data - slot.data) + one.len;
                    break;
                }
            }
        }
        if (unwoken_bytes_ == 0) {
            unwoken_since_ = *now;
        }
        unwoken_bytes_ += slot.len;
    }
    if (moved_end != areas_end) {
        for (uint64_t j = end; j < areas_end; j++) {
            q_.slot(j).kind = slot_kind::skip;
        }
        end = moved_end;
    }
    if (room > 0) {
        const bool wake = unwoken_bytes_ >= kWakeBytes ||
                          (unwoken_bytes_ != 0 && (*now - unwoken_since_ >= kWakeMs || !flowing_));
        q_.commit(end, wake);
        if (wake) {
            unwoken_bytes_ = 0;
        }
    }
    if (dropped && !recorded) {
        // Whether a dropped datagram would have brought slots is not
        // known; the output is behind, which is not idle time.
        return s_->header_mode ? batch_result::held_back : batch_result::recorded;
    }
    return recorded ? batch_result::recorded : batch_result::nothing;
}

// Queues a mark between periods and wakes the writer for it.  When the
// queue is full, waits for room (the writer is behind, not the network);
// false when the writer fails meanwhile.
bool recorder::push_mark(slot_kind kind, const period_mark *m)
{
    uint64_t first = 0;
    while (q_.reserve(1, &first) == 0) {
        if (writer_.state() != writer_ok) {
            return false;
        }
        if (unwoken_bytes_ != 0) {
            // What fills the queue may not have been handed over yet: the
            // writer would wait for it as this waits for the writer.
            q_.wake();
            unwoken_bytes_ = 0;
        }
        q_.wait_released(10);
        if (stop_deadline_passed()) {
            pthread_kill(writer_thread_.native_handle(), RECORDER_WAKE_SIGNAL);
        }
    }
    queue_slot &slot = q_.slot(first);
    slot = {nullptr, 0, kind, 0};
    if (m != nullptr) {
        std::memcpy(q_.bytes(first), m, sizeof *m);
    }
    q_.commit(first + 1, true);
    unwoken_bytes_ = 0;
    return true;
}

// After a stop request the writer may take kDrainAfterStopMs for what is
// left; then it gives up, and a write that blocks is interrupted.
bool recorder::stop_deadline_passed()
{
    if (stop_requested.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const int64_t now = monotonic_ms();
    if (stop_seen_ms_ < 0) {
        stop_seen_ms_ = now;
    }
    if (now - stop_seen_ms_ < kDrainAfterStopMs) {
        return false;
    }
    give_up_.store(true, std::memory_order_relaxed);
    return true;
}

// Waits until the writer has written everything queued (or given up on a
// stop request).
void recorder::wait_for_writer()
{
    q_.wake();
    while (!q_.wait_drained(10)) {
        if (stop_deadline_passed()) {
            pthread_kill(writer_thread_.native_handle(), RECORDER_WAKE_SIGNAL);
        }
    }
}

// A stop request: what the socket holds at this moment is still taken,
// into the queue, or counted as dropped by it when it stays full (see
// queue_may_free).  At most the bytes of the buffer's use at the request
// are taken, so that a sender that goes on cannot hold the stop off.
void recorder::take_what_the_socket_holds()
{
    (void)stop_deadline_passed();  // the stop's clock starts
    uint32_t used = 0;
    const uint64_t bound = udp_receive_buffer_use(ctx_, &used, nullptr) == 0
                               ? socket_bytes_ + used
                               : UINT64_MAX;  // not told: until the socket is empty
    taking_rest_ = true;
    int64_t now = 0;
    while (socket_bytes_ < bound && !count_reached_ && writer_.state() == writer_ok) {
        const uint64_t before = socket_bytes_;
        if (receive_batch(kBatch, &now, -1) != batch_result::held_back && socket_bytes_ == before) {
            break;  // the socket is empty
        }
    }
    taking_rest_ = false;
}

recorder::outcome recorder::receive_period()
{
    period_mark mark{};
    bool have_datagram = false;
    int64_t last_ms = 0;
    int64_t now = monotonic_ms();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    // --duration: the run ends as by a stop request at this time.
    const int64_t end_ms =
        s_->duration > 0 ? process_start_ns / 1000000 + int64_t{s_->duration} * 1000 : INT64_MAX;
    outcome end;
    for (;;) {
        if (now >= end_ms) {
            stop_requested.store(1, std::memory_order_relaxed);
        }
        if (stop_requested.load(std::memory_order_relaxed) != 0) {
            take_what_the_socket_holds();
            end = outcome::stopped;
            break;
        }
        if (count_reached_) {
            end = outcome::stopped;  // -c: the period ends as by a stop request
            break;
        }
        if (writer_.state() != writer_ok) {
            return outcome::writer_failed;
        }
        if (hup_requested.load(std::memory_order_relaxed) != 0) {
            hup_requested.store(0, std::memory_order_relaxed);
            // What came before the hang-up belongs to the file it ends.
            for (int i = 0; i < kHupDrainBatches; i++) {
                const batch_result r = receive_batch(kBatch, &now, -1);
                if (r == batch_result::recorded) {
                    last_ms = now;
                    have_datagram = true;
                } else {
                    break;
                }
            }
            if (!push_mark(slot_kind::hangup, nullptr)) {
                return outcome::writer_failed;  // the writer had failed meanwhile
            }
        }
        if (status_requested.exchange(0, std::memory_order_relaxed) != 0 &&
            !push_mark(slot_kind::status, nullptr)) {
            return outcome::writer_failed;
        }
        if (have_datagram && s_->idle_timeout != 0 && now - last_ms >= idle_ms) {
            end = outcome::idle;
            break;
        }
        // Nothing but a datagram, a signal, the moment to hand what is
        // queued to the writer or the next of these times ends the wait:
        // the idle time-out, the end of --duration.
        int64_t until_ms = end_ms;
        if (have_datagram && s_->idle_timeout != 0 && last_ms + idle_ms < until_ms) {
            until_ms = last_ms + idle_ms;
        }
        const int64_t until_ns = until_ms == INT64_MAX ? INT64_MAX : until_ms * 1000000;
        switch (receive_batch(kBatch, &now, until_ns)) {
        case batch_result::recorded:
            last_ms = now;  // the arrival of the latest datagram
            have_datagram = true;
            break;
        case batch_result::held_back:
            // Waiting for the output is not idle time (what waits in the
            // socket is not seen yet).
            last_ms = now;
            break;
        case batch_result::nothing:
            break;
        }
    }
    mark.reason = end == outcome::idle ? period_end::idle : period_end::stopped;
    if (!push_mark(slot_kind::period_end, &mark)) {
        return outcome::writer_failed;
    }
    return end;
}
