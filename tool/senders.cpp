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
    // One item of a whole block: a short last block is never sent.
    while (std::fread(send_buffer, SEND_BLOCK_SIZE, 1, stdin) == 1) {
        (void)udp_write(ctx, send_buffer, SEND_BLOCK_SIZE);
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
