// Command line of mcgrab: settings, the group list, usage text, banner and
// the dispatch to the run modes.
#include "mcgrab.h"

#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "escape.h"
#include "option_table.h"
#include "numbers.h"
#include "summary.h"

namespace {

constexpr const char *kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> "
    "-w <seconds timeout> -H\n";

constexpr size_t kQuoteMax = QUOTE_MAX;    // bytes of a word quoted in a refusal
constexpr int kMaxAlignedSeconds = 86400;  // --align: -G cuts a day at most once

struct parse_state {
    mcgrab_settings *s;
    char *err;
    size_t err_size;
    bool failed;
    std::vector<int> given;  // the keys of the options given, in their first order
};

void note_given(parse_state *p, int key)
{
    for (int k : p->given) {
        if (k == key) {
            return;
        }
    }
    p->given.push_back(key);
}

// Records a refusal of the command line; only the first one is reported.
[[gnu::format(printf, 2, 3)]] void refuse(parse_state *p, const char *format, ...)
{
    if (p->failed) {
        return;
    }
    p->failed = true;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(p->err, p->err_size, format, ap);
    va_end(ap);
}

// Takes one word into the next entry of the group list.
void add_group(parse_state *p, const char *word)
{
    mcgrab_settings *s = p->s;
    if (s->group_count >= MCG_LIST_MAX) {
        refuse(p, "mcgrab: too many multicast groups after -g (at most %d)\n", MCG_LIST_MAX);
        return;
    }
    size_t len = std::strlen(word);
    if (len >= static_cast<size_t>(MCG_TEXT_SIZE)) {
        refuse(p, "mcgrab: multicast group text too long (%zu bytes, at most %d)\n", len,
               MCG_TEXT_SIZE - 1);
        return;
    }
    group_entry &g = s->groups[s->group_count];
    std::memcpy(g.text, word, len + 1);
    g.form = address_from_text(word, &g.addr);
    s->group_count++;
}

// An option's plain number from min to max into *value (untouched when
// refused); else the refusal "mcgrab: invalid WHAT: 'TEXT' (UNIT, MIN to
// MAX)", without "UNIT, " when unit is null.
bool take_plain_number(parse_state *p, const char *text, const char *what, const char *unit,
                       int64_t min, int64_t max, int64_t *value)
{
    if (parse_decimal(text, min, max, value) == 0) {
        return true;
    }
    const std::string range = (unit != nullptr ? std::string(unit) + ", " : std::string()) +
                              std::to_string(min) + " to " + std::to_string(max);
    refuse(p, "mcgrab: invalid %s: '%s' (%s)\n", what, quoted(text, kQuoteMax).c_str(),
           range.c_str());
    return false;
}

// The same for a 32-bit setting.
void take_int32(parse_state *p, const char *text, const char *what, const char *unit, int32_t min,
                int32_t max, int32_t mcgrab_settings::*setting)
{
    int64_t value = 0;
    if (take_plain_number(p, text, what, unit, min, max, &value)) {
        p->s->*setting = static_cast<int32_t>(value);
    }
}

// A size as the refusals show it: with the largest of G, M and K that
// divides it, so that a range reads 1M to 16G.
std::string size_text(uint64_t bytes)
{
    static constexpr struct {
        int shift;
        const char *suffix;
    } units[] = {{30, "G"}, {20, "M"}, {10, "K"}};
    for (const auto &u : units) {
        const uint64_t unit = uint64_t{1} << u.shift;
        if (bytes != 0 && bytes % unit == 0) {
            return std::to_string(bytes / unit) + u.suffix;
        }
    }
    return std::to_string(bytes);
}

// An option's size from min to max into *value (untouched when refused);
// else the refusal "mcgrab: invalid WHAT: 'TEXT' (bytes, or with K, M or
// G, MIN to MAX)".
bool take_size(parse_state *p, const char *text, const char *what, uint64_t min, uint64_t max,
               uint64_t *value)
{
    if (parse_size(text, min, max, value) == 0) {
        return true;
    }
    refuse(p, "mcgrab: invalid %s: '%s' (bytes, or with K, M or G, %s to %s)\n", what,
           quoted(text, kQuoteMax).c_str(), size_text(min).c_str(), size_text(max).c_str());
    return false;
}

// -b SIZE: at most INT32_MAX; 0 keeps the socket's own buffer.
void take_rcvbuf(parse_state *p, const char *text)
{
    uint64_t value = 0;
    if (take_size(p, text, "receive buffer size for -b", 0, INT32_MAX, &value)) {
        p->s->rcvbuf = static_cast<int32_t>(value);
    }
}

void take_queue_size(parse_state *p, const char *text)
{
    (void)take_size(p, text, "queue size for -Q", MIN_QUEUE_SIZE, MAX_QUEUE_SIZE,
                    &p->s->queue_size);
}

void take_port(parse_state *p, const char *text)
{
    take_int32(p, text, "port for -p", nullptr, 1, 65535, &mcgrab_settings::port);
}

void take_idle_timeout(parse_state *p, const char *text)
{
    take_int32(p, text, "idle time-out for -w", "seconds", 0, MAX_IDLE_TIMEOUT,
               &mcgrab_settings::idle_timeout);
}

void take_duration(parse_state *p, const char *text)
{
    take_int32(p, text, "duration for -D", "seconds", 1, MAX_DURATION, &mcgrab_settings::duration);
}

// -R RATE: "pcr", or decimal digits with an optional suffix k, M or G
// (powers of 1000), from 1 bit/s to MAX_SEND_RATE.
void take_rate(parse_state *p, const char *text)
{
    mcgrab_settings *s = p->s;
    if (std::strcmp(text, "pcr") == 0) {
        s->pcr_paced = true;
        s->rate = 0;
        return;
    }
    std::string digits = text;
    int64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k':
            unit = 1000;
            break;
        case 'M':
            unit = 1000 * 1000;
            break;
        case 'G':
            unit = 1000 * 1000 * 1000;
            break;
        default:
            break;
        }
        if (unit != 1) {
            digits.pop_back();
        }
    }
    int64_t value = 0;
    if (parse_decimal(digits.c_str(), 1, static_cast<int64_t>(MAX_SEND_RATE) / unit, &value) != 0) {
        refuse(p,
               "mcgrab: invalid rate for -R: '%s' (bits per second from 1 to 100G, digits "
               "with an optional k, M or G; or pcr)\n",
               quoted(text, kQuoteMax).c_str());
        return;
    }
    s->rate = static_cast<uint64_t>(value * unit);
    s->pcr_paced = false;
}

