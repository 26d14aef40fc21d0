// Fuzzes the command-line parser with arbitrary argument vectors.
//
// Input: the words of argv after argv[0], separated by NUL bytes.  Each word
// lives in an allocation of its own and the settings on the heap, so that
// AddressSanitizer sees any read or write past them.  Checked on every input:
// the parser ends (libFuzzer's -timeout), the group table holds at most
// MCG_LIST_MAX terminated texts that all come from the command line (or the
// default), each read as the address it is (or as none), the entries in use
// counted as received, every source an address read from its text in an
// argument, the interface name points into an argument, the settings are
// plausible (sizes in their ranges; in a send mode the recorder's settings
// untouched, in receive mode the senders'), and a second parse of the same words gives the same
// settings (no state left behind in getopt between runs).
#include <arpa/inet.h>
#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcgrab.h"

namespace {

constexpr size_t kMaxWords = 64;

struct outcome {
    int rc = 0;
    std::string err;
    int32_t mode = 0;
    int32_t port = 0;
    int32_t idle_timeout = 0;
    int32_t group_count = 0;
    std::vector<std::string> groups;  // entries 0 .. max(count, 1) - 1
    bool has_ifname = false;
    std::string ifname;
    bool flags[4] = {};
    int check_rc = 0;
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_options: %s\n", what);
    std::abort();
}

// True when text is a terminated suffix of one of the words (or is one).
bool is_suffix_of_a_word(const char *text, const std::vector<std::unique_ptr<char[]>> &words)
{
    size_t n = std::strlen(text);
    for (const auto &w : words) {
        size_t wn = std::strlen(w.get());
        if (wn >= n && std::memcmp(w.get() + wn - n, text, n) == 0) {
            return true;
        }
    }
    return false;
}

// True when p points into one of the words (terminator included).
bool points_into_a_word(const char *p, const std::vector<std::unique_ptr<char[]>> &words)
{
    for (const auto &w : words) {
        const char *b = w.get();
        if (p >= b && p <= b + std::strlen(b)) {
            return true;
        }
    }
    return false;
}

// True when a is what text reads as: with form address, the IPv6 address
// of the text, port and scope 0; otherwise no address, and no IPv6
// address in the text.
bool read_as_its_text(address_text form, const net_address &a, const char *text)
{
    struct in6_addr expected;
    const bool is_address = inet_pton(AF_INET6, text, &expected) == 1;
    if (form != address_text::address) {
        return !is_address && a.sa.sa_family == AF_UNSPEC;
    }
    return is_address && a.in6.sin6_family == AF_INET6 && a.in6.sin6_port == 0 &&
           a.in6.sin6_scope_id == 0 &&
           std::memcmp(&a.in6.sin6_addr, &expected, sizeof expected) == 0;
}

outcome parse(const std::vector<std::string> &args)
{
    std::vector<std::unique_ptr<char[]>> words;
    words.reserve(args.size() + 1);
    auto add = [&words](const std::string &w) {
        auto copy = std::make_unique<char[]>(w.size() + 1);
        std::memcpy(copy.get(), w.c_str(), w.size() + 1);
        words.push_back(std::move(copy));
    };
    add("mcgrab");
    for (const auto &a : args) {
        add(a);
    }
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.get());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    auto s = std::make_unique<mcgrab_settings>();
    settings_init(s.get());
    char err[MCGRAB_ERROR_SIZE];
    std::memset(err, 0x55, sizeof err);
    outcome o;
    o.rc = parse_options(argc, argv.data(), s.get(), err, sizeof err);
    if (o.rc != 0 && o.rc != -1) {
        fail("parse_options returned neither 0 nor -1");
    }
    if (std::memchr(err, '\0', sizeof err) == nullptr) {
        fail("error text not terminated");
    }
    o.err = err;
    if (o.rc == -1 && (o.err.empty() || o.err.back() != '\n')) {
        fail("refusal without a one-line message");
    }
    if (argv[static_cast<size_t>(argc)] != nullptr) {
        fail("argv terminator overwritten");
    }

