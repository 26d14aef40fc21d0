#include "pcr.h"

#include "settings.h"

namespace {

__extension__ typedef __int128 wide;

// a * b / c without overflow of the product (c > 0).
int64_t scale(int64_t a, int64_t b, int64_t c)
{
    return static_cast<int64_t>(static_cast<wide>(a) * b / c);
}

// Whether the packet boundary at data[i] is taken: sync bytes at the
// starts of PCR_SYNC_PACKETS packets in a row (fewer, at_end, when the input
// ends before).  1 yes, 0 no, -1 undecided until more input comes.
int boundary_at(const unsigned char *data, size_t i, size_t len, bool at_end)
{
    for (int k = 0; k < PCR_SYNC_PACKETS; k++) {
        const size_t at = i + static_cast<size_t>(k * TS_PACKET_SIZE);
        if (at >= len) {
            return at_end ? 1 : -1;
        }
        if (data[at] != TS_SYNC_BYTE) {
            return 0;
        }
    }
    return 1;
}

void add_point(pcr_clock *c, uint64_t offset, int64_t pcr, int pid, bool discontinuity)
{
    if (c->pid < 0) {
        c->pid = pid;
        c->points.push_back({offset, 0});
    } else {
        const pcr_point &last = c->points.back();
        const uint64_t bytes = offset - last.offset;
        int64_t step = ((pcr - c->last_pcr) % PCR_WRAP + PCR_WRAP) % PCR_WRAP;
        if (discontinuity || step > PCR_MAX_STEP) {
            // A new time base: the bytes since the last PCR go at the last
            // regular rate (at once when there is none yet).
            step = c->rate_bytes > 0 ? scale(c->rate_ticks, static_cast<int64_t>(bytes),
                                             static_cast<int64_t>(c->rate_bytes))
                                     : 0;
            c->discontinuities++;
        } else {
            c->rate_ticks = step;
            c->rate_bytes = bytes;
        }
        c->points.push_back({offset, last.ticks + step});
    }
    c->last_pcr = pcr;
    c->pcr_count++;
}

}  // namespace

bool ts_packet_pcr(const unsigned char *p, int64_t *pcr, int *pid, bool *discontinuity)
{
    if (p[0] != TS_SYNC_BYTE || (p[1] & 0x80) != 0) {
        return false;  // no packet, or transport_error_indicator
    }
    const int afc = (p[3] >> 4) & 3;
    const int af_length = p[4];
    // adaptation field present, long enough for its flags and the 6 PCR bytes
    if ((afc & 2) == 0 || af_length < 7 || af_length > 183 || (p[5] & 0x10) == 0) {
        return false;
    }
    const int64_t base = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) |
                         (int64_t{p[9]} << 1) | (p[10] >> 7);
    const int64_t ext = ((p[10] & 1) << 8) | p[11];
    if (ext >= 300) {
        return false;  // not a valid PCR extension
    }
    *pcr = base * 300 + ext;
    *pid = ((p[1] & 0x1f) << 8) | p[2];
    *discontinuity = (p[5] & 0x80) != 0;
    return true;
}

void pcr_clock_scan(pcr_clock *c, const unsigned char *data, uint64_t offset, size_t len,
                    bool at_end)
{
    if (c->scanned < offset) {
        c->scanned = offset;  // bytes the caller no longer has: skipped
        c->in_sync = false;
    }
    size_t i = static_cast<size_t>(c->scanned - offset);
    const size_t n = static_cast<size_t>(TS_PACKET_SIZE);
    for (;;) {
        if (!c->in_sync) {
            while (i + n <= len) {
                const int taken = boundary_at(data, i, len, at_end);
                if (taken > 0) {
                    c->in_sync = true;
                    break;
                }
                if (taken < 0) {
                    break;  // undecided until more input comes
                }
                i++;
            }
            if (!c->in_sync) {
                break;
            }
        }
        if (i + n > len) {
            break;
        }
        if (data[i] != TS_SYNC_BYTE) {
            c->in_sync = false;
            continue;
        }
        int64_t pcr = 0;
        int pid = 0;
        bool discontinuity = false;
        if (ts_packet_pcr(data + i, &pcr, &pid, &discontinuity) && (c->pid < 0 || pid == c->pid)) {
            add_point(c, offset + i, pcr, pid, discontinuity);
        }
        i += n;
    }
    c->scanned = offset + i;
}

bool pcr_clock_ticks(const pcr_clock *c, uint64_t x, bool final, int64_t *ticks)
{
    const std::deque<pcr_point> &pts = c->points;
    if (pts.empty()) {
        return false;
    }
    size_t k = 0;
    while (k < pts.size() && pts[k].offset < x) {
        k++;
    }
    if (k == pts.size()) {
        // Beyond the last PCR.
        if (!final) {
            return false;
        }
        const pcr_point &last = pts.back();
        *ticks = last.ticks;
        if (c->rate_bytes > 0) {
            *ticks += scale(c->rate_ticks, static_cast<int64_t>(x - last.offset),
                            static_cast<int64_t>(c->rate_bytes));
        }
        return true;
    }
    const pcr_point &b = pts[k];
    if (b.offset == x) {
        *ticks = b.ticks;
        return true;
    }
    if (k == 0) {
        // Before the first PCR: the rate of the first interval.
        if (pts.size() < 2) {
            if (!final) {
                return false;
            }
            *ticks = b.ticks;
            return true;
        }
        const pcr_point &next = pts[1];
        *ticks = b.ticks - scale(next.ticks - b.ticks, static_cast<int64_t>(b.offset - x),
                                 static_cast<int64_t>(next.offset - b.offset));
        return true;
    }
    const pcr_point &a = pts[k - 1];
    *ticks = a.ticks + scale(b.ticks - a.ticks, static_cast<int64_t>(x - a.offset),
                             static_cast<int64_t>(b.offset - a.offset));
    return true;
}

void pcr_clock_forget(pcr_clock *c, uint64_t x)
{
    while (c->points.size() >= 2 && c->points[1].offset <= x) {
        c->points.pop_front();
    }
}