void take_hop_limit(parse_state *p, const char *text)
{
    take_int32(p, text, "hop limit for -T", nullptr, 1, 255, &mcgrab_settings::hop_limit);
}

void take_count(parse_state *p, const char *text)
{
    (void)take_plain_number(p, text, "count for -c", "datagrams", 1, INT64_MAX, &p->s->count);
}

// "-R (--rate)", or "--help" for an option without a letter.
std::string option_names(const option_info &o)
{
    if (o.key >= 0x100) {
        return std::string("--") + o.long_name;
    }
    return std::string("-") + static_cast<char>(o.key) + " (--" + o.long_name + ")";
}

// Every option given belongs to the run mode (its row in the option table
// says to which); the first one given that does not refuses the command
// line.  -R pcr paces standard input: not -x.
void check_modes(parse_state *p)
{
    const mcgrab_settings *s = p->s;
    for (int key : p->given) {
        const option_info *o = option_row(key);
        if (o == nullptr || option_in_mode(*o, s->mode)) {
            continue;
        }
        if (s->mode == MODE_RECEIVE) {
            refuse(p, "mcgrab: %s is an option of the send modes -t and -x, not of the recorder\n",
                   option_names(*o).c_str());
        } else {
            refuse(p, "mcgrab: %s is an option of the recorder, not of the send modes -t and -x\n",
                   option_names(*o).c_str());
        }
        return;
    }
    if (s->mode == MODE_SEND_RANDOM && s->pcr_paced) {
        refuse(p, "mcgrab: -R pcr paces a transport stream on standard input: it needs -t, "
                  "not -x\n");
    }
}

// -s SOURCE: one more IPv6 unicast source, none twice, at most
// SOURCE_LIST_MAX.
void take_source(parse_state *p, const char *text)
{
    mcgrab_settings *s = p->s;
    net_address addr;
    const address_text form = address_from_text(text, &addr);
    if (form == address_text::zoned) {
        refuse(p,
               "mcgrab: a source address for -s takes no zone: '%s'; name the interface with "
               "-i\n",
               quoted(text, kQuoteMax).c_str());
        return;
    }
    if (form != address_text::address || !address_is_unicast_source(addr)) {
        refuse(p, "mcgrab: not an IPv6 unicast source address for -s: '%s'\n",
               quoted(text, kQuoteMax).c_str());
        return;
    }
    if (s->source_count >= SOURCE_LIST_MAX) {
        refuse(p, "mcgrab: too many sources for -s (at most %d)\n", SOURCE_LIST_MAX);
        return;
    }
    for (int i = 0; i < s->source_count; i++) {
        if (address_same_host(s->sources[i].addr, &addr.sa)) {
            refuse(p, "mcgrab: source given twice: '%s'\n", quoted(text, kQuoteMax).c_str());
            return;
        }
    }
    s->sources[s->source_count++] = {text, addr};
}

