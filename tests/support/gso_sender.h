// A sender that hands the kernel a train of datagrams per call (UDP
// segmentation offload, UDP_SEGMENT): the datagrams of one call leave
// veth0 as one packet that the kernel cuts up only where it must, so that a
// receiver with receive offload on can take them as one coalesced buffer.
// For the tests inside the private namespace (netns.h) only.
#ifndef MCGRAB_TEST_GSO_SENDER_H
#define MCGRAB_TEST_GSO_SENDER_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testgso {

class gso_sender {
public:
    // Sends to group:port (an IPv6 group) out of ifname.
    gso_sender(const char *group, int port, const char *ifname = "veth0")
    {
        sock_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int index = static_cast<int>(if_nametoindex(ifname));
        ok_ = sock_ >= 0 && index != 0 &&
              setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
        std::memset(&dest_, 0, sizeof dest_);
        dest_.sin6_family = AF_INET6;
        dest_.sin6_port = htons(static_cast<uint16_t>(port));
        ok_ = ok_ && inet_pton(AF_INET6, group, &dest_.sin6_addr) == 1;
    }
    ~gso_sender()
    {
        if (sock_ >= 0) {
            close(sock_);
        }
    }
    gso_sender(const gso_sender &) = delete;
    gso_sender &operator=(const gso_sender &) = delete;

    bool ok() const { return ok_; }

    // Sends the datagrams as one train in one sendmsg: all but the last of
    // segment bytes, the last of 1 to segment bytes.  False when the
    // kernel refuses it.
    bool send_train(const std::vector<std::string> &datagrams, size_t segment)
    {
        std::string train;
        for (const auto &d : datagrams) {
            train += d;
        }
        struct iovec iov = {train.data(), train.size()};
        alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        struct msghdr h = {};
        h.msg_name = &dest_;
        h.msg_namelen = sizeof dest_;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        return sendmsg(sock_, &h, 0) == static_cast<ssize_t>(train.size());
    }

private:
    int sock_ = -1;
    bool ok_ = false;
    struct sockaddr_in6 dest_;
};

}  // namespace testgso

#endif
