#include "stream_check.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char kSyncByte = 0x47;
// The first extended sequence number of an RTP stream, plus the number
// itself: far from 0 on either side.
constexpr int64_t kExtendedBase = int64_t{1} << 32;

int packet_pid(const unsigned char *p)
{
    return (p[1] & 0x1f) << 8 | p[2];
}

}  // namespace

bool rtp_parse(const unsigned char *d, uint32_t len, rtp_view *view)
{
    if (len < RTP_HEADER_SIZE || (d[0] >> 6) != 2) {
        return false;
    }
    uint32_t offset = RTP_HEADER_SIZE + 4u * (d[0] & 0x0fu);  // the CSRCs
    if (offset > len) {
        return false;
    }
    if ((d[0] & 0x10) != 0) {
        // The extension: 2 bytes of profile, a 16-bit length in 32-bit
        // words, then those words.
        if (len - offset < 4) {
            return false;
        }
        const uint32_t words = static_cast<uint32_t>(d[offset + 2]) << 8 | d[offset + 3];
        offset += 4;
        if ((len - offset) / 4 < words) {
            return false;
        }
        offset += 4 * words;
    }
    uint32_t end = len;
    if ((d[0] & 0x20) != 0) {
        // Padding: its count, itself included, in the last byte.
        const uint32_t pad = d[len - 1];
        if (pad == 0 || pad > end - offset) {
            return false;
        }
        end -= pad;
    }
    if (view != nullptr) {
        view->payload_offset = offset;
        view->payload_len = end - offset;
        view->sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    }
    return true;
}

bool ts_payload(const unsigned char *d, uint32_t len)
{
    if (len == 0 || len % TS_PACKET_BYTES != 0) {
        return false;
    }
    for (uint32_t at = 0; at < len; at += TS_PACKET_BYTES) {
        if (d[at] != kSyncByte) {
            return false;
        }
    }
    return true;
}

const char *payload_kind_name(payload_kind kind)
{
    switch (kind) {
    case payload_kind::none:
        break;
    case payload_kind::other:
        return "other";
    case payload_kind::ts:
        return "ts";
    case payload_kind::rtp:
        return "rtp";
    case payload_kind::rtp_ts:
        return "rtp-ts";
    }
    return nullptr;
}

payload_kind datagram_kind(const unsigned char *d, uint32_t len)
{
    rtp_view v;
    if (rtp_parse(d, len, &v)) {
        return ts_payload(d + v.payload_offset, v.payload_len) ? payload_kind::rtp_ts
                                                               : payload_kind::rtp;
    }
    return ts_payload(d, len) ? payload_kind::ts : payload_kind::other;
}

void ts_continuity::reset()
{
    std::memset(state_, 0, sizeof state_);
}

bool ts_continuity::check_rest(const unsigned char *p)
{
    const int pid = packet_pid(p);
    if (pid == TS_NULL_PID) {
        return false;
    }
    const unsigned control = p[3] >> 4 & 3u;  // adaptation_field_control
    const unsigned counter = p[3] & 0x0fu;
    // discontinuity_indicator: in an adaptation field of at least one byte.
    const bool discontinuity = (control & 2u) != 0 && p[4] > 0 && (p[5] & 0x80) != 0;
    unsigned char &st = state_[pid];
    if ((control & 1u) == 0) {
        // No payload (adaptation only, or the reserved value): its counter
        // is not checked.  A discontinuity here lets the next packet with
        // payload begin anew.
        if (discontinuity) {
            st = 0;
        }
        return false;
    }
    bool error = false;
    if ((st & kHave) != 0 && !discontinuity) {
        const unsigned last = st & 0x0fu;
        if (counter == last) {
            if ((st & kRepeated) == 0) {
                st |= kRepeated;  // one repeat is a legal duplicate
                return false;
            }
            return true;  // a further repeat
        }
        error = counter != ((last + 1) & 0x0fu);
    }
    st = static_cast<unsigned char>(kHave | counter);
    return error;
}

void rtp_sequence::reset()
{
    have_ = false;
    highest_ = 0;
    file_base_ = 0;
    std::memset(window_, 0, sizeof window_);
}

