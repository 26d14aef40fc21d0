/* mcast_receivers - watch a multicast group with two registered receivers.
 *
 *   mcast_receivers GROUP PORT INTERFACE SECONDS [COUNT]
 *
 * Opens a callback receiver and a buffered receiver on GROUP:PORT (joined
 * on INTERFACE; "" lets the system choose) and prints one line per datagram
 * that each of them gets:
 *
 *   callback: 5 bytes: hello
 *   buffer: 5 bytes: hello
 *
 * Bytes that are not printable ASCII show as '.', and at most 64 are shown.
 * The callback lines come from the library's receiver thread; the buffer
 * lines from the main thread, which takes the buffered datagram every 10 ms.
 * "ready" is printed once both receivers are open.  The program ends after
 * SECONDS, or as soon as each receiver has had COUNT datagrams, and prints a
 * summary line.  Exit status: 0, 1 when a receiver cannot be opened, 2 for
 * a wrong command line.
 */
#define _POSIX_C_SOURCE 200112L

#include <mcast.h>

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SHOW_MAX       64
#define BUFFER_SIZE    65536
#define READ_PERIOD_NS 10000000L

static const char usage_text[] = "usage: mcast_receivers GROUP PORT INTERFACE SECONDS [COUNT]\n";

/* Shared by the receiver thread (callback) and the main thread. */
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
static long callback_count;

static void print_datagram(const char *who, const unsigned char *data, int len)
{
    char shown[SHOW_MAX + 1];
    int n = len < SHOW_MAX ? len : SHOW_MAX;
    for (int i = 0; i < n; i++) {
        unsigned char c = data[i];
        shown[i] = (char)(c >= 0x20 && c < 0x7f ? c : '.');
    }
    shown[n] = '\0';
    printf("%s: %d bytes: %s%s\n", who, len, shown, len > SHOW_MAX ? "..." : "");
    fflush(stdout);
}

/* Runs on the receiver thread, one call at a time. */
static void on_datagram(const unsigned char *data, int len, void *arg)
{
    const char *who = arg;
    pthread_mutex_lock(&print_lock);
    print_datagram(who, data, len);
    callback_count++;
    pthread_mutex_unlock(&print_lock);
}

static int parse_number(const char *text, long min, long max, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return -1;
    }
    *out = v;
    return 0;
}

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
    long port, seconds, count = 0;
    struct in6_addr group;
    if ((argc != 5 && argc != 6) || inet_pton(AF_INET6, argv[1], &group) != 1 ||
        parse_number(argv[2], 0, 65535, &port) != 0 ||
        parse_number(argv[4], 0, 86400, &seconds) != 0 ||
        (argc == 6 && parse_number(argv[5], 1, 1000000, &count) != 0)) {
        fputs(usage_text, stderr);
        return 2;
    }
    const char *ifname = argv[3];

    static char callback_name[] = "callback";
    udp_context *cb = client_udp_open_cb(&group, (int)port, ifname, on_datagram, callback_name);
    if (cb == NULL) {
        fprintf(stderr, "mcast_receivers: cannot open the callback receiver: %s\n",
                strerror(errno));
        return 1;
    }
    udp_context *buffered = client_udp_open_buff_str(argv[1], (int)port, ifname, BUFFER_SIZE);
    if (buffered == NULL) {
        fprintf(stderr, "mcast_receivers: cannot open the buffered receiver: %s\n",
                strerror(errno));
        udp_close_buff(cb);
        return 1;
    }
    pthread_mutex_lock(&print_lock);
    puts("ready");
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);

    static unsigned char data[BUFFER_SIZE];
    long buffer_count = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int n = udp_read_buff(buffered, data, BUFFER_SIZE);
        if (n > 0) {
            pthread_mutex_lock(&print_lock);
            print_datagram("buffer", data, n);
            pthread_mutex_unlock(&print_lock);
            buffer_count++;
            continue; /* the next datagram may already be waiting */
        }
        pthread_mutex_lock(&print_lock);
        long callbacks = callback_count;
        pthread_mutex_unlock(&print_lock);
        if (count > 0 && callbacks >= count && buffer_count >= count) {
            break;
        }
        if (seconds_since(&start) >= (double)seconds) {
            break;
        }
        struct timespec pause = {0, READ_PERIOD_NS};
        nanosleep(&pause, NULL);
    }

    /* After the close the callback is not called again. */
    udp_close_buff(cb);
    udp_close_buff(buffered);
    printf("callback: %ld datagrams, buffer: %ld datagrams\n", callback_count, buffer_count);
    return 0;
}
