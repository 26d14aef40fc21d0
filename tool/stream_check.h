// The integrity of a recorded stream, datagram by datagram: whether the
// datagrams are RTP, whether they carry an MPEG transport stream, the
// continuity counters of its packets (ISO/IEC 13818-1) and the sequence
// numbers of the RTP datagrams.  Bytes in, counters out: no clock, no
// output.  The recorder's writer feeds every datagram of a file in the
// order it came; the counters are those of the file in progress, the
// continuity and sequence state goes on from one file into the next.
#ifndef MCGRAB_STREAM_CHECK_H
#define MCGRAB_STREAM_CHECK_H

#include <cstdint>

constexpr uint32_t RTP_HEADER_SIZE = 12;
constexpr uint32_t TS_PACKET_BYTES = 188;
constexpr int TS_PID_COUNT = 8192;
constexpr int TS_NULL_PID = 0x1fff;

// Where the payload of an RTP datagram lies: between its header (the 12
// fixed bytes, the CSRCs and the extension) and its padding.
struct rtp_view {
    uint32_t payload_offset;
    uint32_t payload_len;
    uint16_t sequence;
};

// True when the len bytes at d are an RTP datagram: version 2, and long
// enough for its header, CSRCs, extension and padding, a padding count of
// at least 1; then *view (when not null) tells where its payload is.
bool rtp_parse(const unsigned char *d, uint32_t len, rtp_view *view);

// True when the len bytes at d are MPEG transport stream packets: a
// non-zero multiple of 188 bytes, every packet beginning with 0x47.
bool ts_payload(const unsigned char *d, uint32_t len);

// What a file carries, by its first datagram.
enum class payload_kind {
    none,    // no datagram yet
    other,   // neither RTP nor TS
    ts,      // TS packets in the datagram itself
    rtp,     // RTP whose payload is not TS
    rtp_ts,  // TS packets in the payload of RTP
};

// The summary's word for kind: "other", "ts", "rtp", "rtp-ts" (null for
// none).
const char *payload_kind_name(payload_kind kind);

// The kind of a datagram on its own.
payload_kind datagram_kind(const unsigned char *d, uint32_t len);

// The counters of one file.  The TS ones count only in a file of kind ts
// or rtp_ts, the RTP ones only in one of kind rtp or rtp_ts.
struct stream_counters {
    uint64_t ts_packets = 0;           // 188-byte packets that began with 0x47
    uint64_t ts_sync_errors = 0;       // packets that did not; datagrams not of 188-byte packets
    uint64_t ts_transport_errors = 0;  // packets with transport_error_indicator
    uint64_t cc_errors = 0;            // continuity counter errors
    uint64_t pids = 0;                 // distinct PIDs, the null PID left out
    uint64_t rtp_lost = 0;             // sequence numbers that never came
    uint64_t rtp_duplicates = 0;       // sequence numbers that came again
    uint64_t rtp_reordered = 0;        // datagrams that came after a later one
};

// The continuity counters of a transport stream, per PID.
class ts_continuity {
public:
    // Forgets every PID: the next packet of each is its first.
    void reset();
    // Checks the packet at p (188 bytes, beginning with 0x47); returns
    // true when its continuity counter is in error.
    bool check(const unsigned char *p)
    {
        // The common case inline: payload only, the counter after the last.
        const int pid = (p[1] & 0x1f) << 8 | p[2];
        unsigned char &st = state_[pid];
        if ((p[3] & 0x30) == 0x10 && (st & kHave) != 0 && (p[3] & 0x0f) == ((st + 1) & 0x0f) &&
            pid != TS_NULL_PID) {
            st = static_cast<unsigned char>(kHave | (p[3] & 0x0f));
            return false;
        }
        return check_rest(p);
    }

private:
    bool check_rest(const unsigned char *p);

    // Per PID: kHave, kRepeated and the last counter in the low 4 bits.
    static constexpr unsigned char kHave = 0x80;      // a counter was seen
    static constexpr unsigned char kRepeated = 0x40;  // the last one came twice in a row
    unsigned char state_[TS_PID_COUNT] = {};
};

// The sequence numbers of an RTP stream, by a window of the latest numbers
// on the extended (not wrapping) numbering: bounded, whatever the stream.
class rtp_sequence {
public:
    // A jump of more than this many ahead is a restart of the sender.
    static constexpr int kMaxAhead = 3000;
    // A number more than this many behind the highest one is too.
    static constexpr int kMaxBehind = 100;

    // Forgets the stream: the next number is its first.
    void reset();
    // The next file begins: gaps from now on are its own.
    void new_file() { file_base_ = highest_; }
    // Counts number into c.
    void add(uint16_t number, stream_counters *c);

private:
    static constexpr int kWindow = 1024;  // more than kMaxBehind
    void restart(int64_t ext);
    bool received(int64_t ext) const
    {
        return (window_[ext % kWindow / 64] >> (ext % 64) & 1u) != 0;
    }
    void mark(int64_t ext) { window_[ext % kWindow / 64] |= uint64_t{1} << (ext % 64); }
    void unmark(int64_t ext) { window_[ext % kWindow / 64] &= ~(uint64_t{1} << (ext % 64)); }

    bool have_ = false;
    int64_t highest_ = 0;    // extended: starts at 2^32, grows or shrinks by serial steps
    int64_t file_base_ = 0;  // gaps above this one were counted in the file in progress
    uint64_t window_[kWindow / 64] = {};
};

class stream_check {
public:
    // A new stream (a recording period): forgets the continuity and
    // sequence state, and begins a file.
    void new_stream();
    // The next file of the same stream: its counters start again, its kind
    // is decided by its first datagram; the continuity and sequence state
    // go on.
    void new_file();
    // The next datagram of the file, len bytes at d, as received.
    void datagram(const unsigned char *d, uint32_t len);

    payload_kind kind() const { return kind_; }
    const stream_counters &counters() const { return c_; }
    // Of the whole run: the continuity errors and the RTP datagrams lost,
    // the sums of the files' counters (those of the file in progress so
    // far).
    uint64_t run_cc_errors() const { return run_cc_errors_; }
    uint64_t run_rtp_lost() const { return run_rtp_lost_; }
    // The run has had a file of TS (kind ts or rtp_ts), of RTP.
    bool run_had_ts() const { return run_ts_; }
    bool run_had_rtp() const { return run_rtp_; }

private:
    void check_packets(const unsigned char *d, uint32_t len);

    payload_kind kind_ = payload_kind::none;
    stream_counters c_;
    ts_continuity cc_;
    rtp_sequence rtp_;
    uint64_t pid_seen_[TS_PID_COUNT / 64] = {};  // in the file in progress
    uint64_t run_cc_errors_ = 0;
    uint64_t run_rtp_lost_ = 0;
    bool run_ts_ = false;
    bool run_rtp_ = false;
};

#endif
