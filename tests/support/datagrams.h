// Receiving in the tests: what a test endpoint gets from a sender under
// test, one datagram at a time.
#ifndef MCGRAB_TEST_DATAGRAMS_H
#define MCGRAB_TEST_DATAGRAMS_H

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mcast.h"

namespace testrx {

// Datagrams that reach rx within timeout_ms of each other, at most max.
inline std::vector<std::string> receive(udp_context *rx, size_t max, int timeout_ms)
{
    std::vector<std::string> got;
    static unsigned char buf[65536];
    while (got.size() < max) {
        const int n = udp_read(rx, buf, sizeof buf, timeout_ms * 1024, nullptr);
        if (n < 0) {
            break;
        }
        got.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return got;
}

// One datagram of sock within timeout_ms into *data, each of its control
// messages handed to each_cmsg; false when none came.
template <typename F>
bool receive_with_control(int sock, int timeout_ms, std::string *data, F each_cmsg)
{
    struct pollfd pfd = {sock, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) {
        return false;
    }
    static unsigned char buf[65536];
    struct iovec iov = {buf, sizeof buf};
    alignas(struct cmsghdr) unsigned char control[256];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0) {
        return false;
    }
    data->assign(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        each_cmsg(c);
    }
    return true;
}

}  // namespace testrx

#endif
