// Shared receiver thread and registered receivers (placeholder until built).
#include <cerrno>

#include "mcast.h"

extern "C" {

udp_context *client_udp_open_cb(const struct in6_addr *, int, const char *, udp_callback, void *)
{
    errno = ENOSYS;
    return nullptr;
}

udp_context *client_udp_open_buff(const struct in6_addr *, int, const char *, int)
{
    errno = ENOSYS;
    return nullptr;
}

udp_context *client_udp_open_buff_str(const char *, int, const char *, int)
{
    errno = ENOSYS;
    return nullptr;
}

int udp_read_buff(udp_context *, unsigned char *, int)
{
    return 0;
}

int udp_close_buff(udp_context *)
{
    return 0;
}

void *udp_recv_thread(void *)
{
    return nullptr;
}

}  // extern "C"
