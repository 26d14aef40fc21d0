// Fuzzes the stream inspection with arbitrary datagram sequences and checks
// it against an independent model of the counting rules (per PID maps for
// the continuity counters, an unbounded set of the RTP numbers received
// where the unit keeps a bounded window), and the invariants: no counter
// exceeds what it counts, an RTP payload lies within its datagram, the
// file's kind is that of its first datagram.  Each datagram lives in an
// allocation of exactly its length, so a read past it is caught.
//
// Input: records of an op byte, then op-dependent bytes.
//   op 0-3  2 bytes: a length 0 .. 2047; that many bytes follow (fewer at
//           the end of the input)
//   op 4    the next file of the stream
//   op 5    a new stream
//   op 6    a made RTP datagram: 2 bytes of sequence number, 1 byte of
//           form (CSRCs, extension, padding, RTP or not), 1 byte of packet
//           count (0 .. 7), then per packet 2 bytes: its PID (one of four,
//           the null PID among them), sync, TEI, control, discontinuity
//           and counter
//   op 7    the same, its number 1 byte x from the last made one: x < 128
//           100 behind to 27 ahead, else 16 * (x - 128) ahead (to 2032,
//           beyond the unit's window of 1024)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "stream_check.h"

namespace {

constexpr size_t kMaxDatagrams = 4000;

[[noreturn]] void fail(const char *what, size_t index)
{
    fuzz_input::fail("fuzz_stream_check", what, index);
}

using fuzz_input::reader;

// The rules, written from their description.
struct model {
    struct pid_state {
        bool have = false;
        unsigned last = 0;
        bool repeated = false;
    };
    std::map<int, pid_state> pids;
    bool have_rtp = false;
    int64_t highest = 0;
    int64_t base = 0;
    std::set<int64_t> received;  // since the last restart
    payload_kind kind = payload_kind::none;
    stream_counters c;
    std::set<int> file_pids;

    void new_file()
    {
        kind = payload_kind::none;
        c = stream_counters{};
        file_pids.clear();
        base = highest;
    }
    void new_stream()
    {
        pids.clear();
        have_rtp = false;
        received.clear();
        highest = base = 0;
        new_file();
    }

    void packet(const unsigned char *p)
    {
        if (p[0] != 0x47) {
            c.ts_sync_errors++;
            return;
        }
        c.ts_packets++;
        if ((p[1] & 0x80) != 0) {
            c.ts_transport_errors++;
        }
        const int pid = (p[1] & 0x1f) << 8 | p[2];
        if (pid == 0x1fff) {
            return;
        }
        file_pids.insert(pid);
        const unsigned afc = p[3] >> 4 & 3u;
        const unsigned cc = p[3] & 15u;
        const bool disc = (afc == 2 || afc == 3) && p[4] != 0 && (p[5] & 0x80) != 0;
        pid_state &st = pids[pid];
        if (afc == 0 || afc == 2) {
            if (disc) {
                st.have = false;
            }
            return;
        }
        if (!st.have || disc) {
            st = {true, cc, false};
            return;
        }
        if (cc == st.last) {
            if (st.repeated) {
                c.cc_errors++;
            }
            st.repeated = true;
            return;
        }
        if (cc != ((st.last + 1) & 15u)) {
            c.cc_errors++;
        }
        st = {true, cc, false};
    }

    void packets(const unsigned char *d, uint32_t len)
    {
        if (len % 188 != 0) {
            c.ts_sync_errors++;
            return;
        }
        for (uint32_t at = 0; at < len; at += 188) {
            packet(d + at);
        }
    }

    void sequence(uint16_t number)
    {
        const int64_t start = int64_t{1} << 40;
        if (!have_rtp) {
            have_rtp = true;
            highest = base = start + number;
            received = {highest};
            return;
        }
        int64_t delta = (number - (highest & 0xffff) + 65536) % 65536;
        if (delta >= 32768) {
            delta -= 65536;
        }
        if (delta > 3000 || delta < -100) {
            highest = base = start + number;
            received = {highest};
            return;
        }
        const int64_t ext = highest + delta;
        if (delta > 0) {
            c.rtp_lost += static_cast<uint64_t>(delta - 1);
            highest = ext;
            received.insert(ext);
            return;
        }
        if (received.count(ext) != 0) {
            c.rtp_duplicates++;
            return;
        }
        c.rtp_reordered++;
        received.insert(ext);
        if (ext > base) {
            c.rtp_lost--;
        }
    }