void rtp_sequence::restart(int64_t ext)
{
    std::memset(window_, 0, sizeof window_);
    have_ = true;
    highest_ = ext;
    file_base_ = ext;  // the numbers before it were never counted
    mark(ext);
}

void rtp_sequence::add(uint16_t number, stream_counters *c)
{
    if (!have_) {
        restart(kExtendedBase + number);
        return;
    }
    // The serial distance from the highest number so far.
    const auto delta = static_cast<int16_t>(static_cast<uint16_t>(number - highest_));
    if (delta > kMaxAhead || delta < -kMaxBehind) {
        restart(kExtendedBase + number);
        return;
    }
    const int64_t ext = highest_ + delta;
    if (delta > 0) {
        c->rtp_lost += static_cast<uint64_t>(delta - 1);
        for (int64_t e = std::max(highest_ + 1, ext - kWindow + 1); e <= ext; e++) {
            unmark(e);
        }
        mark(ext);
        highest_ = ext;
        return;
    }
    if (received(ext)) {
        c->rtp_duplicates++;
        return;
    }
    // Late: it fills a gap, which was counted as lost in this file when it
    // opened after the file began.
    c->rtp_reordered++;
    mark(ext);
    if (ext > file_base_ && c->rtp_lost > 0) {
        c->rtp_lost--;
    }
}

void stream_check::new_stream()
{
    cc_.reset();
    rtp_.reset();
    new_file();
}

void stream_check::new_file()
{
    kind_ = payload_kind::none;
    c_ = stream_counters{};
    std::memset(pid_seen_, 0, sizeof pid_seen_);
    rtp_.new_file();
}

void stream_check::check_packets(const unsigned char *d, uint32_t len)
{
    if (len % TS_PACKET_BYTES != 0) {
        // Not whole packets: one sync error, and none of it is looked at.
        c_.ts_sync_errors++;
        return;
    }
    // Counted in locals: the packet bytes may alias anything, so counters
    // in members would be stored and loaded again for every packet.
    uint64_t packets = 0, sync_errors = 0, transport_errors = 0, cc_errors = 0, pids = 0;
    for (uint32_t at = 0; at < len; at += TS_PACKET_BYTES) {
        const unsigned char *p = d + at;
        if (p[0] != kSyncByte) {
            sync_errors++;
            continue;
        }
        packets++;
        transport_errors += p[1] >> 7;
        const int pid = packet_pid(p);
        uint64_t &word = pid_seen_[pid / 64];
        const uint64_t bit = uint64_t{1} << (pid % 64);
        pids += static_cast<uint64_t>((word & bit) == 0 && pid != TS_NULL_PID);
        word |= bit;  // the null PID's bit too: it is never counted
        cc_errors += cc_.check(p) ? 1 : 0;
    }
    c_.ts_packets += packets;
    c_.ts_sync_errors += sync_errors;
    c_.ts_transport_errors += transport_errors;
    c_.cc_errors += cc_errors;
    c_.pids += pids;
    run_cc_errors_ += cc_errors;
}

void stream_check::datagram(const unsigned char *d, uint32_t len)
{
    if (kind_ == payload_kind::none) {
        kind_ = datagram_kind(d, len);
        run_ts_ = run_ts_ || kind_ == payload_kind::ts || kind_ == payload_kind::rtp_ts;
        run_rtp_ = run_rtp_ || kind_ == payload_kind::rtp || kind_ == payload_kind::rtp_ts;
    }
    switch (kind_) {
    case payload_kind::none:
    case payload_kind::other:
        return;
    case payload_kind::ts:
        check_packets(d, len);
        return;
    case payload_kind::rtp:
    case payload_kind::rtp_ts:
        break;
    }
    rtp_view v;
    if (!rtp_parse(d, len, &v)) {
        // Not RTP in a file of RTP: its bytes are looked at as they are.
        if (kind_ == payload_kind::rtp_ts) {
            check_packets(d, len);
        }
        return;
    }
    const uint64_t lost = c_.rtp_lost;
    rtp_.add(v.sequence, &c_);
    run_rtp_lost_ = run_rtp_lost_ + c_.rtp_lost - lost;  // a late one may take one back
    if (kind_ == payload_kind::rtp_ts) {
        check_packets(d + v.payload_offset, v.payload_len);
    }
}