void take_rotate_seconds(parse_state *p, const char *text)
{
    take_int32(p, text, "file time for -G", "seconds", 1, MAX_IDLE_TIMEOUT,
               &mcgrab_settings::rotate_seconds);
}

void take_rotate_size(parse_state *p, const char *text)
{
    (void)take_size(p, text, "file size for -C", 1, MAX_ROTATE_SIZE, &p->s->rotate_size);
}

bool begins_with_dash(const char *word)
{
    return word[0] == '-';
}

// What each option of the table sets, by its key: a flag, the mode, a
// text (kept where it is, in argv) or a value that its take_ function
// reads and checks.  -g and a missing argument are handled by the parser.
struct flag_option {
    int key;
    bool mcgrab_settings::*flag;
};
constexpr flag_option kFlagOptions[] = {
    {'h', &mcgrab_settings::show_usage},
    {OPTION_HELP, &mcgrab_settings::show_help},
    {OPTION_VERSION, &mcgrab_settings::show_version},
    {'f', &mcgrab_settings::write_files},
    {'l', &mcgrab_settings::loop_mode},
    {'H', &mcgrab_settings::header_mode},
    {'q', &mcgrab_settings::quiet},
    {OPTION_ALIGN, &mcgrab_settings::align},
};

struct mode_option {
    int key;
    mcgrab_mode mode;
};
constexpr mode_option kModeOptions[] = {
    {'r', MODE_RECEIVE}, {'t', MODE_SEND_STDIN}, {'x', MODE_SEND_RANDOM}};

struct text_option {
    int key;
    const char *mcgrab_settings::*text;
};
constexpr text_option kTextOptions[] = {{'i', &mcgrab_settings::ifname},
                                        {'d', &mcgrab_settings::dir},
                                        {'j', &mcgrab_settings::summary_path},
                                        {'e', &mcgrab_settings::hook}};

struct value_option {
    int key;
    void (*take)(parse_state *, const char *);
};
constexpr value_option kValueOptions[] = {
    {'p', take_port},   {'w', take_idle_timeout},   {'D', take_duration},    {'s', take_source},
    {'b', take_rcvbuf}, {'Q', take_queue_size},     {'R', take_rate},        {'T', take_hop_limit},
    {'c', take_count},  {'G', take_rotate_seconds}, {'C', take_rotate_size},
};

