/*
 * Turns command-line options into checked changes of the settings. One constant table drives it:
 * the getopt string is built from its rows, a key finds its row again, and the row's take function
 * reads the argument and writes through option_parse into the settings. Take functions return
 * nothing; a bad value goes to option_refuse, which leaves the outcome in the failed flag and the
 * message buffer. The group option also reads and moves getopt's globals optarg and optind, so it
 * depends on where the scan stands when it is called.
 */
#include "option_table.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"
#include "numbers.h"
#include "settings.h"

// The failed flag guards the buffer: a later refusal returns before err is touched, so callers may
// carry on after one without losing the first message. A message longer than err_size is cut and
// still terminated.
void option_refuse(option_parse *p, const char *format, ...)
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

namespace {

constexpr size_t kQuoteMax = QUOTE_MAX;  // bytes of a word quoted in a refusal

// Takes one word into the next entry of the group list.
void add_group(option_parse *p, const char *word)
{
    mcgrab_settings *s = p->s;
    // Checked before the entry is indexed, since group_count is also the index of the next free
    // entry.
    if (s->group_count >= MCG_LIST_MAX) {
        option_refuse(p, "mcgrab: too many multicast groups after -g (at most %d)\n", MCG_LIST_MAX);
        return;
    }
    size_t len = std::strlen(word);
    // The terminator needs a byte too, so the longest text that fits has MCG_TEXT_SIZE - 1 bytes;
    // the copy below takes len + 1.
    if (len >= static_cast<size_t>(MCG_TEXT_SIZE)) {
        option_refuse(p, "mcgrab: multicast group text too long (%zu bytes, at most %d)\n", len,
                      MCG_TEXT_SIZE - 1);
        return;
    }
    group_entry &g = s->groups[s->group_count];
    std::memcpy(g.text, word, len + 1);
    // A word that is no plain address is not refused here: the entry keeps its text and the form
    // found, and still counts as a group.
    g.form = address_from_text(word, &g.addr);
    address_canonical(g.addr, g.canonical);
    s->group_count++;
}

// An option's plain number from min to max into *value (untouched when
// refused); else the refusal "mcgrab: invalid WHAT: 'TEXT' (UNIT, MIN to
// MAX)", without "UNIT, " when unit is null.
bool take_plain_number(option_parse *p, const char *text, const char *what, const char *unit,
                       int64_t min, int64_t max, int64_t *value)
{
    if (parse_decimal(text, min, max, value) == 0) {
        return true;
    }
    // Gives "seconds, 0 to 2147483" with a unit and "1 to 65535" without one.
    const std::string range = (unit != nullptr ? std::string(unit) + ", " : std::string()) +
                              std::to_string(min) + " to " + std::to_string(max);
    option_refuse(p, "mcgrab: invalid %s: '%s' (%s)\n", what, quoted(text, kQuoteMax).c_str(),
                  range.c_str());
    return false;
}

// The same for a 32-bit setting.
void take_int32(option_parse *p, const char *text, const char *what, const char *unit, int32_t min,
                int32_t max, int32_t mcgrab_settings::*setting)
{
    // Parsed in 64 bits and stored only on success. Both bounds are 32-bit, so the cast cannot
    // change an accepted value.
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
    // Tried from the largest unit down: 104857600 is no multiple of 1G but is one of 1M, so it
    // reads 100M, while 1536 fits none and stays in digits. Zero divides by every unit and is kept
    // out, or it would read 0G.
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
bool take_size(option_parse *p, const char *text, const char *what, uint64_t min, uint64_t max,
               uint64_t *value)
{
    if (parse_size(text, min, max, value) == 0) {
        return true;
    }
    option_refuse(p, "mcgrab: invalid %s: '%s' (bytes, or with K, M or G, %s to %s)\n", what,
                  quoted(text, kQuoteMax).c_str(), size_text(min).c_str(), size_text(max).c_str());
    return false;
}

// -R RATE: "pcr", or decimal digits with an optional suffix k, M or G
// (powers of 1000), from 1 bit/s to MAX_SEND_RATE.
void take_rate(option_parse *p, const char *text)
{
    mcgrab_settings *s = p->s;
    if (std::strcmp(text, "pcr") == 0) {
        s->pcr_paced = true;
        s->rate = 0;
        return;
    }
    // A copy, because the suffix is cut off it while a refusal still quotes the whole word from
    // text.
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
        // A unit other than 1 means the last character was a suffix. A lone "k" leaves an empty
        // string, which parse_decimal refuses.
        if (unit != 1) {
            digits.pop_back();
        }
    }
    int64_t value = 0;
    // The bound is divided by the unit, so the product below cannot pass MAX_SEND_RATE or
    // overflow: were the bound 100G, 100G would be parsed as 100 against 100, and 101G refused
    // before it is multiplied.
    if (parse_decimal(digits.c_str(), 1, static_cast<int64_t>(MAX_SEND_RATE) / unit, &value) != 0) {
        option_refuse(p,
                      "mcgrab: invalid rate for -R: '%s' (bits per second from 1 to 100G, digits "
                      "with an optional k, M or G; or pcr)\n",
                      quoted(text, kQuoteMax).c_str());
        return;
    }
    // Both fields are written here and in the pcr branch, so when -R is repeated the last one wins
    // whole, with no mix of a fixed rate and the stream's pace.
    s->rate = static_cast<uint64_t>(value * unit);
    s->pcr_paced = false;
}

// -s SOURCE: one more IPv4 or IPv6 unicast source, none twice, at most
// SOURCE_LIST_MAX.
void take_source(option_parse *p, const char *text)
{
    mcgrab_settings *s = p->s;
    net_address addr;
    const address_text form = address_from_text(text, &addr);
    // Tested ahead of the general check so that an address with a zone gets the message that
    // points to -i.
    if (form == address_text::zoned) {
        option_refuse(
            p,
            "mcgrab: a source address for -s takes no zone: '%s'; name the interface with "
            "-i\n",
            quoted(text, kQuoteMax).c_str());
        return;
    }
    if (form != address_text::address || !address_is_unicast_source(addr)) {
        option_refuse(p, "mcgrab: not an IPv6 or IPv4 unicast source address for -s: '%s'\n",
                      quoted(text, kQuoteMax).c_str());
        return;
    }
    // Fullness is checked before duplicates, so with a full list even a repeated source is
    // reported as one too many.
    if (s->source_count >= SOURCE_LIST_MAX) {
        option_refuse(p, "mcgrab: too many sources for -s (at most %d)\n", SOURCE_LIST_MAX);
        return;
    }
    for (int i = 0; i < s->source_count; i++) {
        // The parsed addresses are compared, not the words, so a second spelling of the same host
        // is caught as well.
        if (address_same_host(s->sources[i].addr, &addr.sa)) {
            option_refuse(p, "mcgrab: source given twice: '%s'\n", quoted(text, kQuoteMax).c_str());
            return;
        }
    }
    // Reached only after every check, so a refused source leaves the list and its count as they
    // were.
    s->sources[s->source_count++] = {text, addr};
}

bool begins_with_dash(const char *word)
{
    // A lone "-" counts as well and ends a group list; an empty word does not, as its first byte
    // is the terminator.
    return word[0] == '-';
}

// -g: getopt_long has just returned 'g' with its argument in optarg; the
// words after it up to the next option are groups too.
void take_group_list(option_parse *p, const char *)
{
    mcgrab_settings *s = p->s;
    const int argc = p->argc;
    char **argv = p->argv;
    // For a separate argument getopt_long leaves optarg at the start of the word just before
    // optind. For -gTEXT or --group=TEXT it points inside that word, so comparing the pointers
    // tells the two apart.
    bool attached = optarg != argv[optind - 1];
    // Each -g starts the list afresh: after "-g A -g B" only B is left.
    s->group_count = 0;
    if (attached) {
        // -gTEXT or --group=TEXT: TEXT is entry 0; the scan goes on with the
        // next word.
        add_group(p, optarg);
    } else {
        optind--;  // back onto the word that holds the argument
        // getopt_long takes the next word as the argument whatever it looks like. In "-g -p 5000"
        // that is "-p"; with optind moved back onto it, the scan reads it as an option and the
        // group list stays empty.
        if (begins_with_dash(argv[optind])) {
            return;  // read that word again, as an option
        }
    }
    // optind moves past each word taken, so getopt_long resumes at the option that ended the list.
    // The argc test comes first because the groups may be the last words. Words after a refused
    // one are still consumed, and the first refusal stands.
    while (optind < argc && !begins_with_dash(argv[optind])) {
        add_group(p, argv[optind]);
        optind++;
    }
}

// The setting is a template argument rather than a parameter, so each flag gets its own function
// with the plain option_take signature a table row can hold.
template <bool mcgrab_settings::*Flag>
void set_flag(option_parse *p, const char *)
{
    p->s->*Flag = true;
}

// The mode is simply overwritten, so of several mode options the last one given decides.
template <mcgrab_mode Mode>
void set_mode(option_parse *p, const char *)
{
    p->s->mode = Mode;
}

// Only the pointer is stored, so the argument's text must outlive the settings and must not be
// changed.
template <const char *mcgrab_settings::*Text>
void keep_text(option_parse *p, const char *arg)
{
    p->s->*Text = arg;
}

// What each option sets, and how it reads its argument, is in its row: a
// flag, the run mode, a text kept where it is (in argv), or a value read
// and checked by its take function.
constexpr option_info kOptions[] = {
    {'r', "record", option_arg::none, nullptr, "receive and record (the default mode)", for_all,
     set_mode<MODE_RECEIVE>},

    {'t', "send", option_arg::none, nullptr,
     "send standard input in 1316-byte datagrams, the last one as long as what is left; "
     "with -H in numbered 1424-byte frames",
     for_all, set_mode<MODE_SEND_STDIN>},

    {'x', "send-random", option_arg::none, nullptr,
     "send pseudo-random test datagrams without end; with -H in numbered 1424-byte frames", for_all,
     set_mode<MODE_SEND_RANDOM>},

    {'g', "group", option_arg::list, "GROUP...",
     "IPv6 or IPv4 multicast groups, at most 10 (default ff18:5100::)", for_all, take_group_list},

    {'p', "port", option_arg::one, "PORT", "UDP port, 1 to 65535 (default 23000)", for_all,
     [](option_parse *p, const char *arg) {
         // The lambda captures nothing, which lets it convert to the function pointer in the row;
         // what it needs comes in through p. The same holds for the other lambdas of the table.
         take_int32(p, arg, "port for -p", nullptr, 1, 65535, &mcgrab_settings::port);
     }},

    {'i', "interface", option_arg::one, "NAME",
     "network interface to join on or send from (default: the system's choice)", for_all,
     keep_text<&mcgrab_settings::ifname>},

    {'s', "source", option_arg::one, "SOURCE",
     "record only what this unicast source sends (source-specific joins); at most 10", for_recorder,
     take_source},

    {'w', "idle", option_arg::one, "SECONDS",
     "end a recording period after SECONDS without a datagram, 0 to 2147483 (default 0: never)",
     for_recorder,
     [](option_parse *p, const char *arg) {
         // The lower bound is 0 here, not 1 as for -D, because 0 is a valid choice that turns the
         // time-out off.
         take_int32(p, arg, "idle time-out for -w", "seconds", 0, MAX_IDLE_TIMEOUT,
                    &mcgrab_settings::idle_timeout);
     }},

    {'D', "duration", option_arg::one, "SECONDS",
     "end the recording SECONDS after the start, 1 to 2147483", for_recorder,
     [](option_parse *p, const char *arg) {
         take_int32(p, arg, "duration for -D", "seconds", 1, MAX_DURATION,
                    &mcgrab_settings::duration);
     }},

    {'f', "files", option_arg::none, nullptr,
     "record into files named after the local time instead of standard output", for_recorder,
     set_flag<&mcgrab_settings::write_files>},

    {'l', "loop", option_arg::none, nullptr, "after an idle end, wait for the next period",
     for_recorder, set_flag<&mcgrab_settings::loop_mode>},

    {'H', "header", option_arg::none, nullptr,
     "datagrams are 1424-byte frames with a 16-byte sequence header", for_all,
     set_flag<&mcgrab_settings::header_mode>},

    {'u', "strip-rtp", option_arg::none, nullptr,
     "record RTP datagrams without their RTP header and padding (not with -H)", for_recorder,
     set_flag<&mcgrab_settings::strip_rtp>},

    {'b', "receive-buffer", option_arg::one, "SIZE",
     "kernel receive buffer of the recorder, bytes or with K, M or G, 0 to 2147483647 "
     "(default 8M; 0 keeps the system's)",
     for_recorder,
     [](option_parse *p, const char *arg) {
         // At most INT32_MAX; 0 keeps the socket's own buffer.
         uint64_t value = 0;
         // take_size writes 64 bits and rcvbuf is narrower, so the size passes through a local.
         // The upper bound keeps the cast exact, and a refused size leaves rcvbuf alone: 8M is
         // stored as 8388608, 2G is refused.
         if (take_size(p, arg, "receive buffer size for -b", 0, INT32_MAX, &value)) {
             p->s->rcvbuf = static_cast<int32_t>(value);
         }
     }},

    {'Q', "queue", option_arg::one, "SIZE",
     "datagrams held for a slow output, bytes or with K, M or G, 1M to 16G (default 64M)",
     for_recorder,
     [](option_parse *p, const char *arg) {
         (void)take_size(p, arg, "queue size for -Q", MIN_QUEUE_SIZE, MAX_QUEUE_SIZE,
                         &p->s->queue_size);
     }},

    {'G', "rotate-seconds", option_arg::one, "SECONDS",
     "with -f, end each file SECONDS after its first datagram, 1 to 2147483", for_recorder,
     [](option_parse *p, const char *arg) {
         // The upper bound is the constant that also limits -w, so changing it there changes this
         // option too.
         take_int32(p, arg, "file time for -G", "seconds", 1, MAX_IDLE_TIMEOUT,
                    &mcgrab_settings::rotate_seconds);
     }},

    {OPTION_ALIGN, "align", option_arg::none, nullptr,
     "with -G, end files at local midnight and every SECONDS after it (at most 86400)",
     for_recorder, set_flag<&mcgrab_settings::align>},

    {'C', "rotate-size", option_arg::one, "SIZE",
     "with -f, end a file before it passes SIZE, bytes or with K, M or G", for_recorder,
     [](option_parse *p, const char *arg) {
         (void)take_size(p, arg, "file size for -C", 1, MAX_ROTATE_SIZE, &p->s->rotate_size);
     }},

    {'W', "max-files", option_arg::one, "N",
     "with -f, keep at most N finished files of this run, removing the oldest, 1 to 1000000",
     for_recorder,
     [](option_parse *p, const char *arg) {
         take_int32(p, arg, "file count for -W", "files", 1, MAX_FILES_KEPT,
                    &mcgrab_settings::max_files);
     }},

    {OPTION_MIN_FREE, "min-free", option_arg::one, "SIZE",
     "with -f, keep SIZE free on the files' file system: the oldest files of this run go first",
     for_recorder,
     [](option_parse *p, const char *arg) {
         (void)take_size(p, arg, "free space for --min-free", 1, MAX_ROTATE_SIZE, &p->s->min_free);
     }},

    {'d', "directory", option_arg::one, "DIR",
     "with -f, write the files into DIR (default: the current directory)", for_recorder,
     keep_text<&mcgrab_settings::dir>},

    {'j', "summary", option_arg::one, "FILE",
     "append one JSON line per finished file (without -f: per period) to FILE", for_recorder,
     keep_text<&mcgrab_settings::summary_path>},

    {'e', "exec", option_arg::one, "CMD",
     "with -f, run CMD (no shell) with the path of each finished file, without waiting",
     for_recorder, keep_text<&mcgrab_settings::hook>},

    {'q', "quiet", option_arg::none, nullptr, "no status line on a terminal", for_all,
     set_flag<&mcgrab_settings::quiet>},

    {'R', "rate", option_arg::one, "RATE",
     "senders: RATE bits/s of UDP payload (suffix k, M, G), or pcr: the stream's own pace",
     for_senders, take_rate},

    {'T', "hop-limit", option_arg::one, "HOPS",
     "senders: hop limit of the datagrams, 1 to 255 (default 16 on a multicast group)", for_senders,
     [](option_parse *p, const char *arg) {
         take_int32(p, arg, "hop limit for -T", nullptr, 1, 255, &mcgrab_settings::hop_limit);
     }},

    {OPTION_NO_OFFLOAD, "no-offload", option_arg::none, nullptr,
     "no UDP offload: the senders send each datagram alone, the recorder takes each alone", for_all,
     set_flag<&mcgrab_settings::no_offload>},

    {'c', "count", option_arg::one, "COUNT",
     "end after COUNT datagrams (sent, or recorded with -r)", for_all,
     [](option_parse *p, const char *arg) {
         (void)take_plain_number(p, arg, "count for -c", "datagrams", 1, INT64_MAX, &p->s->count);
     }},

    {'h', "usage", option_arg::none, nullptr, "print the usage line on standard error", for_all,
     set_flag<&mcgrab_settings::show_usage>},

    {OPTION_HELP, "help", option_arg::none, nullptr, "print this help and exit", for_all,
     set_flag<&mcgrab_settings::show_help>},

    {OPTION_VERSION, "version", option_arg::none, nullptr, "print the version and exit", for_all,
     set_flag<&mcgrab_settings::show_version>},
};

std::string build_option_string()
{
    std::string s = "+:";
    for (const option_info &o : kOptions) {
        // Keys from 0x100 up have no letter and do not fit a char. OPTION_HELP, 0x100, would
        // typically be cut to a zero byte, and the string would end there for getopt.
        if (o.key >= 0x100) {
            continue;
        }
        s += static_cast<char>(o.key);
        // A list gets the same single colon as one argument: getopt hands over the first word, and
        // take_group_list collects the rest.
        if (o.arg != option_arg::none) {
            s += ':';
        }
    }
    return s;
}

}  // namespace

// The rows are constant and live as long as the program, so the caller may keep the pointer and
// must not free it.
const option_info *option_table(size_t *count)
{
    *count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

// The codes '?' and ':' that getopt_long returns for a bad option or a missing argument have no
// row and give null, so the result must be tested before use.
const option_info *option_row(int key)
{
    for (const option_info &o : kOptions) {
        if (o.key == key) {
            return &o;
        }
    }
    return nullptr;
}

bool option_in_mode(const option_info &o, int mode)
{
    // Any mode other than MODE_RECEIVE counts as a sender, so a new mode lands there unless this
    // line changes. A row for both has bits 1 and 2 and passes either test; a recorder row in a
    // send mode gives 1 & 2, which is 0.
    const unsigned wanted = mode == MODE_RECEIVE ? for_recorder : for_senders;
    return (o.modes & wanted) != 0;
}

const char *option_string()
{
    // Built on the first call and kept, so the pointer returned stays valid for later calls.
    static const std::string s = build_option_string();
    return s.c_str();
}
