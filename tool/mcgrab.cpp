// Command line of mcgrab: the parse (each option set by its row of the
// option table), the checks of the settings, usage and help texts, banner
// and the dispatch to the run modes.
#include "mcgrab.h"

#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "escape.h"
#include "option_table.h"
#include "summary.h"

namespace {

constexpr const char *kUsage =
    "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> "
    "-w <seconds timeout> -H\n";

constexpr size_t kQuoteMax = QUOTE_MAX;    // bytes of a word quoted in a refusal
constexpr int kMaxAlignedSeconds = 86400;  // --align: -G cuts a day at most once

struct parse_state {
    option_parse o;          // what the options of the table write into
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
    const mcgrab_settings *s = p->o.s;
    for (int key : p->given) {
        const option_info *o = option_row(key);
        if (o == nullptr || option_in_mode(*o, s->mode)) {
            continue;
        }
        if (s->mode == MODE_RECEIVE) {
            option_refuse(
                &p->o, "mcgrab: %s is an option of the send modes -t and -x, not of the recorder\n",
                option_names(*o).c_str());
        } else {
            option_refuse(
                &p->o, "mcgrab: %s is an option of the recorder, not of the send modes -t and -x\n",
                option_names(*o).c_str());
        }
        return;
    }
    if (s->mode == MODE_SEND_RANDOM && s->pcr_paced) {
        option_refuse(&p->o,
                      "mcgrab: -R pcr paces a transport stream on standard input: it needs -t, "
                      "not -x\n");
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
        option_refuse(&p->o, "mcgrab: option --%s takes no argument\n", o->long_name);
    } else if (optopt > 0 && optopt < 0x100) {
        char letter[2] = {static_cast<char>(optopt), '\0'};
        option_refuse(&p->o, "mcgrab: unknown option '-%s'\n", quoted(letter, kQuoteMax).c_str());
    } else {
        option_refuse(&p->o, "mcgrab: unknown option '%s'\n", quoted(word, kQuoteMax).c_str());
    }
}

void refuse_missing_argument(parse_state *p)
{
    const option_info *o = option_row(optopt);
    if (o == nullptr) {
        option_refuse(&p->o, "mcgrab: missing argument for an option\n");
    } else if (o->key < 0x100) {
        option_refuse(&p->o, "mcgrab: missing argument for -%c (--%s)\n", static_cast<char>(o->key),
                      o->long_name);
    } else {
        option_refuse(&p->o, "mcgrab: missing argument for --%s\n", o->long_name);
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
               "Records UDP datagrams sent to IPv6 or IPv4 multicast groups into standard\n"
               "output or files, or sends test streams to a group.\n"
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
    address_canonical(s->groups[0].addr, s->groups[0].canonical);
    s->group_count = 1;
    s->received_group_count = 1;
    s->rcvbuf = DEFAULT_RCVBUF;
    s->queue_size = DEFAULT_QUEUE_SIZE;
}

int parse_options(int argc, char **argv, mcgrab_settings *s, char *err, size_t err_size)
{
    parse_state p{{s, err, err_size, false, argc, argv}, {}};
    if (err_size > 0) {
        err[0] = '\0';
    }
    optind = 0;  // full re-initialisation of GNU getopt
    opterr = 0;  // every refusal is reported here, in one line
    int c;
    while (!p.o.failed &&
           (c = getopt_long(argc, argv, option_string(), long_options(), nullptr)) != -1) {
        if (c != ':' && option_row(c) != nullptr) {
            note_given(&p, c);
        }
        const option_info *o = c != ':' ? option_row(c) : nullptr;
        if (o != nullptr) {
            o->take(&p.o, optarg);
        } else if (c == ':') {
            refuse_missing_argument(&p);
        } else {
            refuse_option(&p, argc, argv);
        }
    }
    s->received_group_count = s->group_count > 0 ? s->group_count : 1;
    if (!p.o.failed && optind < argc) {
        option_refuse(&p.o, "mcgrab: unexpected argument '%s'\n",
                      quoted(argv[optind], kQuoteMax).c_str());
    }
    if (!p.o.failed) {
        check_modes(&p);
    }
    return p.o.failed ? -1 : 0;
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
            std::snprintf(err, err_size, "mcgrab: not an IPv6 or IPv4 group address: '%s'\n",
                          text.c_str());
            return -1;
        }
        // An IPv4 address is taken only as a multicast group, in every
        // place of the list and every mode.
        if (g.addr.sa.sa_family == AF_INET && !address_is_multicast(g.addr)) {
            std::snprintf(err, err_size,
                          "mcgrab: not an IPv4 multicast group (224.0.0.0/4): '%s'\n",
                          text.c_str());
            return -1;
        }
        // Entry 0 may name an IPv6 unicast address (a plain unicast
        // receiver); every further group is joined, so it must be a
        // multicast group, and when recording from sources so must entry 0.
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
    if (s->mode != MODE_RECEIVE) {
        return 0;
    }
    // With sources, each group is joined for the sources of its own family:
    // every source needs a group of its family and every group a source.
    auto has_family = [](const net_address &a, const auto &list, int n) {
        for (int k = 0; k < n; k++) {
            if (list[k].addr.sa.sa_family == a.sa.sa_family) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < s->source_count; i++) {
        const source_entry &src = s->sources[i];
        if (!has_family(src.addr, s->groups, s->received_group_count)) {
            const char *family = address_family_name(src.addr);
            std::snprintf(err, err_size, "mcgrab: no %s group for the %s source of -s: '%s'\n",
                          family, family, quoted(src.text, kQuoteMax).c_str());
            return -1;
        }
    }
    for (int i = 0; s->source_count > 0 && i < s->received_group_count; i++) {
        const group_entry &g = s->groups[i];
        if (!has_family(g.addr, s->sources, s->source_count)) {
            const char *family = address_family_name(g.addr);
            std::snprintf(err, err_size, "mcgrab: no %s source of -s for the %s group: '%s'\n",
                          family, family, quoted(g.text, MCG_TEXT_SIZE).c_str());
            return -1;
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
        {s->max_files != 0, "-W (--max-files)"},
        {s->min_free != 0, "--min-free"},
    };
    for (const auto &o : file_options) {
        if (o.given && !s->write_files) {
            std::snprintf(err, err_size, "mcgrab: %s needs -f (--files)\n", o.option);
            return -1;
        }
    }
    if (s->strip_rtp && s->header_mode) {
        std::snprintf(err, err_size,
                      "mcgrab: -u (--strip-rtp) cannot be used with -H (--header)\n");
        return -1;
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

    if (settings.mode != MODE_RECEIVE) {
        // SIGUSR1 asks a recorder for a status line; a sender has none, and
        // the signal must not end it.
        std::signal(SIGUSR1, SIG_IGN);
    }

    // The banner, in the form of mcgrab(1), RUN MODES: the mode as its
    // number, the group list between "[ " and " ]" with a space after each
    // group in its canonical text.
    std::fprintf(stderr, "mode:%d port:%d mcg:%d [ ", settings.mode, settings.port,
                 settings.group_count);
    for (int i = 0; i < settings.group_count; i++) {
        std::fprintf(stderr, "%s ", settings.groups[i].canonical);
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