// The row of table for key, or null.
template <typename Row, size_t N>
const Row *find_row(const Row (&table)[N], int key)
{
    for (const Row &row : table) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

// Applies the option getopt_long returned as key, with its argument arg.
// Returns false when key is none of these options.
bool apply_option(parse_state *p, int key, const char *arg)
{
    if (const flag_option *o = find_row(kFlagOptions, key)) {
        p->s->*o->flag = true;
    } else if (const mode_option *m = find_row(kModeOptions, key)) {
        p->s->mode = m->mode;
    } else if (const text_option *t = find_row(kTextOptions, key)) {
        p->s->*t->text = arg;
    } else if (const value_option *v = find_row(kValueOptions, key)) {
        v->take(p, arg);
    } else {
        return false;
    }
    return true;
}

// getopt_long has just returned 'g' with its argument in optarg.
void take_group_list(parse_state *p, int argc, char **argv)
{
    mcgrab_settings *s = p->s;
    bool attached = optarg != argv[optind - 1];
    s->group_count = 0;
    if (attached) {
        // -gTEXT or --group=TEXT: TEXT is entry 0; the scan goes on with the
        // next word.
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

// The long options of getopt_long, from the option table.
const struct option *long_options()
{
    static std::vector<struct option> longopts = [] {
        size_t n = 0;
        const option_info *table = option_table(&n);
        std::vector<struct option> v;
        for (size_t i = 0; i < n; i++) {
            int has_arg = table[i].arg == option_arg::none ? no_argument : required_argument;
            v.push_back({table[i].long_name, has_arg, nullptr, table[i].key});
        }
        v.push_back({nullptr, 0, nullptr, 0});
        return v;
    }();
    return longopts.data();
}

// getopt_long could not take an option word: an unknown letter or long
// name, or a long flag given an argument.
void refuse_option(parse_state *p, int argc, char **argv)
{
    const char *word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    const option_info *o = option_row(optopt);
    if (o != nullptr && std::strncmp(word, "--", 2) == 0) {
        refuse(p, "mcgrab: option --%s takes no argument\n", o->long_name);
    } else if (optopt > 0 && optopt < 0x100) {
        char letter[2] = {static_cast<char>(optopt), '\0'};
        refuse(p, "mcgrab: unknown option '-%s'\n", quoted(letter, kQuoteMax).c_str());
    } else {
        refuse(p, "mcgrab: unknown option '%s'\n", quoted(word, kQuoteMax).c_str());
    }
}

void refuse_missing_argument(parse_state *p)
{
    const option_info *o = option_row(optopt);
    if (o == nullptr) {
        refuse(p, "mcgrab: missing argument for an option\n");
    } else if (o->key < 0x100) {
        refuse(p, "mcgrab: missing argument for -%c (--%s)\n", static_cast<char>(o->key),
               o->long_name);
    } else {
        refuse(p, "mcgrab: missing argument for --%s\n", o->long_name);
    }
}

constexpr size_t kHelpWidth = 80;   // columns of a --help line at most
constexpr size_t kHelpColumn = 30;  // where the help texts begin

// An option in --help: "  -p, --port PORT", padded, and its help text
// wrapped at word boundaries, further lines indented to the same column.
void print_help_line(FILE *out, const option_info &o)
{
    std::string line = "  ";
    if (o.key < 0x100) {
        line += "-";
        line += static_cast<char>(o.key);
        line += ", ";
    } else {
        line += "    ";
    }
    line += "--";
    line += o.long_name;
    if (o.arg_name != nullptr) {
        line += " ";
        line += o.arg_name;
    }
    line.append(line.size() + 2 <= kHelpColumn ? kHelpColumn - line.size() : 2, ' ');
    const std::string help = o.help;
    bool first_word = true;
    for (size_t at = 0; at < help.size();) {
        size_t end = help.find(' ', at);
        if (end == std::string::npos) {
            end = help.size();
        }
        const std::string word = help.substr(at, end - at);
        if (!first_word && line.size() + 1 + word.size() > kHelpWidth) {
            std::fprintf(out, "%s\n", line.c_str());
            line.assign(kHelpColumn, ' ');
            first_word = true;
        }
        if (!first_word) {
            line += ' ';
        }
        line += word;
        first_word = false;
        at = end + 1;
    }
    std::fprintf(out, "%s\n", line.c_str());
}

void print_help(FILE *out)
{
    std::fputs("usage: mcgrab [OPTION]...\n"
               "Records UDP datagrams sent to IPv6 multicast groups into standard output or\n"
               "files, or sends test streams to a group.\n"
               "\n",
               out);
    size_t n = 0;
    const option_info *table = option_table(&n);
    for (size_t i = 0; i < n; i++) {
        print_help_line(out, table[i]);
    }
    std::fputs("\nExit status: 0 when the run ends normally, 1 when it fails, 2 for a refused\n"
               "command line, 255 after -h.  See mcgrab(1).\n",
               out);
}

// Descriptors 0, 1 and 2 closed at start would be taken by the first files
// and sockets the tool opens: a socket on descriptor 1 would receive the
// recording.  They are opened on /dev/null instead.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nul >= 0 && nul != fd) {
            (void)dup2(nul, fd);
            close(nul);
        }
    }
}

}  // namespace

void settings_init(mcgrab_settings *s)
{
    *s = mcgrab_settings{};
    s->mode = MODE_RECEIVE;
    s->port = DEFAULT_PORT;
    std::snprintf(s->groups[0].text, MCG_TEXT_SIZE, "%s", DEFAULT_GROUP);
    s->groups[0].form = address_from_text(DEFAULT_GROUP, &s->groups[0].addr);
    s->group_count = 1;
    s->received_group_count = 1;
    s->rcvbuf = DEFAULT_RCVBUF;
    s->queue_size = DEFAULT_QUEUE_SIZE;
}

