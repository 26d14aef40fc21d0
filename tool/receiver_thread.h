// The recorder's receiving thread: receives datagrams in batches straight
// into the slots of the queue to the writer thread (writer_thread.h), keeps
// only those sent to one of the groups (and with -s from one of the
// sources), and decides where periods end (stop request or --duration,
// idle time-out, the count of -c) and when SIGHUP came.  It never waits
// for the output: when the queue is full, the datagrams wait in the
// socket while it has room, and those that then find no room are counted
// and reported.  A stop request still takes what the socket holds at that
// moment.
//
// The class recorder is the run: this thread's receiving (receiver_thread.cpp)
// and the run's set-up and end (recorder.cpp: the receiver, its groups and
// buffer, the signals, the writer thread).
#ifndef MCGRAB_RECEIVER_THREAD_H
#define MCGRAB_RECEIVER_THREAD_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "datagram_queue.h"
#include "frame_sequencer.h"
#include "mcast.h"
#include "sources.h"
#include "writer_thread.h"

struct mcgrab_settings;

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s), writer_(s, &q_, &give_up_, &queue_drops_)
    {}

    int run();

private:
    static constexpr int kBatch = 64;           // datagrams per receive at most
    static constexpr size_t kLongRoom = 65536;  // where the rest of a longer datagram goes

    enum class outcome { idle, stopped, writer_failed };

    // The run's set-up (recorder.cpp).
    bool open_receiver();
    void set_receive_buffer();
    void join_groups();

    // Receiving (receiver_thread.cpp).
    outcome receive_period();
    enum class batch_result { nothing, recorded, held_back };
    // deadline_ns: until when at most to wait for a datagram on the
    // monotonic clock (INT64_MAX: no limit); -1: not at all.
    batch_result receive_batch(int max, int64_t *now, int64_t deadline_ns);
    int wait_us(int64_t deadline_ns) const;
    bool socket_has_room();
    bool addressed_to_a_group(const udp_datagram &d) const;
    bool queue_may_free();
    void take_what_the_socket_holds();
    int brings_output(const unsigned char *data, uint32_t len);
    bool push_mark(slot_kind kind, const period_mark *m);
    void wait_for_writer();
    bool stop_deadline_passed();

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    datagram_queue q_;
    std::atomic<bool> give_up_{false};
    std::atomic<uint32_t> queue_drops_{0};  // of the whole run; the writer reports them per file
    writer writer_;
    std::thread writer_thread_;

    std::vector<struct in6_addr> groups_;  // every group in use, an IPv4 one v4-mapped
    int gather_buffer_ = 0;                // the receive buffer's bytes, as the kernel gives them
    bool several_groups_ = false;
    bool gather_ = false;       // the receive buffer is large enough to gather batches in
    bool slow_gather_ = false;  // ... and those of a slow stream (kSlowGatherNs)
    // Header mode: the numbering as the writer's sequencer sees it, fed the
    // same datagrams in the same order from the same period begin.
    frame_sequencer probe_{};

    // Receiving.  The stop and hang-up signals reach this thread only;
    // their handlers end its wait (signal_flags.h), which is the receive
    // itself.
    int64_t last_batch_ns_ = 0;  // when the last receive that brought datagrams returned
    udp_datagram dgrams_[kBatch]{};
    struct iovec iov_[kBatch][2]{};
    // kBatch areas of kLongRoom bytes, left uninitialised: only what long
    // datagrams touch becomes resident.
    std::unique_ptr<unsigned char[]> long_room_;
    uint64_t unwoken_bytes_ = 0;  // committed since the writer was last woken
    int64_t unwoken_since_ = 0;
    int64_t stop_seen_ms_ = -1;
    uint64_t socket_bytes_ = 0;  // taken from the socket, with kDatagramOverhead each
    uint64_t queued_ = 0;        // datagrams queued to be written in the whole run (-c)
    // Receive offload (UDP_GRO): a buffer may hold datagrams of one sender
    // coalesced, of segments_ bytes each.  Once such buffers come, each
    // receive of a batch gets area_slots_ slots in a row of the queue, room
    // for the longest buffer of the batch before (at most kTrainSlots, room
    // for any), so that it stays where it was received; a longer one goes
    // on into the receive's long room and is moved behind the batch.
    static constexpr uint64_t kTrainSlots = (65535 + QUEUE_SLOT_SIZE - 1) / QUEUE_SLOT_SIZE;
    uint64_t area_slots_ = 1;
    int segments_[kBatch]{};
    uint64_t train_at_[kBatch]{};  // the first slot of each receive of the batch
    bool offload_ = false;
    bool train_layout_ = false;
    bool taking_rest_ = false;    // a stop request takes what the socket holds
    bool count_reached_ = false;  // -c: as many as it asks for are queued
    bool flowing_ = false;        // the last receive brought datagrams soon after the one before
    bool slow_pause_ = false;     // the last receive was followed by a pause of kSlowGatherNs
};

#endif
