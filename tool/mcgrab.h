// The mcgrab tool: its command line, and the one header that brings in the
// rest of the tool's interface (settings, exit statuses, signal flags, run
// modes).
//
// Error conventions, one per layer:
//   - the command line (parse_options, check_*): 0, or -1 with a one-line
//     message in the caller's buffer, for the caller to print;
//   - the functions below it that take a text, a name or a descriptor
//     (numbers.h, make_log_name, recording_files.h, summary.h): 0 or a
//     descriptor, or -1, with errno set wherever a system call failed;
//     temp_file_create, which fails in more ways than errno tells, puts
//     the cause in its result as a temp_file_status;
//   - predicates and the steps of a run (the recorder, its output, the
//     queue): bool, true when it went on; what failed has been reported;
//   - the run modes (run_modes.h) and mcgrab_main: an exit status
//     (exit_status.h), after the messages of mcgrab(1), DIAGNOSTICS;
//   - failures the tool cannot go on from: the fatal report of mcgrab(1),
//     DIAGNOSTICS, then abort(3).
#ifndef MCGRAB_MCGRAB_H
#define MCGRAB_MCGRAB_H

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "escape.h"
#include "exit_status.h"
#include "recording_files.h"
#include "run_modes.h"
#include "settings.h"
#include "signal_flags.h"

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

// Checks that entry 0 and every group in use are IPv6 addresses without a
// zone, that every further group (and entry 0 when recording with -s) is a
// multicast group, and that no group is given twice.
// Returns 0, or -1 with a one-line message in err.
int check_groups(const mcgrab_settings *s, char *err, size_t err_size);

// Checks that -i, when given, names a network interface of this host.
// Returns 0, or -1 with a one-line message in err.
int check_interface(const mcgrab_settings *s, char *err, size_t err_size);

// Checks the options of file mode: -G, -C, -d and -e need -f; the -e
// command must be a regular file with an execute bit (looked up in PATH
// without a slash); with -j the -d directory must be UTF-8; the -d
// directory must exist and be writable; the -j file must open for
// appending without blocking (not a FIFO with no reader).  Only the last
// check may create a file.  Returns 0, or -1 with a one-line message in
// err.
int check_recording(const mcgrab_settings *s, char *err, size_t err_size);

// The whole tool: parse, usage or banner, dispatch.  Returns the exit status.
int mcgrab_main(int argc, char **argv);

#endif