int parse_options(int argc, char **argv, mcgrab_settings *s, char *err, size_t err_size)
{
    parse_state p{s, err, err_size, false, {}};
    if (err_size > 0) {
        err[0] = '\0';
    }
    optind = 0;  // full re-initialisation of GNU getopt
    opterr = 0;  // every refusal is reported here, in one line
    int c;
    while (!p.failed &&
           (c = getopt_long(argc, argv, option_string(), long_options(), nullptr)) != -1) {
        if (c != ':' && option_row(c) != nullptr) {
            note_given(&p, c);
        }
        if (c == 'g') {
            take_group_list(&p, argc, argv);
        } else if (c == ':') {
            refuse_missing_argument(&p);
        } else if (!apply_option(&p, c, optarg)) {
            refuse_option(&p, argc, argv);
        }
    }
    s->received_group_count = s->group_count > 0 ? s->group_count : 1;
    if (!p.failed && optind < argc) {
        refuse(&p, "mcgrab: unexpected argument '%s'\n", quoted(argv[optind], kQuoteMax).c_str());
    }
    if (!p.failed) {
        check_modes(&p);
    }
    return p.failed ? -1 : 0;
}

int check_groups(const mcgrab_settings *s, char *err, size_t err_size)
{
    for (int i = 0; i < s->received_group_count; i++) {
        const group_entry &g = s->groups[i];
        const std::string text = quoted(g.text, MCG_TEXT_SIZE);
        if (g.form == address_text::zoned) {
            std::snprintf(err, err_size,
                          "mcgrab: a group address takes no zone: '%s'; name the interface with "
                          "-i\n",
                          text.c_str());
            return -1;
        }
        if (g.form != address_text::address) {
            std::snprintf(err, err_size, "mcgrab: not an IPv6 group address: '%s'\n", text.c_str());
            return -1;
        }
        // Entry 0 may name a unicast address (a plain unicast receiver);
        // every further group is joined, so it must be a multicast group,
        // and when recording from sources so must entry 0.
        const bool joined = i > 0 || (s->source_count > 0 && s->mode == MODE_RECEIVE);
        if (joined && !address_is_multicast(g.addr)) {
            std::snprintf(err, err_size, "mcgrab: not a multicast group address: '%s'\n",
                          text.c_str());
            return -1;
        }
        for (int j = 0; j < i; j++) {
            if (address_same_host(s->groups[j].addr, &g.addr.sa)) {
                std::snprintf(err, err_size, "mcgrab: multicast group given twice: '%s'\n",
                              text.c_str());
                return -1;
            }
        }
    }
    return 0;
}

int check_interface(const mcgrab_settings *s, char *err, size_t err_size)
{
    if (s->ifname != nullptr && if_nametoindex(s->ifname) == 0) {
        std::snprintf(err, err_size, "mcgrab: no such network interface: '%s'\n",
                      quoted(s->ifname, kQuoteMax).c_str());
        return -1;
    }
    return 0;
}

namespace {

// A check that path opens: fd is closed again; when it is -1 (errno set),
// err gets "mcgrab: WHAT 'PATH': REASON" and the result is -1.  A FIFO
// opened without blocking fails with ENXIO while it has no reader.
int check_opened(int fd, const char *what, const char *path, char *err, size_t err_size)
{
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        const bool fifo = error == ENXIO && stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
        const char *reason = fifo ? "a FIFO with no reader" : std::strerror(error);
        std::snprintf(err, err_size, "mcgrab: %s '%s': %s\n", what, quoted(path, kQuoteMax).c_str(),
                      reason);
        return -1;
    }
    close(fd);
    return 0;
}

// Why path is no program to run: "" when it is a regular file with an
// execute bit.
std::string not_runnable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return "not executable";
    }
    return "";
}

// -e CMD: a path when it has a slash, else looked up in PATH (without
// PATH in /bin and /usr/bin, as posix_spawnp does; an empty entry is the
// current directory).  Returns "" when it can run, else why not.
std::string hook_not_runnable(const char *cmd)
{
    if (std::strchr(cmd, '/') != nullptr) {
        return not_runnable(cmd);
    }
    if (cmd[0] != '\0') {
        const char *path = std::getenv("PATH");
        const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
        for (size_t from = 0; from <= dirs.size();) {
            size_t to = dirs.find(':', from);
            if (to == std::string::npos) {
                to = dirs.size();
            }
            const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
            if (not_runnable(dir + "/" + cmd).empty()) {
                return "";
            }
            from = to + 1;
        }
    }
    return "not found in PATH";
}

}  // namespace

