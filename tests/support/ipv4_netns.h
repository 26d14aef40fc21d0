// IPv4 in the private network namespace of netns.h, for tests that send or
// receive IPv4 multicast: link-local addresses on veth0 and veth1, and the
// namespace's own sysctls set so that a datagram sent from one end of the
// pair is taken at the other (both ends are one host): no reverse-path
// filter, local source addresses accepted.  Also a test sender over IPv4.
#ifndef MCGRAB_TEST_IPV4_NETNS_H
#define MCGRAB_TEST_IPV4_NETNS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "netns.h"

namespace testns {

constexpr const char *kSendAddr4 = "169.254.1.1";  // veth0
constexpr const char *kRecvAddr4 = "169.254.1.2";  // veth1

// Writes text to a sysctl file of the namespace.
inline bool write_sysctl(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const size_t len = std::strlen(text);
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

// Adds the IPv4 address addr (text, in 169.254.0.0/16) to ifname unless it
// is there already.  IPv4 addresses are usable at once.
inline bool add_ipv4_address(const char *ifname, const char *addr)
{
    const std::string have =
        std::string("ip -4 -o addr show dev ") + ifname + " | grep -qw " + "'inet " + addr + "/16'";
    if (std::system(have.c_str()) == 0) {
        return true;
    }
    const std::string add = std::string("ip addr add ") + addr + "/16 dev " + ifname;
    return std::system(add.c_str()) == 0;
}

// Enters the namespace (netns.h) and, once per process, sets it up for
// IPv4.  Returns "" when ready, otherwise the reason.
inline const std::string &enter_ipv4()
{
    static const std::string reason = [] {
        std::string r = enter();
        if (!r.empty()) {
            return r;
        }
        for (const char *conf : {"all", "default", kSendIf, kRecvIf}) {
            const std::string dir = std::string("/proc/sys/net/ipv4/conf/") + conf + "/";
            if (!write_sysctl(dir + "rp_filter", "0") || !write_sysctl(dir + "accept_local", "1")) {
                return std::string("cannot set the IPv4 sysctls of ") + conf;
            }
        }
        if (!add_ipv4_address(kSendIf, kSendAddr4) || !add_ipv4_address(kRecvIf, kRecvAddr4)) {
            return std::string("cannot give the veth pair IPv4 addresses");
        }
        return std::string();
    }();
    return reason;
}

// A test sender over IPv4 to group:port out of ifname, from source (an
// address of the namespace) when given, TTL 1, no loopback to the host's own
// sockets.
class sender4 {
public:
    sender4(const char *group, int port, const char *ifname = kSendIf,
            const char *source = kSendAddr4)
    {
        std::memset(&dest_, 0, sizeof dest_);
        dest_.sin_family = AF_INET;
        dest_.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, group, &dest_.sin_addr) != 1) {
            return;
        }
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock_ < 0) {
            return;
        }
        struct ip_mreqn mreq;
        std::memset(&mreq, 0, sizeof mreq);
        mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname));
        int ttl = 1, loop = 0;
        struct sockaddr_in src;
        std::memset(&src, 0, sizeof src);
        src.sin_family = AF_INET;
        if (setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0 ||
            setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
            inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
            bind(sock_, reinterpret_cast<const sockaddr *>(&src), sizeof src) != 0) {
            close(sock_);
            sock_ = -1;
        }
    }
    ~sender4()
    {
        if (sock_ >= 0) {
            close(sock_);
        }
    }
    sender4(const sender4 &) = delete;
    sender4 &operator=(const sender4 &) = delete;

    bool ok() const { return sock_ >= 0; }
    // The port the sender sends from, host byte order.
    int port() const
    {
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        if (getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return -1;
        }
        return ntohs(a.sin_port);
    }
    bool send(const std::string &data)
    {
        return sendto(sock_, data.data(), data.size(), 0,
                      reinterpret_cast<const sockaddr *>(&dest_),
                      sizeof dest_) == static_cast<ssize_t>(data.size());
    }

private:
    int sock_ = -1;
    struct sockaddr_in dest_;
};

}  // namespace testns

// As MCGRAB_ENTER_NETNS, with the namespace set up for IPv4.
#define MCGRAB_ENTER_NETNS_IPV4() MCGRAB_ENTER_NETNS_BY(::testns::enter_ipv4)

#endif
