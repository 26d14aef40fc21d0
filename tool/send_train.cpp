/*
 * Cuts a queue of datagrams into messages and hands them to the kernel together. Datagrams are
 * packed back to back in one buffer, so a run of them goes out as a single iovec. Each send plans
 * only what lies past done_ and moves done_ on by what the kernel took, so a caller repeats it
 * until done() reaches size(), then clears the train before refilling it.
 */
#include "send_train.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

size_t plan_train(const size_t *lengths, size_t n, train_message *out)
{
    size_t messages = 0;
    size_t i = 0;
    while (i < n) {
        train_message m = {i, 1, lengths[i]};
        size_t bytes = lengths[i];
        i++;
        if (m.segment != 0) {
            // Lengths 1316, 1316, 500, 1316 give {0, 3, 1316}, closed by the 500, and {3, 1,
            // 1316}. A longer datagram starts a new message, since only the last segment may
            // differ in size.
            while (i < n && m.count < SEND_SEGMENTS_MAX && lengths[i] != 0 &&
                   lengths[i] <= m.segment && bytes + lengths[i] <= SEND_SEGMENTS_BYTES) {
                bytes += lengths[i];
                m.count++;
                i++;
                if (lengths[i - 1] < m.segment) {
                    break;  // a shorter datagram ends the message
                }
            }
        }
        out[messages++] = m;
    }
    return messages;
}

void send_train::add(const unsigned char *data, size_t len)
{
    offsets_[count_] = used_;
    lengths_[count_] = len;
    std::memcpy(bytes_ + used_, data, len);
    used_ += len;
    count_++;
}

int send_train::send_some(int sock, const struct sockaddr *dest, socklen_t dest_len, bool offload)
{
    const size_t left = count_ - done_;
    train_message plan[SEND_TRAIN_MAX];
    size_t messages = 0;
    if (offload) {
        messages = plan_train(lengths_ + done_, left, plan);
    } else {
        for (size_t i = 0; i < left; i++) {
            plan[messages++] = {i, 1, lengths_[done_ + i]};
        }
    }
    struct mmsghdr msgs[SEND_TRAIN_MAX];
    struct iovec iov[SEND_TRAIN_MAX];
    alignas(struct cmsghdr) unsigned char control[SEND_TRAIN_MAX][CMSG_SPACE(sizeof(uint16_t))];
    for (size_t m = 0; m < messages; m++) {
        // The plan counts from the first unsent datagram, the arrays from the start of the train.
        const size_t first = done_ + plan[m].first;
        size_t len = 0;
        for (size_t k = 0; k < plan[m].count; k++) {
            len += lengths_[first + k];
        }
        // The datagrams of a message lie one after the other in the train.
        iov[m].iov_base = bytes_ + offsets_[first];
        iov[m].iov_len = len;
        struct msghdr &h = msgs[m].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = const_cast<struct sockaddr *>(dest);
        h.msg_namelen = dest_len;
        h.msg_iov = &iov[m];
        h.msg_iovlen = 1;
        if (plan[m].count > 1) {
            h.msg_control = control[m];
            h.msg_controllen = sizeof control[m];
            struct cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // Fits 16 bits: a message of two or more datagrams holds at most SEND_SEGMENTS_BYTES
            // in all.
            const auto segment = static_cast<uint16_t>(plan[m].segment);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        msgs[m].msg_len = 0;
    }
    int n;
    do {
        n = sendmmsg(sock, msgs, static_cast<unsigned>(messages), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -1;
    }
    // sendmmsg counts messages and may stop early; done_ counts datagrams, so the counts of the
    // accepted messages are added up.
    size_t sent = 0;
    for (int m = 0; m < n; m++) {
        sent += plan[m].count;
    }
    done_ += sent;
    return static_cast<int>(sent);
}