int check_recording(const mcgrab_settings *s, char *err, size_t err_size)
{
    if (s->mode != MODE_RECEIVE) {
        return 0;
    }
    const struct {
        bool given;
        const char *option;
    } file_options[] = {
        {s->rotate_seconds != 0, "-G (--rotate-seconds)"},
        {s->rotate_size != 0, "-C (--rotate-size)"},
        {s->dir != nullptr, "-d (--directory)"},
        {s->hook != nullptr, "-e (--exec)"},
    };
    for (const auto &o : file_options) {
        if (o.given && !s->write_files) {
            std::snprintf(err, err_size, "mcgrab: %s needs -f (--files)\n", o.option);
            return -1;
        }
    }
    if (s->align && (s->rotate_seconds == 0 || s->rotate_seconds > kMaxAlignedSeconds)) {
        std::snprintf(err, err_size,
                      "mcgrab: --align needs -G (--rotate-seconds) of 1 to %d seconds\n",
                      kMaxAlignedSeconds);
        return -1;
    }
    // The checks that only look come first: the summary's is the one that
    // may create a file.
    if (s->hook != nullptr) {
        const std::string why = hook_not_runnable(s->hook);
        if (!why.empty()) {
            std::snprintf(err, err_size, "mcgrab: cannot run the command of -e '%s': %s\n",
                          quoted(s->hook, kQuoteMax).c_str(), why.c_str());
            return -1;
        }
    }
    if (s->dir != nullptr && s->summary_path != nullptr && !is_utf8(s->dir)) {
        // The summary's "file" would not name the real file.
        std::snprintf(err, err_size,
                      "mcgrab: the directory of -d is not UTF-8, which the summary of -j "
                      "cannot name: '%s'\n",
                      quoted(s->dir, kQuoteMax).c_str());
        return -1;
    }
    if (s->dir != nullptr &&
        check_opened(recording_dir_open(s->dir), "cannot record into directory", s->dir, err,
                     err_size) != 0) {
        return -1;
    }
    if (s->summary_path != nullptr &&
        check_opened(summary_open(s->summary_path), "cannot open summary file", s->summary_path,
                     err, err_size) != 0) {
        return -1;
    }
    return 0;
}

int mcgrab_main(int argc, char **argv)
{
    static mcgrab_settings settings;  // 10 KiB of group texts: not on the stack
    static char err[MCGRAB_ERROR_SIZE];
    open_missing_standard_descriptors();
    settings_init(&settings);
    if (parse_options(argc, argv, &settings, err, sizeof err) != 0) {
        std::fputs(err, stderr);
        std::fputs(kUsage, stderr);
        return EXIT_STATUS_BAD_COMMAND;
    }
    if (settings.show_help) {
        print_help(stdout);
        return std::fflush(stdout) == 0 ? EXIT_STATUS_OK : EXIT_STATUS_FAILURE;
    }
    if (settings.show_version) {
        std::printf("mcgrab %s\n", MCGRAB_VERSION);
        return std::fflush(stdout) == 0 ? EXIT_STATUS_OK : EXIT_STATUS_FAILURE;
    }
    if (settings.show_usage) {
        // -h: the usage on standard error and status 255, not the --help
        // text on standard output: mcgrab(1), OPTIONS and EXIT STATUS.
        std::fputs(kUsage, stderr);
        return EXIT_STATUS_USAGE;
    }
    if (check_groups(&settings, err, sizeof err) != 0 ||
        check_interface(&settings, err, sizeof err) != 0 ||
        check_recording(&settings, err, sizeof err) != 0) {
        std::fputs(err, stderr);
        std::fputs(kUsage, stderr);
        return EXIT_STATUS_BAD_COMMAND;
    }

    // The banner, in the form of mcgrab(1), RUN MODES: the mode as its
    // number, the group list between "[ " and " ]" with a space after each.
    std::fprintf(stderr, "mode:%d port:%d mcg:%d [ ", settings.mode, settings.port,
                 settings.group_count);
    for (int i = 0; i < settings.group_count; i++) {
        std::fprintf(stderr, "%s ", settings.groups[i].text);
    }
    std::fputs("]", stderr);
    if (settings.source_count > 0) {
        // The sources, on the same line in the form of the group list.
        std::fprintf(stderr, " sources:%d [ ", settings.source_count);
        for (int i = 0; i < settings.source_count; i++) {
            std::fprintf(stderr, "%s ", settings.sources[i].text);
        }
        std::fputs("]", stderr);
    }
    std::fputs("\n", stderr);

    switch (settings.mode) {
    case MODE_SEND_STDIN:
        return send_stdin(&settings);
    case MODE_SEND_RANDOM:
        return send_random(&settings);
    default:
        return run_recorder(&settings);
    }
}
