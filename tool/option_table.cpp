#include "option_table.h"

#include <string>

namespace {

constexpr option_info kOptions[] = {
    {'r', "record", option_arg::none, nullptr, "receive and record (the default mode)"},
    {'t', "send", option_arg::none, nullptr,
     "send standard input in 1316-byte datagrams, the last one as long as what is left; "
     "with -H in numbered 1424-byte frames"},
    {'x', "send-random", option_arg::none, nullptr,
     "send pseudo-random test datagrams without end; with -H in numbered 1424-byte frames"},
    {'g', "group", option_arg::list, "GROUP...",
     "IPv6 multicast groups, at most 10 (default ff18:5100::)"},
    {'p', "port", option_arg::one, "PORT", "UDP port, 1 to 65535 (default 23000)"},
    {'i', "interface", option_arg::one, "NAME",
     "network interface to join on or send from (default: the system's choice)"},
    {'s', "source", option_arg::one, "SOURCE",
     "record only what this IPv6 unicast source sends (source-specific joins); at most 10"},
    {'w', "idle", option_arg::one, "SECONDS",
     "end a recording period after SECONDS without a datagram, 0 to 2147483 (default 0: never)"},
    {'D', "duration", option_arg::one, "SECONDS",
     "end the recording SECONDS after the start, 1 to 2147483"},
    {'f', "files", option_arg::none, nullptr,
     "record into files named after the local time instead of standard output"},
    {'l', "loop", option_arg::none, nullptr, "after an idle end, wait for the next period"},
    {'H', "header", option_arg::none, nullptr,
     "datagrams are 1424-byte frames with a 16-byte sequence header"},
    {'b', "receive-buffer", option_arg::one, "BYTES",
     "kernel receive buffer of the recorder (default 8388608; 0 keeps the system's)"},
    {'Q', "queue", option_arg::one, "SIZE",
     "datagrams held for a slow output, bytes or with K, M or G, 1M to 16G (default 64M)"},
    {'G', "rotate-seconds", option_arg::one, "SECONDS",
     "with -f, end each file SECONDS after its first datagram, 1 to 2147483"},
    {OPTION_ALIGN, "align", option_arg::none, nullptr,
     "with -G, end files at local midnight and every SECONDS after it (at most 86400)"},
    {'C', "rotate-size", option_arg::one, "SIZE",
     "with -f, end a file before it passes SIZE bytes (suffix K, M or G: powers of 1024)"},
    {'d', "directory", option_arg::one, "DIR",
     "with -f, write the files into DIR (default: the current directory)"},
    {'j', "summary", option_arg::one, "FILE",
     "append one JSON line per finished file (without -f: per period) to FILE"},
    {'e', "exec", option_arg::one, "CMD",
     "with -f, run CMD (no shell) with the path of each finished file, without waiting"},
    {'q', "quiet", option_arg::none, nullptr, "no status line on a terminal"},
    {'R', "rate", option_arg::one, "RATE",
     "senders: RATE bits/s of UDP payload (suffix k, M, G), or pcr: the stream's own pace"},
    {'T', "hop-limit", option_arg::one, "HOPS",
     "senders: hop limit of the datagrams, 1 to 255 (default 16 on a multicast group)"},
    {'c', "count", option_arg::one, "COUNT",
     "end after COUNT datagrams (sent, or recorded with -r)"},
    {'h', "usage", option_arg::none, nullptr, "print the usage line on standard error"},
    {OPTION_HELP, "help", option_arg::none, nullptr, "print this help and exit"},
    {OPTION_VERSION, "version", option_arg::none, nullptr, "print the version and exit"},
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

const char *option_string()
{
    static const std::string s = build_option_string();
    return s.c_str();
}
