// Trains of datagrams for the senders: the datagrams that go out together
// are handed to the kernel with one sendmmsg, and each run of datagrams of
// one length (the last of a run may be shorter) as one message with UDP
// segmentation offload (UDP_SEGMENT), which the kernel cuts into the
// datagrams only where it must.  A receiver gets every datagram as if each
// had been sent on its own.
#ifndef MCGRAB_SEND_TRAIN_H
#define MCGRAB_SEND_TRAIN_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Datagrams of one train at most.
constexpr size_t SEND_TRAIN_MAX = 64;
// Bytes of one train at most (the datagrams are copied into it).
constexpr size_t SEND_TRAIN_BYTES = 128 * 1024;
// One message with segmentation offload: at most this many datagrams, and
// this many bytes, what an IPv4 datagram could carry.
constexpr size_t SEND_SEGMENTS_MAX = 64;
constexpr size_t SEND_SEGMENTS_BYTES = 65507;

// One message of a train: count datagrams from first on, all of segment
// bytes but the last, which may be shorter.
struct train_message {
    size_t first;
    size_t count;
    size_t segment;
};

// Cuts the lengths of n datagrams into messages (at most n of them, into
// out): each a run of datagrams of one length, at most SEND_SEGMENTS_MAX
// of them and SEND_SEGMENTS_BYTES in all, closed by a shorter one where
// one follows.  An empty datagram is a message of its own.  Returns the
// number of messages.
size_t plan_train(const size_t *lengths, size_t n, train_message *out);

class send_train {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // True when a datagram of len bytes has no room left.
    bool full_for(size_t len) const
    {
        return count_ == SEND_TRAIN_MAX || used_ + len > SEND_TRAIN_BYTES;
    }
    // Copies a datagram to the end of the train (room checked with full_for).
    void add(const unsigned char *data, size_t len);
    // Sends the datagrams not yet sent to dest with one sendmmsg, with
    // segmentation offload when offload is set.  Returns the number sent,
    // at least 1, or -1 with errno of the first datagram not sent.
    int send_some(int sock, const struct sockaddr *dest, socklen_t dest_len, bool offload);
    // The datagram i (for the sends without the train).
    const unsigned char *data(size_t i) const { return bytes_ + offsets_[i]; }
    size_t length(size_t i) const { return lengths_[i]; }
    size_t done() const { return done_; }
    void mark_done(size_t n) { done_ += n; }
    uint64_t bytes() const { return used_; }
    void clear()
    {
        count_ = 0;
        used_ = 0;
        done_ = 0;
    }

private:
    alignas(16) unsigned char bytes_[SEND_TRAIN_BYTES];
    size_t offsets_[SEND_TRAIN_MAX];
    size_t lengths_[SEND_TRAIN_MAX];
    size_t count_ = 0;
    size_t used_ = 0;
    size_t done_ = 0;  // datagrams sent from the front
};

#endif
