// The options of mcgrab: one table that yields the getopt option string,
// the long options, --help and the refusal messages.  The manual page and
// the README's option table are checked against it by a test.
#ifndef MCGRAB_OPTION_TABLE_H
#define MCGRAB_OPTION_TABLE_H

#include <cstddef>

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

// The fields are in the order a row of the table reads; the padding of a
// table of a few dozen rows does not matter.
struct option_info {        // NOLINT(clang-analyzer-optin.performance.Padding)
    int key;                // the letter, or OPTION_* for a long-only option
    const char *long_name;  // without the leading "--"
    option_arg arg;
    const char *arg_name;  // shown in --help, null for a flag
    const char *help;      // for --help, which wraps it
    option_modes modes;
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
