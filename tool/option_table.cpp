#include "option_table.h"

#include <string>

#include "settings.h"

namespace {

constexpr option_info kOptions[] = {
    {'r', "record", option_arg::none, nullptr, "receive and record (the default mode)", for_all},
    {'t', "send", option_arg::none, nullptr,
     "send standard input in 1316-byte datagrams, the last one as long as what is left; "
     "with -H in numbered 1424-byte frames",
     for_all},
    {'x', "send-random", option_arg::none, nullptr,
     "send pseudo-random test datagrams without end; with -H in numbered 1424-byte frames",
     for_all},
    {'g', "group", option_arg::list, "GROUP...",
     "IPv6 multicast groups, at most 10 (default ff18:5100::)", for_all},
    {'p', "port", option_arg::one, "PORT", "UDP port, 1 to 65535 (default 23000)", for_all},
    {'i', "interface", option_arg::one, "NAME",
     "network interface to join on or send from (default: the system's choice)", for_all},
    {'s', "source", option_arg::one, "SOURCE",
     "record only what this IPv6 unicast source sends (source-specific joins); at most 10",
     for_recorder},
    {'w', "idle", option_arg::one, "SECONDS",
     "end a recording period after SECONDS without a datagram, 0 to 2147483 (default 0: never)",
     for_recorder},
    {'D', "duration", option_arg::one, "SECONDS",
     "end the recording SECONDS after the start, 1 to 2147483", for_recorder},
    {'f', "files", option_arg::none, nullptr,
     "record into files named after the local time instead of standard output", for_recorder},
    {'l', "loop", option_arg::none, nullptr, "after an idle end, wait for the next period",
     for_recorder},
    {'H', "header", option_arg::none, nullptr,
     "datagrams are 1424-byte frames with a 16-byte sequence header", for_all},
    {'b', "receive-buffer", option_arg::one, "SIZE",
     "kernel receive buffer of the recorder, bytes or with K, M or G, 0 to 2147483647 "
     "(default 8M; 0 keeps the system's)",
     for_recorder},
    {'Q', "queue", option_arg::one, "SIZE",
     "datagrams held for a slow output, bytes or with K, M or G, 1M to 16G (default 64M)",
     for_recorder},
    {'G', "rotate-seconds", option_arg::one, "SECONDS",
     "with -f, end each file SECONDS after its first datagram, 1 to 2147483", for_recorder},
    {OPTION_ALIGN, "align", option_arg::none, nullptr,
     "with -G, end files at local midnight and every SECONDS after it (at most 86400)",
     for_recorder},
    {'C', "rotate-size", option_arg::one, "SIZE",
     "with -f, end a file before it passes SIZE, bytes or with K, M or G", for_recorder},
    {'d', "directory", option_arg::one, "DIR",
     "with -f, write the files into DIR (default: the current directory)", for_recorder},
    {'j', "summary", option_arg::one, "FILE",
     "append one JSON line per finished file (without -f: per period) to FILE", for_recorder},
    {'e', "exec", option_arg::one, "CMD",
     "with -f, run CMD (no shell) with the path of each finished file, without waiting",
     for_recorder},
    {'q', "quiet", option_arg::none, nullptr, "no status line on a terminal", for_all},
    {'R', "rate", option_arg::one, "RATE",
     "senders: RATE bits/s of UDP payload (suffix k, M, G), or pcr: the stream's own pace",
     for_senders},
    {'T', "hop-limit", option_arg::one, "HOPS",
     "senders: hop limit of the datagrams, 1 to 255 (default 16 on a multicast group)",
     for_senders},
    {'c', "count", option_arg::one, "COUNT",
     "end after COUNT datagrams (sent, or recorded with -r)", for_all},
    {'h', "usage", option_arg::none, nullptr, "print the usage line on standard error", for_all},
    {OPTION_HELP, "help", option_arg::none, nullptr, "print this help and exit", for_all},
    {OPTION_VERSION, "version", option_arg::none, nullptr, "print the version and exit", for_all},
};

std::string build_option_string()
{
    std::string s = "+:";
    for (const option_info &o : kOptions) {
        if (o.key >= 0x100) {
            continue;
        }
        s += static_cast<char>(o.key);
        if (o.arg != option_arg::none) {
            s += ':';
        }
    }
    return s;
}

}  // namespace

const option_info *option_table(size_t *count)
{
    *count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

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
    const unsigned wanted = mode == MODE_RECEIVE ? for_recorder : for_senders;
    return (o.modes & wanted) != 0;
}

const char *option_string()
{
    static const std::string s = build_option_string();
    return s.c_str();
}
