// Files of a recording in file mode: the temporary file of the file in
// progress, and the names finished files keep.
//
// The temporary file "rawfile.temp" is created exclusively (never through a
// link, never emptying a file that is there) and held with an exclusive
// flock(2) for as long as it is written: a rawfile.temp whose lock can be
// had was left by an earlier run, one whose lock cannot be had belongs to a
// recorder that is still running.  A short exclusive lock on the directory
// makes creating and locking one step for every recorder in that directory.
//
// A finished file is renamed to the local time of its first datagram,
// "YYYYMMDD-hhmmss.raw", or, with a file number (continuous recording,
// -G and -C), "YYYYMMDD-hhmmss-NNNNNN.raw".  When that name is taken, the
// first free "-N" suffix goes before ".raw": an existing file is never
// replaced.  The search for a free name starts after the suffix the last
// file of the same second got, so that naming a file costs the same however
// many files that second has.
#ifndef MCGRAB_RECORDING_FILES_H
#define MCGRAB_RECORDING_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The name of the file in progress; it and the form of the log file names
// are fixed by mcgrab(1), FILES.
constexpr const char *TEMP_FILE_NAME = "rawfile.temp";

// Room for a log file name: "YYYYMMDD-hhmmss-<number>-<suffix>.raw" with
// a 20-digit number and a 10-digit suffix, and its terminator.
constexpr size_t LOG_NAME_SIZE = 80;

// Formats the log file name of a file whose first datagram came at t
// (local time): "YYYYMMDD-hhmmss", then with number > 0 "-<number>"
// zero-padded to six digits at least, with suffix > 0 "-<suffix>", and
// ".raw".  Returns 0, or -1 if it does not fit.
int make_log_name(time_t t, uint64_t number, int suffix, char *buf, size_t size);

// Where the search for a free name goes on: the time and number of the
// last name found, and the suffix after the one it got.
struct log_name_search {
    bool found;
    time_t t;
    uint64_t number;
    int next_suffix;
};

// Renames from (in dirfd) to the first free log name for time t and
// number, never replacing a file.  With search (may be null) the search
// for the same time and number starts after the suffix found last, and
// search is updated.  Returns 0 with the name in name, or -1 with errno
// (EEXIST when every suffix tried is taken).
int keep_as_log_file(int dirfd, const char *from, time_t t, uint64_t number,
                     log_name_search *search, char *name, size_t size);

enum temp_file_status {
    TEMP_FILE_OK,
    TEMP_FILE_CANNOT_CREATE,  // errno in error
    TEMP_FILE_IN_USE,         // another running recorder holds it
    TEMP_FILE_NOT_REGULAR,    // a link, FIFO, directory ... is there; type in file_type
    TEMP_FILE_NOT_KEPT,       // a leftover could not be renamed; errno in error
};

struct temp_file_result {
    temp_file_status status;
    int error;         // errno for TEMP_FILE_CANNOT_CREATE and TEMP_FILE_NOT_KEPT
    mode_t file_type;  // S_IFMT bits of what is there, for TEMP_FILE_NOT_REGULAR
    bool kept;         // a leftover was kept under kept_name
    char kept_name[LOG_NAME_SIZE];
    off_t kept_size;
};

// Creates and locks "rawfile.temp" in dirfd for a new file.  A leftover of
// an earlier run is first kept under a log name from its modification time.
// Nothing that is not a regular file is ever opened.  Returns the file's
// descriptor (write only, close-on-exec), or -1 with the cause in *result.
int temp_file_create(int dirfd, temp_file_result *result);

// Prints the lines that *result asks for to out: "mcgrab: kept ..." for a
// kept leftover, and the refusal for IN_USE, NOT_REGULAR and NOT_KEPT.
// dir is the directory as the user named it, or null for the current one.
void temp_file_report(const temp_file_result *result, const char *dir, FILE *out);

// Renames the temporary file held open as fd to its log name for time t
// and number (see keep_as_log_file).  It is renamed only while the name
// still leads to fd's file.  Returns 0 with the name in name, or -1 with
// errno.  fd stays open (and locked).
int temp_file_keep(int dirfd, int fd, time_t t, uint64_t number, log_name_search *search,
                   char *name, size_t size);

// Removes the temporary file held open as fd (a file that got no datagram),
// when the name still leads to it.  fd stays open.
void temp_file_discard(int dirfd, int fd);

// The path of name in dir as the user named it: "dir/name", or name alone
// when dir is null.  Returns 0, or -1 when it does not fit.
int recording_path(const char *dir, const char *name, char *buf, size_t size);

// Opens dir for the recordings, or the current directory when dir is null.
// A named dir must be a directory this process may write into.  Returns a
// descriptor (close-on-exec), or -1 with errno.
int recording_dir_open(const char *dir);

#endif
