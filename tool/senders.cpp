// Send modes: standard input in 1316-byte blocks, or random test datagrams.
#include <cstdio>
#include <cstdlib>

#include "mcast.h"
#include "mcgrab.h"

namespace {

unsigned char send_buffer[DATAGRAM_BUFFER_SIZE];

}  // namespace

int send_stdin(const char *group, int port, const char *ifname)
{
    udp_context *ctx = server_udp_open_str(group, port, ifname);
    // fread fills a whole block unless standard input ends (or fails) first:
    // a short last block goes out as one datagram of its own length.
    size_t n;
    while ((n = std::fread(send_buffer, 1, SEND_BLOCK_SIZE, stdin)) > 0) {
        (void)udp_write(ctx, send_buffer, static_cast<int>(n));
        if (n < static_cast<size_t>(SEND_BLOCK_SIZE)) {
            break;
        }
    }
    udp_close(ctx);
    return EXIT_STATUS_OK;
}

void send_random(const char *group, int port, const char *ifname)
{
    udp_context *ctx = server_udp_open_str(group, port, ifname);
    for (unsigned char &byte : send_buffer) {
        byte = static_cast<unsigned char>(std::rand() & 0xff);
    }
    for (;;) {
        int len = (std::rand() % 4 + 4) * TS_PACKET_SIZE;
        (void)udp_write(ctx, send_buffer, len);
    }
}