    if (s->group_count < 0 || s->group_count > MCG_LIST_MAX) {
        fail("group_count out of the table");
    }
    if (s->mode != MODE_RECEIVE && s->mode != MODE_SEND_STDIN && s->mode != MODE_SEND_RANDOM) {
        fail("mode out of range");
    }
    const int used = s->group_count > 0 ? s->group_count : 1;
    if (s->received_group_count != used) {
        fail("received_group_count is not the entries in use");
    }
    for (int i = 0; i < used; i++) {
        const char *entry = s->groups[i].text;
        if (std::memchr(entry, '\0', MCG_TEXT_SIZE) == nullptr) {
            fail("group text not terminated inside its entry");
        }
        if (std::strcmp(entry, DEFAULT_GROUP) != 0 && !is_suffix_of_a_word(entry, words)) {
            fail("group text that is not on the command line");
        }
        if (!read_as_its_text(s->groups[i].form, s->groups[i].addr, entry)) {
            fail("group address that is not what its text reads as");
        }
        o.groups.emplace_back(entry);
    }
    if (s->source_count < 0 || s->source_count > SOURCE_LIST_MAX) {
        fail("source_count out of the table");
    }
    for (int i = 0; i < s->source_count; i++) {
        const source_entry &src = s->sources[i];
        if (!points_into_a_word(src.text, words) ||
            !read_as_its_text(address_text::address, src.addr, src.text) ||
            !address_is_unicast_source(src.addr)) {
            fail("source that is not the unicast address of its text in an argument");
        }
    }
    if (s->ifname != nullptr) {
        if (!points_into_a_word(s->ifname, words)) {
            fail("interface name that does not point into an argument");
        }
        o.has_ifname = true;
        o.ifname = s->ifname;
    }
    o.mode = s->mode;
    o.port = s->port;
    o.idle_timeout = s->idle_timeout;
    o.group_count = s->group_count;
    o.flags[0] = s->write_files;
    o.flags[1] = s->loop_mode;
    o.flags[2] = s->header_mode;
    o.flags[3] = s->show_usage;

    if (o.rc == 0) {
        if (s->rcvbuf < 0 || s->queue_size < MIN_QUEUE_SIZE || s->queue_size > MAX_QUEUE_SIZE ||
            s->rotate_size > MAX_ROTATE_SIZE) {
            fail("a size out of its range");
        }
        // An accepted option belongs to the mode: the other mode's settings
        // keep their defaults.
        if (s->mode == MODE_RECEIVE && (s->rate != 0 || s->pcr_paced || s->hop_limit != 0)) {
            fail("an option of the senders accepted by the recorder");
        }
        if (s->mode != MODE_RECEIVE &&
            (s->write_files || s->loop_mode || s->idle_timeout != 0 ||
             s->rcvbuf != DEFAULT_RCVBUF || s->queue_size != DEFAULT_QUEUE_SIZE ||
             s->rotate_seconds != 0 || s->rotate_size != 0 || s->dir != nullptr ||
             s->summary_path != nullptr || s->hook != nullptr || s->source_count != 0)) {
            fail("an option of the recorder accepted by a sender");
        }
        char cerr[MCGRAB_ERROR_SIZE];
        cerr[0] = '\0';
        o.check_rc = check_groups(s.get(), cerr, sizeof cerr);
        if (o.check_rc != 0 && o.check_rc != -1) {
            fail("check_groups returned neither 0 nor -1");
        }
        if (o.check_rc == -1 && (std::strlen(cerr) == 0 || cerr[std::strlen(cerr) - 1] != '\n')) {
            fail("group refusal without a one-line message");
        }
    }
    return o;
}

bool same(const outcome &a, const outcome &b)
{
    return a.rc == b.rc && a.err == b.err && a.mode == b.mode && a.port == b.port &&
           a.idle_timeout == b.idle_timeout && a.group_count == b.group_count &&
           a.groups == b.groups && a.has_ifname == b.has_ifname && a.ifname == b.ifname &&
           std::memcmp(a.flags, b.flags, sizeof a.flags) == 0 && a.check_rc == b.check_rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    opterr = 0;  // getopt_long's own reports would flood the fuzzer's output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args;
    std::string word;
    for (size_t i = 0; i < size && args.size() < kMaxWords; i++) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty() && args.size() < kMaxWords) {
        args.push_back(word);
    }
    outcome first = parse(args);
    outcome second = parse(args);
    if (!same(first, second)) {
        fail("a second parse of the same words gave other settings");
    }
    return 0;
}
