// The options of mcgrab: one table that yields the getopt option string,
// the long options, --help and the refusal messages, and says what each
// option sets: a new option is a row of the table (and its documentation).
// The manual page and the README's option table are checked against it by
// a test.
#ifndef MCGRAB_OPTION_TABLE_H
#define MCGRAB_OPTION_TABLE_H

#include <cstddef>

struct mcgrab_settings;

enum class option_arg {
    none,  // a flag
    one,   // one argument word (or attached: -pVALUE, --port=VALUE)
    list,  // the words up to the next word beginning with '-' (-g)
};

// The run modes an option belongs to: given in a mode it does not belong
// to, it refuses the command line.
enum option_modes : unsigned {
    for_recorder = 1,  // -r
    for_senders = 2,   // -t and -x
    for_all = for_recorder | for_senders,
};

// Values of the options that have no letter.
constexpr int OPTION_HELP = 0x100;
constexpr int OPTION_VERSION = 0x101;
constexpr int OPTION_ALIGN = 0x102;
constexpr int OPTION_MIN_FREE = 0x103;
constexpr int OPTION_NO_OFFLOAD = 0x120;

// One parse of the command line, which the options write into.
struct option_parse {
    mcgrab_settings *s;
    char *err;  // the first refusal, a one-line message
    size_t err_size;
    bool failed;  // a refusal is in err
    int argc;     // the words, for -g, which takes those after its own
    char **argv;
};

// Records a refusal of the command line; only the first one is kept.
[[gnu::format(printf, 2, 3)]] void option_refuse(option_parse *p, const char *format, ...);

// Sets what an option sets from its argument (null for a flag), after the
// checks of its value; a value out of its range is refused with
// option_refuse and leaves the settings as they were.  Texts are kept
// where they are, in argv.
using option_take = void (*)(option_parse *p, const char *arg);

// The fields are in the order a row of the table reads; the padding of a
// table of a few dozen rows does not matter.
struct option_info {        // NOLINT(clang-analyzer-optin.performance.Padding)
    int key;                // the letter, or OPTION_* for a long-only option
    const char *long_name;  // without the leading "--"
    option_arg arg;
    const char *arg_name;  // shown in --help and the documents, null for a flag
    const char *help;      // for --help, which wraps it
    option_modes modes;
    option_take take;  // what the option sets
};

// The table, in the order --help lists it.
const option_info *option_table(size_t *count);

// The row of key, or null.
const option_info *option_row(int key);

// True when option o belongs to run mode (MODE_RECEIVE, MODE_SEND_STDIN or
// MODE_SEND_RANDOM of settings.h).
bool option_in_mode(const option_info &o, int mode);

// The getopt_long option string built from the table ("+:hrt..."): scanning
// stops at the first word that is not an option, and a missing argument is
// returned as ':'.
const char *option_string();

#endif