    void datagram(const unsigned char *d, uint32_t len)
    {
        if (kind == payload_kind::none) {
            kind = datagram_kind(d, len);
        }
        rtp_view v;
        const bool is_rtp = rtp_parse(d, len, &v);
        switch (kind) {
        case payload_kind::ts:
            packets(d, len);
            break;
        case payload_kind::rtp:
        case payload_kind::rtp_ts:
            if (is_rtp) {
                sequence(v.sequence);
            }
            if (kind == payload_kind::rtp_ts) {
                if (is_rtp) {
                    packets(d + v.payload_offset, v.payload_len);
                } else {
                    packets(d, len);
                }
            }
            break;
        default:
            break;
        }
        c.pids = file_pids.size();
    }
};

std::string made_datagram(reader *r, bool relative, uint16_t *last)
{
    uint16_t seq = 0;
    if (relative) {
        const uint32_t x = r->take(1);
        seq = static_cast<uint16_t>(x < 128 ? *last + x - 100 : *last + 16 * (x - 128));
    } else {
        seq = static_cast<uint16_t>(r->take(2));
    }
    *last = seq;
    const uint32_t form = r->take(1);
    const uint32_t count = r->take(1) % 8;
    std::string payload;
    static const int kPids[] = {0x100, 0x101, 0x1fff, 0x1234};
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t a = r->take(1);
        const uint32_t b = r->take(1);
        std::string p(188, '\0');
        const int pid = kPids[a & 3];
        p[0] = (a & 0x80) != 0 ? 0x46 : 0x47;
        p[1] = static_cast<char>(((a & 0x40) != 0 ? 0x80 : 0) | (pid >> 8));
        p[2] = static_cast<char>(pid & 0xff);
        p[3] = static_cast<char>(b & 0x3f);
        p[4] = static_cast<char>((a & 0x20) != 0 ? 0 : 1);
        p[5] = static_cast<char>((b & 0x80) != 0 ? 0x80 : 0);
        payload += p;
    }
    if ((form & 0x80) != 0) {
        return payload;  // not RTP
    }
    const int csrcs = static_cast<int>(form & 3);
    const bool ext = (form & 4) != 0;
    const int pad = (form & 8) != 0 ? static_cast<int>(form >> 4 & 7) : 0;
    std::string d(12, '\0');
    d[0] = static_cast<char>(0x80 | ((form & 8) != 0 ? 0x20 : 0) | (ext ? 0x10 : 0) | csrcs);
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq & 0xff);
    d.append(4u * static_cast<unsigned>(csrcs), 'c');
    if (ext) {
        d += std::string("\xbe\xde\x00\x01xxxx", 8);
    }
    d += payload;
    if ((form & 8) != 0) {
        d.append(static_cast<size_t>(pad > 0 ? pad - 1 : 0), '\0');
        d += static_cast<char>(pad);  // 0: not RTP after all
    }
    return d;
}

void check_same(const stream_counters &a, const stream_counters &b, size_t i)
{
    if (a.ts_packets != b.ts_packets) {
        fail("ts_packets differs from the model", i);
    }
    if (a.ts_sync_errors != b.ts_sync_errors) {
        fail("ts_sync_errors differs from the model", i);
    }
    if (a.ts_transport_errors != b.ts_transport_errors) {
        fail("ts_transport_errors differs from the model", i);
    }
    if (a.cc_errors != b.cc_errors) {
        fail("cc_errors differs from the model", i);
    }
    if (a.pids != b.pids) {
        fail("pids differs from the model", i);
    }
    if (a.rtp_lost != b.rtp_lost) {
        fail("rtp_lost differs from the model", i);
    }
    if (a.rtp_duplicates != b.rtp_duplicates) {
        fail("rtp_duplicates differs from the model", i);
    }
    if (a.rtp_reordered != b.rtp_reordered) {
        fail("rtp_reordered differs from the model", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size};
    stream_check check;
    check.new_stream();
    model m;
    m.new_stream();
    uint64_t file_datagrams = 0;  // RTP datagrams of the file, for the bounds
    uint64_t file_rtp = 0;
    uint64_t file_bytes = 0;
    uint64_t run_lost = 0, run_cc = 0;  // of the finished files
    uint16_t last = 0;                  // the number of the last made datagram
    for (size_t i = 0; i < kMaxDatagrams && r.left > 0; i++) {
        const uint32_t op = r.take(1) % 8;
        if (op == 4 || op == 5) {
            run_lost += check.counters().rtp_lost;
            run_cc += check.counters().cc_errors;
            if (op == 4) {
                check.new_file();
                m.new_file();
            } else {
                check.new_stream();
                m.new_stream();
            }
            file_datagrams = file_rtp = file_bytes = 0;
            continue;
        }
        std::string d;
        if (op < 4) {
            const uint32_t len = r.take(2) % 2048;
            const size_t n = len < r.left ? len : r.left;
            d.assign(reinterpret_cast<const char *>(r.p), n);
            r.p += n;
            r.left -= n;
        } else {
            d = made_datagram(&r, op == 7, &last);
        }
        const auto len = static_cast<uint32_t>(d.size());
        // An allocation of exactly len bytes (one for an empty datagram).
        auto *buf = static_cast<unsigned char *>(std::malloc(len == 0 ? 1 : len));
        if (buf == nullptr) {
            std::abort();
        }
        std::copy(d.begin(), d.end(), buf);
        rtp_view v;
        const bool is_rtp = rtp_parse(buf, len, &v);
        if (is_rtp && (v.payload_offset < RTP_HEADER_SIZE || v.payload_offset > len ||
                       v.payload_len > len - v.payload_offset)) {
            fail("RTP payload outside the datagram", i);
        }
        const bool first = file_datagrams == 0;
        check.datagram(buf, len);
        m.datagram(buf, len);
        std::memset(buf, 0xee, len);
        std::free(buf);
        file_datagrams++;
        file_rtp += is_rtp ? 1 : 0;
        file_bytes += len;
        if (first && check.kind() != m.kind) {
            fail("the file's kind is not that of its first datagram", i);
        }
        const stream_counters &c = check.counters();
        check_same(c, m.c, i);
        if (c.cc_errors > c.ts_packets || c.ts_transport_errors > c.ts_packets ||
            c.pids > c.ts_packets || c.pids >= TS_PID_COUNT) {
            fail("a TS counter exceeds the packets", i);
        }
        if (c.ts_packets + c.ts_sync_errors > file_bytes / 188 + file_datagrams) {
            fail("more packets than bytes", i);
        }
        if (c.rtp_duplicates + c.rtp_reordered > file_rtp ||
            c.rtp_lost > static_cast<uint64_t>(rtp_sequence::kMaxAhead) * file_rtp) {
            fail("an RTP counter exceeds the datagrams", i);
        }
        if (check.run_rtp_lost() != run_lost + c.rtp_lost ||
            check.run_cc_errors() != run_cc + c.cc_errors) {
            fail("the run's counts are not the sums of the files'", i);
        }
    }
    return 0;
}
