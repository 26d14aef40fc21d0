/*
 * A program of a library user, built against an installed copy of mcgrab:
 *
 *   consumer name           prints the base group address of streaming
 *                           group 5 as text (ff18:5100::)
 *   consumer recv GROUP PORT IFNAME SECONDS
 *                           waits up to SECONDS for one datagram to
 *                           GROUP:PORT on IFNAME through a registered
 *                           buffered receiver and writes its bytes to
 *                           standard output; status 0 when one came, 1
 *                           otherwise
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mcast.h>
#include <mcg.h>

static int show_name(void)
{
    struct in6_addr addr;
    char text[INET6_ADDRSTRLEN];
    mcg_base_group_init(&addr, 5);
    if (inet_ntop(AF_INET6, &addr, text, sizeof text) == NULL) {
        perror("inet_ntop");
        return 1;
    }
    printf("%s\n", text);
    return 0;
}

static int receive_one(const char *group, int port, const char *ifname, int seconds)
{
    static unsigned char data[65536];
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int n = 0;
    int turns;
    udp_context *rx = client_udp_open_buff_str(group, port, ifname, (int)sizeof data);
    if (rx == NULL) {
        fprintf(stderr, "consumer: cannot open a receiver on [%s]:%d\n", group, port);
        return 1;
    }
    /* Ready to receive: the joined group shows on the interface now. */
    fprintf(stderr, "consumer: receiving\n");
    for (turns = 0; turns < seconds * 100 && n == 0; turns++) {
        n = udp_read_buff(rx, data, (int)sizeof data);
        if (n == 0) {
            nanosleep(&pause, NULL);
        }
    }
    udp_close_buff(rx);
    if (n <= 0) {
        fprintf(stderr, "consumer: no datagram in %d s\n", seconds);
        return 1;
    }
    fwrite(data, 1, (size_t)n, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "name") == 0) {
        return show_name();
    }
    if (argc == 6 && strcmp(argv[1], "recv") == 0) {
        return receive_one(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]));
    }
    fprintf(stderr, "usage: consumer name | consumer recv GROUP PORT IFNAME SECONDS\n");
    return 2;
}
