// A veth pair of a test's own in its private network namespace (see
// netns.h), for tests that need a link to take down or to change without
// touching veth0 and veth1, which every test of the process shares.
#ifndef MCGRAB_TEST_VETH_PAIR_H
#define MCGRAB_TEST_VETH_PAIR_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "netns.h"
#include "wait_until.h"

namespace testns {

// A veth pair of the test's own in the namespace, left down or brought up
// with its link-local addresses usable; removed when the object goes.
class veth_pair {
public:
    // mtu 0 keeps the default.
    veth_pair(std::string a, std::string b, bool up, int mtu = 0)
        : a_(std::move(a)), b_(std::move(b))
    {
        std::string cmd = "ip link add " + a_ + " type veth peer name " + b_;
        if (mtu != 0) {
            cmd += " && ip link set " + a_ + " mtu " + std::to_string(mtu) + " && ip link set " +
                   b_ + " mtu " + std::to_string(mtu);
        }
        if (up) {
            cmd += " && ip link set " + a_ + " up && ip link set " + b_ + " up";
        }
        // Below 1280 bytes of MTU a link has no IPv6: nothing to wait for.
        const bool ipv6 = mtu == 0 || mtu >= 1280;
        ok_ =
            std::system(cmd.c_str()) == 0 &&
            (!up || !ipv6 || testproc::wait_until([this] { return ready(a_) && ready(b_); }, 5000));
    }
    ~veth_pair() { (void)std::system(("ip link del " + a_ + " 2>/dev/null").c_str()); }
    veth_pair(const veth_pair &) = delete;
    veth_pair &operator=(const veth_pair &) = delete;

    bool ok() const { return ok_; }

    static bool ready(const std::string &ifname) { return testns::link_local_ready(ifname); }

private:
    std::string a_, b_;
    bool ok_ = false;
};

}  // namespace testns

#endif
