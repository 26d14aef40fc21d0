// The mcgrab tool: settings, command line, run modes.
#ifndef MCGRAB_MCGRAB_H
#define MCGRAB_MCGRAB_H

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "recording_files.h"

constexpr int MCG_LIST_MAX = 10;     // groups on the command line
constexpr int MCG_TEXT_SIZE = 1024;  // bytes per group text, terminator included
constexpr int SOURCE_LIST_MAX = 10;  // -s sources on the command line
constexpr int DATAGRAM_BUFFER_SIZE = 131072;
constexpr int SEND_BLOCK_SIZE = 1316;
constexpr int TS_PACKET_SIZE = 188;
constexpr int DEFAULT_PORT = 23000;
constexpr const char *DEFAULT_GROUP = "ff18:5100::";
constexpr int32_t DEFAULT_RCVBUF = 8 * 1024 * 1024;  // receive buffer asked for by -b
constexpr uint64_t DEFAULT_QUEUE_SIZE = 64ull << 20;  // -Q: queue between receiving and writing
constexpr uint64_t MIN_QUEUE_SIZE = 1ull << 20;
constexpr uint64_t MAX_QUEUE_SIZE = 16ull << 30;
constexpr int32_t MAX_IDLE_TIMEOUT = 2147483;        // -w: seconds; their milliseconds fit 32 bits
constexpr uint64_t MAX_SEND_RATE = 100'000'000'000;  // -R: bits per second (100G)
constexpr int32_t DEFAULT_HOP_LIMIT = 16;            // of the senders on a multicast group

enum mcgrab_mode : int32_t {
    MODE_RECEIVE = 1,
    MODE_SEND_STDIN = 2,
    MODE_SEND_RANDOM = 3,
};

// Exit statuses.
constexpr int EXIT_STATUS_OK = 0;
constexpr int EXIT_STATUS_USAGE = -1;        // -h, temp file not creatable (255)
constexpr int EXIT_STATUS_FAILURE = 1;       // the run failed (see the message)
constexpr int EXIT_STATUS_BAD_COMMAND = 2;   // command line refused

struct mcgrab_settings {
    int32_t mode;
    int32_t port;
    char mcg_list[MCG_LIST_MAX][MCG_TEXT_SIZE];
    int32_t mcg_count;
    const char *ifname;  // points into argv; null when no -i
    int32_t idle_timeout;
    bool write_files;
    bool loop_mode;
    bool header_mode;
    bool show_usage;    // -h
    bool show_help;     // --help
    bool show_version;  // --version
    int32_t rcvbuf;  // -b: receive buffer in bytes; 0 keeps the socket's own
    uint64_t queue_size;  // -Q: bytes of datagrams waiting for the output at most
    uint64_t rate;      // -R RATE: bits per second of UDP payload; 0 = unpaced
    bool pcr_paced;     // -R pcr: paced by the PCR of the transport stream
    int32_t hop_limit;  // -T: 1 to 255; 0 = not given (DEFAULT_HOP_LIMIT)
    int64_t count;      // -c: datagrams to send; 0 = no limit
    // -s: IPv6 unicast sources (texts in argv, checked by parse_options);
    // with any, every group is joined for each of them alone.
    const char *source_list[SOURCE_LIST_MAX];
    int32_t source_count;
    int32_t rotate_seconds;    // -G: seconds per file after its first datagram; 0: no limit
    uint64_t rotate_size;      // -C: bytes per file at most; 0: no limit
    const char *dir;           // -d: where the files go; null: the current directory
    const char *summary_path;  // -j: JSON lines; null: none
    const char *hook;          // -e: run for each finished file; null: none
    bool quiet;                // -q: no status line
};

// Sets every setting to its default.
void settings_init(mcgrab_settings *s);

// Room for any refusal message of parse_options, check_groups and
// check_interface, which quote a group text of up to MCG_TEXT_SIZE - 1
// bytes whole, every byte escaped at worst as four.
constexpr size_t MCGRAB_ERROR_SIZE = 4 * MCG_TEXT_SIZE + 128;

// Reads argv into s (which must hold the defaults).  Returns 0, or -1 when
// the command line is refused: an unknown option, a missing argument, a
// word that is neither an option nor an argument, or a value out of its
// range.  err then holds a one-line message (with its line break; whole
// when err_size is at least MCGRAB_ERROR_SIZE).  Texts quoted in it have
// their control bytes escaped.
int parse_options(int argc, char **argv, mcgrab_settings *s, char *err, size_t err_size);

// Checks that entry 0 and every group in use are IPv6 addresses, that every
// further group (and entry 0 when recording with -s) is a multicast group,
// and that no group is given twice.
// Returns 0, or -1 with a one-line message in err.
int check_groups(const mcgrab_settings *s, char *err, size_t err_size);

// Checks that -i, when given, names a network interface of this host.
// Returns 0, or -1 with a one-line message in err.
int check_interface(const mcgrab_settings *s, char *err, size_t err_size);

// Checks the options of file mode: -G, -C, -d and -e need -f; the -d
// directory must exist and be writable; the -j file must open for
// appending.  Returns 0, or -1 with a one-line message in err.
int check_recording(const mcgrab_settings *s, char *err, size_t err_size);

// The whole tool: parse, usage or banner, dispatch.  Returns the exit status.
int mcgrab_main(int argc, char **argv);

// Set by SIGINT/SIGTERM in receive mode; never cleared.  Atomic: the
// recorder's threads read it.
extern std::atomic<int> stop_requested;

// Set by SIGHUP in receive mode; cleared by the recorder's receiving
// thread when it has queued the request for the writer (which then
// finishes the file in progress with -f, or flushes standard output).
extern std::atomic<int> hup_requested;

// Receive mode: records until the run ends.  Returns the exit status.
int run_recorder(const mcgrab_settings *s);

// Send modes, to entry 0 of the group list, with the pacing, hop limit,
// count and header mode of s.  Return the exit status.
int send_stdin(const mcgrab_settings *s);
int send_random(const mcgrab_settings *s);

#endif
