// The settings of one run of mcgrab: what the command line can set, the
// limits it is checked against and the defaults of what it leaves out.
#ifndef MCGRAB_SETTINGS_H
#define MCGRAB_SETTINGS_H

#include <cstdint>

#include "net_address.h"

// The limits of the command line; the messages of mcgrab(1), DIAGNOSTICS
// name them ("at most 10", "at most 1023").
constexpr int MCG_LIST_MAX = 10;     // groups on the command line
constexpr int MCG_TEXT_SIZE = 1024;  // bytes per group text, terminator included
constexpr int SOURCE_LIST_MAX = 10;  // -s sources on the command line

constexpr int DATAGRAM_BUFFER_SIZE = 131072;
constexpr int SEND_BLOCK_SIZE = 1316;  // -t: bytes per datagram, mcgrab(1), RUN MODES
constexpr int TS_PACKET_SIZE = 188;

// The defaults and ranges below are those of mcgrab(1), DESCRIPTION and
// OPTIONS.
constexpr int DEFAULT_PORT = 23000;
constexpr const char *DEFAULT_GROUP = "ff18:5100::";
constexpr int32_t DEFAULT_RCVBUF = 8 * 1024 * 1024;   // receive buffer asked for by -b
constexpr uint64_t DEFAULT_QUEUE_SIZE = 64ull << 20;  // -Q: queue between receiving and writing
constexpr uint64_t MIN_QUEUE_SIZE = 1ull << 20;
constexpr uint64_t MAX_QUEUE_SIZE = 16ull << 30;
constexpr uint64_t MAX_ROTATE_SIZE = 1ull << 62;     // -C: bytes per file
constexpr int32_t MAX_FILES_KEPT = 1000000;          // -W: finished files of a run kept at most
constexpr int32_t MAX_IDLE_TIMEOUT = 2147483;        // -w: seconds; their milliseconds fit 32 bits
constexpr int32_t MAX_DURATION = 2147483;            // --duration: seconds, as -w
constexpr uint64_t MAX_SEND_RATE = 100'000'000'000;  // -R: bits per second (100G)
constexpr int32_t DEFAULT_HOP_LIMIT = 16;            // of the senders on a multicast group

// The numbers show in the banner ("mode:1 ..."), as in mcgrab(1), RUN
// MODES: they stay as they are.
enum mcgrab_mode : int32_t {
    MODE_RECEIVE = 1,
    MODE_SEND_STDIN = 2,
    MODE_SEND_RANDOM = 3,
};

// A group of the command line: its text as given, which the banner, the
// messages and the summary show, and what the text reads as (check_groups
// refuses all but an address).
struct group_entry {
    char text[MCG_TEXT_SIZE];
    address_text form;
    net_address addr;  // family AF_UNSPEC unless form is address_text::address
    // The address in its canonical text, as the banner and the summary
    // show it ("ff18:5100::", "239.255.0.1"); "" unless an address.
    char canonical[ADDRESS_TEXT_SIZE];
};

// A source of -s, which parse_options takes only as an address.
struct source_entry {
    const char *text;  // points into argv
    net_address addr;
};

struct mcgrab_settings {
    int32_t mode;
    int32_t port;
    group_entry groups[MCG_LIST_MAX];
    int32_t group_count;  // as given: 0 after a -g followed by no word
    // The entries in use: entry 0 is always received (the default group, or
    // the first of an earlier -g), so at least 1; set by the parser.
    int32_t received_group_count;
    const char *ifname;  // points into argv; null when no -i
    int32_t idle_timeout;
    int32_t duration;  // --duration: seconds, 0: none
    bool write_files;
    bool loop_mode;
    bool header_mode;
    bool show_usage;      // -h
    bool show_help;       // --help
    bool show_version;    // --version
    int32_t rcvbuf;       // -b: receive buffer in bytes; 0 keeps the socket's own
    uint64_t queue_size;  // -Q: bytes of datagrams waiting for the output at most
    uint64_t rate;        // -R RATE: bits per second of UDP payload; 0 = unpaced
    bool pcr_paced;       // -R pcr: paced by the PCR of the transport stream
    int32_t hop_limit;    // -T: 1 to 255; 0 = not given (DEFAULT_HOP_LIMIT)
    int64_t count;        // -c: datagrams to send, or to record; 0 = no limit
    // -s: IPv4 and IPv6 unicast sources; with any, every group is joined
    // for each source of its own family alone.
    source_entry sources[SOURCE_LIST_MAX];
    int32_t source_count;
    int32_t rotate_seconds;    // -G: seconds per file after its first datagram; 0: no limit
    bool align;                // --align: -G boundaries from each local midnight
    uint64_t rotate_size;      // -C: bytes per file at most; 0: no limit
    const char *dir;           // -d: where the files go; null: the current directory
    const char *summary_path;  // -j: JSON lines; null: none
    const char *hook;          // -e: run for each finished file; null: none
    bool quiet;                // -q: no status line
    int32_t max_files;         // -W: finished files of this run kept at most; 0: no limit
    uint64_t min_free;  // --min-free: bytes kept free on the recording's file system; 0: none
    bool no_offload;    // --no-offload: no segmentation offload, no receive offload
    bool strip_rtp;     // -u: RTP datagrams recorded without their header and padding
};

// Sets every setting to its default.
void settings_init(mcgrab_settings *s);

#endif
