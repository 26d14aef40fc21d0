// Send modes: standard input in 1316-byte blocks (with -H in numbered
// 1424-byte frames), or random test datagrams; unpaced, at a bit rate, or
// at the pace of the transport stream's PCR; up to a count.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame_sequencer.h"
#include "mcast.h"
#include "mcgrab.h"
#include "pacer.h"
#include "pcr.h"
#include "send_train.h"

namespace {

unsigned char send_buffer[DATAGRAM_BUFFER_SIZE];
unsigned char frame_buffer[FRAME_SIZE];
send_train train_buffer;  // the datagrams that go out together

constexpr size_t kReadChunk = 65536;        // one read of -R pcr
constexpr size_t kCompactAt = 1024 * 1024;  // bytes sent before the buffer moves up

// A send that finds the device queue or the socket buffer full (ENOBUFS,
// EAGAIN) is tried again after a pause that doubles from 1 ms up to
// 64 ms; after 10 s of such failures in a row the run ends as for any other
// failed send.
constexpr int64_t kRetryFirstNs = 1'000'000;
constexpr int64_t kRetryLongestNs = 64'000'000;
constexpr int64_t kRetryForNs = 10'000'000'000;

// With -R, the datagrams of one train span at most this much of the
// stream: the train goes at the deadline of its first datagram.
constexpr int64_t kTrainSpanNs = 200'000;

bool worth_retrying(int error)
{
    return error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK;
}

void pause_ns(int64_t ns)
{
    struct timespec t = {static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

udp_context *open_sender(const mcgrab_settings *s)
{
    const net_address &group = s->groups[0].addr;
    const struct in6_addr dest = address_in6(group);  // an IPv4 group v4-mapped
    udp_context *ctx = server_udp_open(&dest, s->port, s->ifname);
    if (s->hop_limit != 0) {
        if (address_is_multicast(group)) {
            // The hop limit of an IPv6 group, the TTL of an IPv4 one.
            if (udp_set_hops(ctx, s->hop_limit) != 0) {
                std::perror(group.sa.sa_family == AF_INET ? "setsockopt(IP_MULTICAST_TTL)"
                                                          : "setsockopt(IPV6_MULTICAST_HOPS)");
            }
        } else {
            // An IPv6 unicast destination: the library sets only the hop
            // limit of multicast datagrams.
            int hops = s->hop_limit;
            if (setsockopt(ctx->sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
                std::perror("setsockopt(IPV6_UNICAST_HOPS)");
            }
        }
    }
    if (s->rate != 0 || s->pcr_paced) {
        // Wake-ups close to the deadlines.
        (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    }
    return ctx;
}

// Puts frame number n in front of the payload at buf + FRAME_HEADER_SIZE,
// whose first len bytes are filled, and pads the payload with zeros.
void make_frame(unsigned char *buf, uint32_t n, size_t len)
{
    buf[0] = static_cast<unsigned char>(n >> 24);
    buf[1] = static_cast<unsigned char>(n >> 16);
    buf[2] = static_cast<unsigned char>(n >> 8);
    buf[3] = static_cast<unsigned char>(n);
    std::memset(buf + 4, 0, FRAME_HEADER_SIZE - 4);
    std::memset(buf + FRAME_HEADER_SIZE + len, 0, FRAME_PAYLOAD_SIZE - len);
}

// The rate of -R as the user may have written it: 10M, 1500k, 64.
std::string rate_text(const mcgrab_settings *s)
{
    if (s->pcr_paced) {
        return "pcr";
    }
    static constexpr struct {
        uint64_t unit;
        const char *suffix;
    } units[] = {{1000000000, "G"}, {1000000, "M"}, {1000, "k"}};
    for (const auto &u : units) {
        if (s->rate % u.unit == 0) {
            return std::to_string(s->rate / u.unit) + u.suffix;
        }
    }
    return std::to_string(s->rate);
}

// Counting, pacing and sending the datagrams of one run.  The datagrams
// are queued in a train that goes out when it is full, when with -R the
// next datagram is due more than kTrainSpanNs after its first, and at
// flush(), which the send loops call before a read that may wait.
struct send_run {
    send_run(const mcgrab_settings *settings, udp_context *endpoint)
        : s(settings), ctx(endpoint), offload(!settings->no_offload)
    {
        train.clear();
    }

    const mcgrab_settings *s;
    udp_context *ctx;
    bool offload;       // segmentation offload; off after the kernel refused it
    int64_t sent = 0;   // datagrams
    uint64_t bits = 0;  // of UDP payload sent
    pacer pace;
    send_train &train = train_buffer;
    uint64_t queued_bits = 0;  // bits of the datagrams in the train
    int64_t train_stream_ns = 0;
    int64_t train_read_start_ns = 0;

    bool paced() const { return s->rate != 0 || s->pcr_paced; }
    // The number of the next datagram queued (frame numbers of -H).
    int64_t next() const { return sent + static_cast<int64_t>(train.size()); }
    bool done() const
    {
        return s->count != 0 && sent + static_cast<int64_t>(train.size()) >= s->count;
    }

    // Queues one datagram at its place on the schedule: stream_ns for -R
    // pcr, else from the bits sent before it.  Returns false, after the
    // message that names the cause, when it or a datagram before it
    // cannot be sent.
    bool send(const unsigned char *data, size_t len, int64_t stream_ns, int64_t read_start_ns)
    {
        if (s->rate != 0) {
            stream_ns = bits_to_ns(bits + queued_bits, s->rate);
        }
        const bool late = paced() && !train.empty() && stream_ns - train_stream_ns > kTrainSpanNs;
        if ((late || train.full_for(len)) && !flush()) {
            return false;
        }
        if (train.empty()) {
            train_stream_ns = stream_ns;
            train_read_start_ns = read_start_ns;
        }
        train.add(data, len);
        queued_bits += 8 * static_cast<uint64_t>(len);
        return offload ? true : flush();
    }

    // Sends the train at the deadline of its first datagram.
    bool flush()
    {
        if (train.empty()) {
            return true;
        }
        if (paced()) {
            pacer_behind behind = pacer_wait(&pace, train_stream_ns, train_read_start_ns);
            if (behind == pacer_behind::sending) {
                std::fprintf(stderr,
                             "mcgrab: cannot keep up with -R %s: sending is slower; the "
                             "datagrams go out as fast as they can\n",
                             rate_text(s).c_str());
            } else if (behind == pacer_behind::input) {
                std::fprintf(stderr,
                             "mcgrab: cannot keep up with -R %s: standard input is slower; "
                             "the datagrams go out as it delivers them\n",
                             rate_text(s).c_str());
            }
        }
        const bool ok = offload && train.size() > 1 ? write_train() : write_each();
        if (ok) {
            sent += static_cast<int64_t>(train.size());
            bits += queued_bits;
        }
        train.clear();
        queued_bits = 0;
        return ok;
    }

    // The train's datagrams one by one.
    bool write_each() const
    {
        for (size_t i = train.done(); i < train.size(); i++) {
            if (!write_datagram(train.data(i), train.length(i))) {
                return false;
            }
        }
        return true;
    }

    // The train with one system call, or a few while the system has no room
    // for all of it.  Where the kernel refuses segmentation offload (a
    // datagram too long for the interface, no offload at all), the rest of
    // the run goes without it.
    bool write_train()
    {
        backoff retry;
        while (train.done() < train.size()) {
            if (train.send_some(ctx->sock, reinterpret_cast<const struct sockaddr *>(&ctx->dest),
                                ctx->dest_len, offload) > 0) {
                retry = backoff{};
                continue;
            }
            const int error = errno;
            if (offload &&
                (error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP)) {
                offload = false;
                return write_each();
            }
            if (!wait_to_retry(&retry, error)) {
                return false;
            }
        }
        return true;
    }

    // One datagram out, tried again while the system has no room for it.
    bool write_datagram(const unsigned char *data, size_t len) const
    {
        backoff retry;
        while (udp_write(ctx, data, static_cast<int>(len)) < 0) {
            if (!wait_to_retry(&retry, errno)) {
                return false;
            }
        }
        return true;
    }

    // Sending again while the system has no room: the pause doubles from
    // kRetryFirstNs up to kRetryLongestNs, for kRetryForNs at most.
    struct backoff {
        int64_t pause = kRetryFirstNs;
        int64_t waited = 0;
    };

    // Pauses before the next try; false, with the message, when error is
    // not worth a retry or the tries took too long.
    bool wait_to_retry(backoff *b, int error) const
    {
        if (!worth_retrying(error) || b->waited >= kRetryForNs) {
            std::fprintf(stderr, "mcgrab: cannot send to %s: %s\n",
                         quoted(s->groups[0].text, QUOTE_MAX).c_str(), std::strerror(error));
            return false;
        }
        pause_ns(b->pause);
        b->waited += b->pause;
        b->pause = b->pause * 2 > kRetryLongestNs ? kRetryLongestNs : b->pause * 2;
        return true;
    }
};

int64_t now_if_paced(const mcgrab_settings *s)
{
    return s->rate != 0 || s->pcr_paced ? monotonic_ns() : 0;
}

int read_failed(int error)
{
    std::fprintf(stderr, "mcgrab: read error on standard input: %s\n", std::strerror(error));
    return EXIT_STATUS_FAILURE;
}

// Standard input for -R pcr: read ahead of the datagram in hand until the
// stream clock is known there.
struct stdin_stream {
    std::vector<unsigned char> data;
    uint64_t offset = 0;  // stream offset of data[0]
    bool eof = false;
    int error = 0;
    pcr_clock clock;

    uint64_t end() const { return offset + data.size(); }
    bool ended() const { return eof || error != 0; }

    // One read of standard input, and the new bytes scanned for PCRs.
    void fill()
    {
        const size_t old = data.size();
        data.resize(old + kReadChunk);
        ssize_t r;
        do {
            r = read(STDIN_FILENO, data.data() + old, kReadChunk);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            error = errno;
            r = 0;
        } else if (r == 0) {
            eof = true;
        }
        data.resize(old + static_cast<size_t>(r));
        pcr_clock_scan(&clock, data.data(), offset, data.size(), ended());
    }

    // Lets go of the bytes before x.
    void release(uint64_t x)
    {
        pcr_clock_forget(&clock, x);
        uint64_t keep = x < clock.scanned ? x : clock.scanned;
        if (keep - offset >= kCompactAt) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep - offset));
            offset = keep;
        }
    }
};

int send_stdin_pcr(const mcgrab_settings *s)
{
    static stdin_stream in;  // megabytes of look-ahead: not on the stack
    while (in.clock.points.empty() && !in.ended() && in.data.size() < PCR_SEARCH_LIMIT) {
        in.fill();
    }
    if (in.clock.points.empty()) {
        if (in.data.empty()) {
            return in.error != 0 ? read_failed(in.error) : EXIT_STATUS_OK;
        }
        if (in.ended()) {
            std::fprintf(stderr,
                         "mcgrab: -R pcr: no transport stream PCR in the %zu bytes of standard "
                         "input; nothing sent\n",
                         in.data.size());
        } else {
            std::fprintf(stderr,
                         "mcgrab: -R pcr: no transport stream PCR in the first %zu bytes of "
                         "standard input; nothing sent\n",
                         PCR_SEARCH_LIMIT);
        }
        return EXIT_STATUS_FAILURE;
    }

    send_run run(s, open_sender(s));
    const size_t block = s->header_mode ? FRAME_PAYLOAD_SIZE : SEND_BLOCK_SIZE;
    unsigned char *out = s->header_mode ? frame_buffer : send_buffer;
    unsigned char *payload = s->header_mode ? frame_buffer + FRAME_HEADER_SIZE : send_buffer;
    uint64_t x = 0;  // stream offset of the next datagram's first byte
    while (!run.done()) {
        const int64_t read_start = monotonic_ns();
        if (in.end() - x < block && !in.ended() && !run.flush()) {
            udp_close(run.ctx);
            return EXIT_STATUS_FAILURE;
        }
        while (in.end() - x < block && !in.ended()) {
            in.fill();
        }
        const size_t len = in.end() - x < block ? static_cast<size_t>(in.end() - x) : block;
        if (len == 0) {
            break;
        }
        int64_t ticks = 0;
        bool flushed = true;
        while (!pcr_clock_ticks(&in.clock, x, in.ended() || in.end() - x >= PCR_SEARCH_LIMIT,
                                &ticks)) {
            flushed = flushed && run.flush();
            in.fill();
        }
        if (!flushed) {
            udp_close(run.ctx);
            return EXIT_STATUS_FAILURE;
        }
        std::memcpy(payload, in.data.data() + (x - in.offset), len);
        size_t dlen = len;
        if (s->header_mode) {
            make_frame(frame_buffer, static_cast<uint32_t>(run.next()), len);
            dlen = FRAME_SIZE;
        }
        if (len < block && !run.flush()) {  // the short last one on its own
            udp_close(run.ctx);
            return EXIT_STATUS_FAILURE;
        }
        if (!run.send(out, dlen, ticks * 1000 / 27, read_start)) {
            udp_close(run.ctx);
            return EXIT_STATUS_FAILURE;
        }
        x += len;
        in.release(x);
        if (len < block) {
            break;
        }
    }
    if (!run.flush()) {
        udp_close(run.ctx);
        return EXIT_STATUS_FAILURE;
    }
    udp_close(run.ctx);
    return in.error != 0 ? read_failed(in.error) : EXIT_STATUS_OK;
}

}  // namespace

int send_stdin(const mcgrab_settings *s)
{
    if (s->pcr_paced) {
        return send_stdin_pcr(s);
    }
    send_run run(s, open_sender(s));
    const size_t block = s->header_mode ? FRAME_PAYLOAD_SIZE : SEND_BLOCK_SIZE;
    // Each read takes what standard input has, up to a train of blocks; its
    // whole blocks are sent, the rest waits for the next read.  A whole
    // block unless standard input ends (or fails) first: a short last block
    // goes out as one datagram of its own length, or with -H as a frame
    // padded with zeros.
    static unsigned char in[SEND_TRAIN_MAX * FRAME_PAYLOAD_SIZE];
    const size_t room = (run.offload ? SEND_TRAIN_MAX : 1) * block;
    size_t have = 0;
    int error = 0;
    bool ended = false;
    auto send_block = [&](const unsigned char *bytes, size_t n, int64_t read_start) {
        if (!s->header_mode) {
            return run.send(bytes, n, 0, read_start);
        }
        std::memcpy(frame_buffer + FRAME_HEADER_SIZE, bytes, n);
        make_frame(frame_buffer, static_cast<uint32_t>(run.next()), n);
        return run.send(frame_buffer, FRAME_SIZE, 0, read_start);
    };
    while (!run.done() && !ended) {
        const int64_t read_start = now_if_paced(s);
        ssize_t r;
        do {
            r = read(STDIN_FILENO, in + have, room - have);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            error = errno;
        }
        ended = r <= 0;
        have += r > 0 ? static_cast<size_t>(r) : 0;
        size_t at = 0;
        for (; have - at >= block && !run.done(); at += block) {
            if (!send_block(in + at, block, read_start)) {
                udp_close(run.ctx);
                return EXIT_STATUS_FAILURE;
            }
        }
        if (!run.flush()) {
            udp_close(run.ctx);
            return EXIT_STATUS_FAILURE;
        }
        if (ended && have > at && !run.done()) {
            if (!send_block(in + at, have - at, read_start) || !run.flush()) {
                udp_close(run.ctx);
                return EXIT_STATUS_FAILURE;
            }
            at = have;
        }
        std::memmove(in, in + at, have - at);
        have -= at;
    }
    udp_close(run.ctx);
    return error != 0 ? read_failed(error) : EXIT_STATUS_OK;
}

int send_random(const mcgrab_settings *s)
{
    send_run run(s, open_sender(s));
    for (unsigned char &byte : send_buffer) {
        byte = static_cast<unsigned char>(std::rand() & 0xff);
    }
    bool sending = true;
    while (sending && !run.done()) {
        const int64_t start = now_if_paced(s);
        if (s->header_mode) {
            // Frames numbered from 0, their payloads from places of the
            // random block.
            size_t at = static_cast<size_t>(std::rand()) %
                        static_cast<size_t>(DATAGRAM_BUFFER_SIZE - FRAME_PAYLOAD_SIZE + 1);
            std::memcpy(frame_buffer + FRAME_HEADER_SIZE, send_buffer + at, FRAME_PAYLOAD_SIZE);
            make_frame(frame_buffer, static_cast<uint32_t>(run.next()), FRAME_PAYLOAD_SIZE);
            sending = run.send(frame_buffer, FRAME_SIZE, 0, start);
        } else {
            int len = (std::rand() % 4 + 4) * TS_PACKET_SIZE;
            sending = run.send(send_buffer, static_cast<size_t>(len), 0, start);
        }
    }
    sending = sending && run.flush();
    udp_close(run.ctx);
    return sending ? EXIT_STATUS_OK : EXIT_STATUS_FAILURE;
}
