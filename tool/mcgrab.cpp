// Command line of mcgrab: settings, the group list, usage text, banner and
// the dispatch to the run modes.
#include "mcgrab.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kOptionString = "hrtp:g:xi:w:flHb:Q:";

const struct option kLongOptions[] = {
    {"queue", required_argument, nullptr, 'Q'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> "
    "-w <seconds timeout> -H\n";

// strtol-like decimal conversion without any check of the rest: "abc" is 0,
// "12ab" is 12; stored as a signed 32-bit number.
int32_t to_number(const char *text)
{
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

struct parse_state {
    mcgrab_settings *s;
    char *err;
    size_t err_size;
    bool failed;
};

// Records a refusal of the command line; the first one is reported.
bool first_refusal(parse_state *p)
{
    if (p->failed) {
        return false;
    }
    p->failed = true;
    return true;
}

// Takes one word into the next entry of the group list.
void add_group(parse_state *p, const char *word)
{
    mcgrab_settings *s = p->s;
    if (s->mcg_count >= MCG_LIST_MAX) {
        if (first_refusal(p)) {
            std::snprintf(p->err, p->err_size,
                          "mcgrab: too many multicast groups after -g (at most %d)\n",
                          MCG_LIST_MAX);
        }
        return;
    }
    size_t len = std::strlen(word);
    if (len >= static_cast<size_t>(MCG_TEXT_SIZE)) {
        if (first_refusal(p)) {
            std::snprintf(p->err, p->err_size,
                          "mcgrab: multicast group text too long (%zu bytes, at most %d)\n",
                          len, MCG_TEXT_SIZE - 1);
        }
        return;
    }
    std::memcpy(s->mcg_list[s->mcg_count], word, len + 1);
    s->mcg_count++;
}

// -b BYTES: decimal digits only, at most INT32_MAX.
void take_rcvbuf(parse_state *p, const char *text)
{
    int64_t value = 0;
    bool valid = text[0] != '\0';
    for (const char *c = text; valid && *c != '\0'; c++) {
        valid = *c >= '0' && *c <= '9';
        value = value * 10 + (*c - '0');
        valid = valid && value <= INT32_MAX;
    }
    if (!valid) {
        if (first_refusal(p)) {
            // At most 64 bytes of the word are quoted: any word fits.
            std::snprintf(p->err, p->err_size,
                          "mcgrab: invalid receive buffer size for -b: '%.64s%s' (bytes, 0 to "
                          "%d)\n",
                          text, std::strlen(text) > 64 ? "..." : "", INT32_MAX);
        }
        return;
    }
    p->s->rcvbuf = static_cast<int32_t>(value);
}

// -Q SIZE: decimal digits with an optional K, M or G (powers of 1024),
// MIN_QUEUE_SIZE to MAX_QUEUE_SIZE.
void take_queue_size(parse_state *p, const char *text)
{
    uint64_t value = 0;
    bool valid = text[0] >= '0' && text[0] <= '9';
    const char *c = text;
    for (; valid && *c >= '0' && *c <= '9'; c++) {
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        valid = value <= MAX_QUEUE_SIZE;
    }
    if (valid && *c != '\0') {
        const int shift = *c == 'K' ? 10 : *c == 'M' ? 20 : *c == 'G' ? 30 : -1;
        valid = shift > 0 && c[1] == '\0' && value <= (MAX_QUEUE_SIZE >> shift);
        value = valid ? value << shift : 0;
    }
    if (!valid || value < MIN_QUEUE_SIZE || value > MAX_QUEUE_SIZE) {
        if (first_refusal(p)) {
            std::snprintf(p->err, p->err_size,
                          "mcgrab: invalid queue size for -Q: '%.64s%s' (bytes, or with K, M or G, "
                          "1M to 16G)\n",
                          text, std::strlen(text) > 64 ? "..." : "");
        }
        return;
    }
    p->s->queue_size = value;
}

bool begins_with_dash(const char *word)
{
    return word[0] == '-';
}

// getopt_long has just returned 'g' with its argument in optarg.
void take_group_list(parse_state *p, int argc, char **argv)
{
    mcgrab_settings *s = p->s;
    bool attached = optarg != argv[optind - 1];
    s->mcg_count = 0;
    if (attached) {
        // -gTEXT: TEXT is entry 0; the scan goes on with the next word.
        add_group(p, optarg);
    } else {
        optind--;  // back onto the word that holds the argument
        if (begins_with_dash(argv[optind])) {
            return;  // read that word again, as an option
        }
    }
    while (optind < argc && !begins_with_dash(argv[optind])) {
        add_group(p, argv[optind]);
        optind++;
    }
}

}  // namespace

void settings_init(mcgrab_settings *s)
{
    std::memset(s, 0, sizeof *s);
    s->mode = MODE_RECEIVE;
    s->port = DEFAULT_PORT;
    std::snprintf(s->mcg_list[0], MCG_TEXT_SIZE, "%s", DEFAULT_GROUP);
    s->mcg_count = 1;
    s->ifname = nullptr;
    s->idle_timeout = 0;
    s->rcvbuf = DEFAULT_RCVBUF;
    s->queue_size = DEFAULT_QUEUE_SIZE;
}

int parse_options(int argc, char **argv, mcgrab_settings *s, char *err, size_t err_size)
{
    parse_state p{s, err, err_size, false};
    if (err_size > 0) {
        err[0] = '\0';
    }
    optind = 0;  // full re-initialisation of GNU getopt
    int c;
    while ((c = getopt_long(argc, argv, kOptionString, kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            s->show_usage = true;
            break;
        case 'r':
            s->mode = MODE_RECEIVE;
            break;
        case 't':
            s->mode = MODE_SEND_STDIN;
            break;
        case 'x':
            s->mode = MODE_SEND_RANDOM;
            break;
        case 'p':
            s->port = to_number(optarg);
            break;
        case 'w':
            s->idle_timeout = to_number(optarg);
            break;
        case 'i':
            s->ifname = optarg;
            break;
        case 'f':
            s->write_files = true;
            break;
        case 'l':
            s->loop_mode = true;
            break;
        case 'H':
            s->header_mode = true;
            break;
        case 'g':
            take_group_list(&p, argc, argv);
            break;
        case 'b':
            take_rcvbuf(&p, optarg);
            break;
        case 'Q':
            take_queue_size(&p, optarg);
            break;
        default:
            break;  // reported by getopt_long itself
        }
    }
    return p.failed ? -1 : 0;
}

int check_groups(const mcgrab_settings *s, char *err, size_t err_size)
{
    int n = s->mcg_count > 0 ? s->mcg_count : 1;
    for (int i = 0; i < n; i++) {
        struct in6_addr addr;
        if (inet_pton(AF_INET6, s->mcg_list[i], &addr) != 1) {
            std::snprintf(err, err_size, "mcgrab: not an IPv6 group address: '%s'\n",
                          s->mcg_list[i]);
            return -1;
        }
    }
    return 0;
}

int mcgrab_main(int argc, char **argv)
{
    static mcgrab_settings settings;  // 10 KiB of group texts: not on the stack
    char err[MCGRAB_ERROR_SIZE];
    settings_init(&settings);
    int refused = parse_options(argc, argv, &settings, err, sizeof err);

    if (settings.show_usage) {
        std::fputs(kUsage, stderr);
        return EXIT_STATUS_USAGE;
    }
    if (refused != 0 || check_groups(&settings, err, sizeof err) != 0) {
        std::fputs(err, stderr);
        return EXIT_STATUS_BAD_COMMAND;
    }

    std::fprintf(stderr, "mode:%d port:%d mcg:%d [ ", settings.mode, settings.port,
                 settings.mcg_count);
    for (int i = 0; i < settings.mcg_count; i++) {
        std::fprintf(stderr, "%s ", settings.mcg_list[i]);
    }
    std::fputs("]\n", stderr);

    switch (settings.mode) {
    case MODE_SEND_STDIN:
        return send_stdin(settings.mcg_list[0], settings.port, settings.ifname);
    case MODE_SEND_RANDOM:
        send_random(settings.mcg_list[0], settings.port, settings.ifname);
    default:
        return run_recorder(&settings);
    }
}
