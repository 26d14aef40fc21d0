// Benchmark driver, run inside a private network namespace with veth0 (send
// side) and veth1 (receive side) up: receivers side by side at paced rates,
// then the send side, the registered receivers, idle recorders and many
// channels at once.  Prints the tables in Markdown on standard output and
// progress on standard error.
//
//   bench_driver [--quick] [--runs N] [--count N] [--rates R,R,...]
//                [--stalled-rates R,R,...] [--senders K] [--plain-sender] [--train N]
//                [--only NAME,...]
//                [--no-receive] [--no-send] [--no-registry] [--no-rotation]
//                [--no-stalled] [--no-idle] [--idle-seconds S]
//                [--no-channels] [--channels N] [--channel-rate R]
//                [--channel-seconds S] [--channel-senders K] [--only-idle]
//                [--only-channels] [--ipv4] [--rtp-ts] [--base-mcgrab PATH]
//                BIN_DIR MCGRAB OUT_DIR
//
// --ipv4: the receivers (and the stalled reader and rotated files) record
// IPv4 groups of 239.255.0.0/16 instead of IPv6 ones.
// --rtp-ts: the receivers' table with RTP datagrams of 1328 bytes carrying
// 7 transport stream packets each (bench_sender rtp-ts), which mcgrab
// inspects (continuity counters, RTP numbers): the reference, mcgrab, and
// mcgrab -u (the RTP header stripped); with --base-mcgrab also another
// build of mcgrab ("mcgrab (base)"), for a side-by-side comparison.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "netns.h"
#include "process.h"

namespace {

// Filled once by main from the command line, then handed to each section by const reference, so
// nothing changes it during a run. The initial values are what applies without flags. --quick
// overwrites runs, count and send_count at its own place among the arguments: "--quick --runs 5"
// gives 5 runs, "--runs 5 --quick" gives 1.
struct options {
    int runs = 3;
    long count = 200000;
    std::vector<long> rates = {50000, 100000, 200000, 300000, 400000, 500000};
    std::vector<long> stalled_rates = {100000, 200000};  // output read by a stalling reader
    int senders = 1;
    bool plain_sender = false;  // bench_sender with sendmmsg instead of segmentation offload
    int train = 1;  // datagrams per send of bench_sender (it waits until as many are due)
    // Names as in receiver::name, compared whole by selected(); an empty list selects all. The
    // receivers' tables and the rotation table use it, the other sections do not.
    std::vector<std::string> only;
    bool receive_side = true;
    bool send_side = true;
    bool registry_side = true;
    bool stalled_side = true;
    bool rotation_side = true;
    // No flag of its own, only --quick changes it. It is the number of blocks in the file that
    // send_side writes and also the divisor of its rates, so the two cannot drift apart.
    long send_count = 200000;
    bool idle_side = true;
    int idle_seconds = 10;  // the window the wake-ups are counted over
    bool channels_side = true;
    int channels = 50;
    // Multiplied by channel_seconds it gives the datagrams of one group: 1000 * 10 = 10000 by
    // default, and with 50 groups 500000 in all.
    long channel_rate = 1000;  // datagrams/s of each group
    long channel_seconds = 10;
    bool ipv4 = false;        // --ipv4: the receivers record IPv4 groups (239.255.0.0/16)
    int channel_senders = 1;  // paced senders, each over its own share of the groups
    bool rtp_ts = false;      // the receivers get RTP datagrams carrying TS
    std::string base_mcgrab;  // another build of mcgrab, beside this one
    std::string bin, mcgrab, out;
};

// A child started by spawn or spawn_pty. The pid is -1 before the start and again after reap, so
// signals have to be sent before reap: to kill and wait4 a pid of -1 does not mean one process but
// all that can be reached. The other fields hold nothing until reap has filled them.
struct proc {
    pid_t pid = -1;
    double cpu = 0;  // user + system seconds, once reaped
    long maxrss_kib = 0;
    int status = 0;
};

// Tests execute permission at exactly this path, without a search through PATH, which is why the
// callers pass full paths.
bool have(const char *path)
{
    return access(path, X_OK) == 0;
}

// Starts argv with standard output to out_path ("" = /dev/null) and standard
// error to err_path ("" = inherited).
proc spawn(const std::vector<std::string> &argv, const std::string &out_path,
           const std::string &err_path = "", const std::string &in_path = "")
{
    // The redirections are made in the child between fork and exec, so an open that blocks holds
    // up the child and not the driver. That matters in a stalled trial, where out_path is a FIFO
    // and opening it for writing waits until its reader has opened it.
    proc p;
    p.pid = fork();
    if (p.pid < 0) {
        bench::die("fork");
    }
    if (p.pid == 0) {
        int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit and not exit: the child holds a copy of the driver's unflushed standard output,
        // and exit would write those table rows a second time.
        if (out < 0) {
            _exit(126);
        }
        dup2(out, 1);
        if (!err_path.empty()) {
            // When the error file cannot be opened, the child goes on with the inherited standard
            // error; only a missing output file ends it.
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) {
                dup2(err, 2);
            }
        }
        // Without in_path the child reads /dev/null and so gets an immediate end of input instead
        // of sharing the driver's own input. send_side passes the blocks file here for the senders
        // that read standard input.
        int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        if (in >= 0) {
            dup2(in, 0);
        }
        testproc::exec_argv(argv);
    }
    return p;
}

// Waits for p up to timeout_ms, then kills it; collects its CPU time.
void reap(proc *p, int timeout_ms)
{
    // Filled by whichever wait4 call collects the child, the polling one or the one after the
    // kill, so the sums below hold on both ways out of the loop.
    struct rusage ru;
    int64_t deadline = bench::now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (;;) {
        // wait4 has no time limit of its own, so the child is polled without blocking and the loop
        // sleeps 2 ms between tries. The poll comes before the deadline check, so a child that has
        // already ended is collected even when the deadline has passed. Callers that time a child
        // with reap see its end up to one such sleep late.
        pid_t r = wait4(p->pid, &p->status, WNOHANG, &ru);
        if (r == p->pid) {
            break;
        }
        if (bench::now_ns() > deadline) {
            kill(p->pid, SIGKILL);
            // This wait may block: SIGKILL cannot be caught, and the child has to be collected
            // both to get its usage and to leave no zombie.
            wait4(p->pid, &p->status, 0, &ru);
            std::fprintf(stderr, "  (pid %d killed after %d ms)\n", static_cast<int>(p->pid),
                         timeout_ms);
            break;
        }
        usleep(2000);
    }
    // Seconds and microseconds are summed apart: 1 s + 250000 us of user time and 0 s + 500000 us
    // of system time give 1 + 0.75 = 1.75. The figure covers the child's whole life, its start and
    // its end included.
    p->cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    p->maxrss_kib = ru.ru_maxrss;
    // Marks the child as collected, since the kernel may give the same pid to another process from
    // now on.
    p->pid = -1;
}

// A field of the "Udp:" lines of /proc/net/snmp (IPv4), -1 when absent.
long snmp_udp4(const char *name)
{
    // The kernel writes two lines per protocol, first the field names and then the values in the
    // same order, so lines are taken in pairs. The colon in the prefix keeps "UdpLite:" out.
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string key, value;
        // Both lines start with "Udp:", so reading them word by word in step keeps each name
        // beside its value. A name that is not found gives -1; as callers subtract two readings, a
        // counter the kernel lacks shows as a difference of 0.
        while (n >> key && v >> value) {
            if (key == name) {
                return std::atol(value.c_str());
            }
        }
    }
    return -1;
}

// True once an IPv4 group (dotted quad) is joined on ifname, from
// /proc/net/igmp: a line per interface, then one per group it joined (the
// address's bytes as one hexadecimal number in the machine's order).
bool joined4(const std::string &group, const char *ifname)
{
    struct in_addr a;
    if (inet_pton(AF_INET, group.c_str(), &a) != 1) {
        return false;
    }
    // Eight hexadecimal digits and the terminating zero.
    char want[9];
    // s_addr holds the address bytes in network order, and printing it as a number gives the
    // machine's view of them: the bytes ef ff 00 01 become 0100FFEF on a little-endian machine,
    // which is the form the kernel prints too.
    std::snprintf(want, sizeof want, "%08X", a.s_addr);
    std::ifstream in("/proc/net/igmp");
    std::string line, device;
    // Skips the line of column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        // An interface line starts in the first column with its index, and the name is the next
        // word. Group lines are indented and belong to the interface line above them, so device
        // has to be remembered from line to line, and a group joined on another interface does not
        // match.
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            f >> device;
        } else if (first == want && device == ifname) {
            return true;
        }
    }
    return false;
}

// Anything that does not parse as a dotted quad is taken for an IPv6 group and left to the testns
// helper. For IPv4 the kernel's list is read every 5 ms until the group shows up; false means that
// the time ran out.
bool wait_joined(const std::string &group, const char *ifname, int timeout_ms)
{
    struct in_addr a;
    if (inet_pton(AF_INET, group.c_str(), &a) != 1) {
        return testns::wait_for_membership(group.c_str(), ifname, timeout_ms);
    }
    const int64_t deadline = bench::now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (!joined4(group, ifname)) {
        if (bench::now_ns() > deadline) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

// Unlike the IPv4 counters these come as one name and one value per line, so a plain pair of reads
// is enough. The result is -1 when the name is absent or the file cannot be read.
long snmp6(const char *name)
{
    std::ifstream in("/proc/net/snmp6");
    std::string key;
    long value;
    while (in >> key >> value) {
        if (key == name) {
            return value;
        }
    }
    return -1;
}

// One row of a receivers' table. The name is more than a label: it is the key of the results, the
// word --only is matched with, and receiver_list and receive_table compare it with literals such
// as "reference" and "mcgrab (base)", so a renamed row needs those changed too. The argv function
// builds the whole command line, program path first.
struct receiver {
    std::string name;
    std::string note;
    // Passed to bench_check together with offset. It has to equal what this receiver writes per
    // datagram, or the check loses its step after the first record, and it must be at least offset
    // + 8 to hold the number and the marker.
    size_t record;  // bytes per recorded frame
    size_t offset;  // where the sequence number and marker are
    std::vector<std::string> (*argv)(const options &, const std::string &group, int port,
                                     const std::string &file);
    bool to_stdout;      // the output file is the process's standard output
    bool files = false;  // with -f into the folder of the file: the files are joined
};

// Shared by the plain table and the one for RTP. The last number is the receive buffer in bytes, 8
// * 1024 * 1024 = 8388608, the same as in the socat command below, so that these start from an
// equal buffer.
std::vector<std::string> ref_argv(const options &o, const std::string &g, int port,
                                  const std::string &file)
{
    return {o.bin + "/bench_refrecv", g, std::to_string(port), "veth1", file, "8388608"};
}

std::vector<std::string> ref_poll_argv(const options &o, const std::string &g, int port,
                                       const std::string &file)
{
    return {o.bin + "/bench_refrecv", g, std::to_string(port), "veth1", file, "8388608", "poll"};
}

std::vector<std::string> gro_argv(const options &o, const std::string &g, int port,
                                  const std::string &file)
{
    return {o.bin + "/bench_grorecv", g, std::to_string(port), "veth1", file, "8388608"};
}

// The file argument is unused because the rows with this function have to_stdout set: spawn has
// already opened the file, or the FIFO of a stalled trial, as the standard output.
std::vector<std::string> mcgrab_argv(const options &o, const std::string &g, int port,
                                     const std::string &)
{
    return {o.mcgrab, "-g", g, "-p", std::to_string(port), "-i", "veth1"};
}

std::vector<std::string> mcgrab_no_offload_argv(const options &o, const std::string &g, int port,
                                                const std::string &)
{
    return {o.mcgrab, "--no-offload", "-g", g, "-p", std::to_string(port), "-i", "veth1"};
}

// In this mode only the payload slot of each datagram is recorded, 1424 - 16 = 1408 bytes. The
// number repeated at the start of the payload therefore stands at offset 0 of the record.
std::vector<std::string> mcgrab_h_argv(const options &o, const std::string &g, int port,
                                       const std::string &)
{
    return {o.mcgrab, "-H", "-g", g, "-p", std::to_string(port), "-i", "veth1"};
}

// The socket is bound to the group's address as well as to the port. The IPv4 join names the
// interface by an address it owns, the IPv6 join by its name, hence the two forms.
std::vector<std::string> socat_argv(const options &o, const std::string &g, int port,
                                    const std::string &file)
{
    if (o.ipv4) {
        return {"/usr/bin/socat",
                "-u",
                "-b",
                "65536",
                "UDP4-RECV:" + std::to_string(port) + ",bind=" + g + ",ip-add-membership=" + g +
                    ":169.254.1.2,rcvbuf=8388608",
                "CREATE:" + file};
    }
    return {"/usr/bin/socat",
            "-u",
            "-b",
            "65536",
            "UDP6-RECV:" + std::to_string(port) + ",bind=[" + g + "],ipv6-join-group=[" + g +
                "]:veth1,rcvbuf=8388608",
            "CREATE:" + file};
}

// As with socat, the interface is given by its address for IPv4 and by its name for IPv6; an IPv6
// group also needs the brackets to keep its colons apart from the port.
std::vector<std::string> multicat_argv(const options &o, const std::string &g, int port,
                                       const std::string &file)
{
    if (o.ipv4) {
        return {"/usr/bin/multicat", "-u", "-U",
                "@" + g + ":" + std::to_string(port) + "/ifaddr=169.254.1.2", file};
    }
    return {"/usr/bin/multicat", "-u", "-U",
            "@[" + g + "]:" + std::to_string(port) + "/ifname=veth1", file};
}

// Rotated files in the folder of file (-d): new files before 4 MiB, raw
// and in header mode, and new files every second.
std::vector<std::string> mcgrab_rotate_argv(const options &o, const std::string &g, int port,
                                            const std::string &file)
{
    // The folder name, file + ".d", has to agree with the one run_trial creates before the start
    // and hands to join_files afterwards. This holds for the other two rotating commands as well.
    return {
        o.mcgrab, "-f",   "-C", "4M", "-d", file + ".d", "-q", "-g", g, "-p", std::to_string(port),
        "-i",     "veth1"};
}

std::vector<std::string> mcgrab_h_rotate_argv(const options &o, const std::string &g, int port,
                                              const std::string &file)
{
    return {o.mcgrab,    "-H",   "-f", "-C", "4M", "-d",
            file + ".d", "-q",   "-g", g,    "-p", std::to_string(port),
            "-i",        "veth1"};
}

std::vector<std::string> mcgrab_time_rotate_argv(const options &o, const std::string &g, int port,
                                                 const std::string &file)
{
    return {
        o.mcgrab, "-f",   "-G", "1", "-d", file + ".d", "-q", "-g", g, "-p", std::to_string(port),
        "-i",     "veth1"};
}

// None of these names occurs in kReceivers, so --only with a name of one table leaves the other
// without rows, and rotation_side then prints nothing. The last value, files, makes run_trial join
// the recordings before it checks them.
const receiver kRotating[] = {
    {"mcgrab -f -C 4M", "raw, a new file before 4 MiB", 1424, 16, mcgrab_rotate_argv, false, true},
    {"mcgrab -H -f -C 4M", "header mode, a new file before 4 MiB", 1408, 0, mcgrab_h_rotate_argv,
     false, true},
    {"mcgrab -f -G 1", "raw, a new file every second", 1424, 16, mcgrab_time_rotate_argv, false,
     true},
};

// Recorded with the 12 header bytes gone: 1328 - 12 = 1316 per datagram, and the number moves from
// byte 16 to byte 4.
std::vector<std::string> mcgrab_u_argv(const options &o, const std::string &g, int port,
                                       const std::string &)
{
    return {o.mcgrab, "-u", "-g", g, "-p", std::to_string(port), "-i", "veth1"};
}

// Usable only when --base-mcgrab gave a path; receiver_list leaves the row out otherwise.
std::vector<std::string> base_mcgrab_argv(const options &o, const std::string &g, int port,
                                          const std::string &)
{
    return {o.base_mcgrab, "-g", g, "-p", std::to_string(port), "-i", "veth1"};
}

// With --rtp-ts: 1328-byte RTP datagrams, the number at byte 16 (in the
// first packet's payload); stripped by -u to 1316 bytes, the number at 4.
constexpr size_t kRtpTsSize = 1328;
// The names repeat those of kReceivers on purpose of lookup: --only and the search for the
// "reference" row work alike for both tables. The order here is the order of the printed rows.
const receiver kRtpTsReceivers[] = {
    {"reference", "recvmmsg batches of 64, 8 MiB buffer", kRtpTsSize, 16, ref_argv, false},
    {"mcgrab (base)", "another build, --base-mcgrab", kRtpTsSize, 16, base_mcgrab_argv, true},
    {"mcgrab", "raw, the stream inspected", kRtpTsSize, 16, mcgrab_argv, true},
    {"mcgrab -u", "the RTP header stripped", 1316, 4, mcgrab_u_argv, true},
};

// The record sizes follow what each program keeps: whole datagrams of 1424 bytes, 1408 in header
// mode, 1316 for multicat. In each case the 8 bytes of number and marker lie inside the record, so
// a shortened datagram can still be checked.
const receiver kReceivers[] = {
    {"reference", "recvmmsg batches of 64, 8 MiB buffer", 1424, 16, ref_argv, false},
    {"reference+poll", "the same, after a poll of at most 1 ms", 1424, 16, ref_poll_argv, false},
    {"reference+gro", "recvmsg of coalesced buffers (UDP_GRO), 8 MiB buffer", 1424, 16, gro_argv,
     false},
    {"mcgrab (base)", "another build, --base-mcgrab", 1424, 16, base_mcgrab_argv, true},
    {"mcgrab", "raw, standard output to the file", 1424, 16, mcgrab_argv, true},
    {"mcgrab -H", "header mode, payload slots", 1408, 0, mcgrab_h_argv, true},
    {"mcgrab --no-offload", "raw, each datagram received alone", 1424, 16, mcgrab_no_offload_argv,
     true},
    {"socat", "UDP6-RECV, rcvbuf=8388608", 1424, 16, socat_argv, false},
    // multicat keeps 1316 bytes of every datagram (also with -m 1424).
    {"multicat", "-u -U; keeps 1316 bytes of each datagram", 1316, 16, multicat_argv, false},
};

struct trial {
    // Stays -1 when the receiver did not join or the output of bench_check could not be read, and
    // is printed as such, so a failed run stands out from one that lost nothing.
    long lost = -1;
    long repeated = 0;
    long disordered = 0;
    long files = 0;  // with files: how many, none left as rawfile.temp
    bool temp_left = false;
    long drops = 0;  // Udp6RcvbufErrors (with --ipv4 the Udp RcvbufErrors) during the trial
    double cpu_per_m = 0;
    long maxrss_kib = 0;
    double sent_rate = 0;  // datagrams/s the senders kept
};

// Counts the trials of run_trial and idle_side together, so that each gets a group of its own. A
// late datagram or a membership left from the trial before then cannot be taken for one of the
// current trial. run_channel_set takes its groups from another range instead.
int g_serial = 0;

// Joins the recordings in dir into file in the order they were made (by
// name: "YYYYMMDD-hhmmss.raw" before "YYYYMMDD-hhmmss-1.raw") and removes
// them; counts them in t.
void join_files(const std::string &dir, const std::string &file, trial *t)
{
    // Time part and number are kept apart so that the suffix sorts as a number: as text, "-10"
    // would come before "-2". Recordings of the same second share the first part, and the one
    // without a suffix counts as 0 and so comes first.
    std::vector<std::pair<std::string, long>> names;  // (time part, suffix)
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Only noted, not joined: frames still in it are missing from the joined file and count as
        // lost in the check.
        if (n == "rawfile.temp") {
            t->temp_left = true;
        }
        // 19 is the shortest name that fits: 15 characters of "YYYYMMDD-hhmmss" and 4 of ".raw".
        // This also passes over "." and "..".
        if (n.size() < 19 || n.substr(n.size() - 4) != ".raw") {
            continue;
        }
        std::string stem = n.substr(0, n.size() - 4);
        long suffix = 0;
        // Character 15 is the dash and the number starts at 16: the stem "YYYYMMDD-hhmmss-2" gives
        // the suffix 2.
        if (stem.size() > 15) {
            suffix = std::atol(stem.c_str() + 16);
        }
        names.push_back({stem.substr(0, 15), suffix});
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    FILE *out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        bench::die("joined file");
    }
    std::vector<char> buf(1 << 20);
    // Rebuilds each file name from the sorted pair, where the suffix 0 stands for a name without
    // one. A file that cannot be opened is passed over, and its frames then show up as lost.
    for (const auto &n : names) {
        std::string path = dir + "/" + n.first;
        if (n.second > 0) {
            path += '-';
            path += std::to_string(n.second);
        }
        path += ".raw";
        FILE *in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            continue;
        }
        size_t got;
        while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
            std::fwrite(buf.data(), 1, got, out);
        }
        std::fclose(in);
        unlink(path.c_str());
    }
    std::fclose(out);
    // The number of recordings found in the folder, not of those that could be read.
    t->files = static_cast<long>(names.size());
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// One receiver at one rate.  With stalled, its output goes to a pipe that
// bench_stalled_reader copies to the file, stopping for 100 ms every second.
trial run_trial(const options &o, const receiver &r, long rate, bool stalled = false)
{
    trial t;
    g_serial++;
    // For IPv4 the last byte is serial % 250 + 1, from 1 to 250, which avoids 0 and 255, and the
    // byte before it counts the full rounds: serial 251 gives 1 and 2. For IPv6 the decimal digits
    // are read as hexadecimal, which still keeps the groups distinct.
    std::string group = o.ipv4 ? "239.255." + std::to_string(g_serial / 250 % 250) + "." +
                                     std::to_string(g_serial % 250 + 1)
                               : "ff18:5100::" + std::to_string(g_serial);
    // Stays between 24000 and 43999 however many trials are made.
    int port = 24000 + g_serial % 20000;
    // The counter covers the whole network namespace and not one socket, so only the difference
    // over a trial says something, and only as long as no other receiver runs beside this one.
    const auto rcvbuf_errors = [&o] {
        return o.ipv4 ? snmp_udp4("RcvbufErrors") : snmp6("Udp6RcvbufErrors");
    };
    std::string file = o.out + "/recv.bin";
    // Without this a receiver that fails to write would leave the frames of an earlier trial to be
    // checked as its own.
    unlink(file.c_str());
    std::string err = o.out + "/recv.err";
    const std::string dir = file + ".d";
    if (r.files) {
        (void)std::system(("rm -rf '" + dir + "'").c_str());
        mkdir(dir.c_str(), 0755);
    }
    // Where the receiver writes. In a stalled trial this becomes the FIFO, while file stays the
    // place where the reader puts the data, so the check below is the same for both.
    std::string out = file;
    proc reader;
    if (stalled) {
        out = o.out + "/stall.fifo";
        unlink(out.c_str());
        if (mkfifo(out.c_str(), 0600) != 0) {
            bench::die("mkfifo");
        }
        // Opening either end of the FIFO waits for the other end. Both opens happen in child
        // processes, so neither can block the driver.
        reader = spawn({o.bin + "/bench_stalled_reader", out, file}, "", o.out + "/reader.err");
    }
    // The path goes in twice because there are two kinds of receivers: some open the file named in
    // their arguments, the others ignore it and write to the standard output that spawn has set.
    proc rx = spawn(r.argv(o, group, port, out), r.to_stdout ? out : "", err);
    // Nothing may be sent before the group is joined, as those datagrams would count as lost. When
    // the join fails, the trial returned still has its -1 for lost, and the children are collected
    // first so that they do not disturb the next trial.
    if (!wait_joined(group, "veth1", 5000)) {
        std::fprintf(stderr, "  %s never joined (see %s)\n", r.name.c_str(), err.c_str());
        kill(rx.pid, SIGKILL);
        reap(&rx, 1000);
        if (stalled) {
            reap(&reader, 1000);
        }
        return t;
    }
    usleep(100000);  // the receiver sets its buffer right after the join
    // Read after the start-up pause and again after the receiver has ended, so the difference also
    // includes datagrams dropped while it was draining.
    long drops0 = rcvbuf_errors();
    std::vector<proc> tx;
    // Each sender gets an equal part of the rate, and the remainder of the count goes to the first
    // ones: 200000 datagrams over 3 senders are 66667, 66667 and 66666. The index k and the number
    // of senders go along as arguments, since bench_check expects each number below o.count once
    // over all of them.
    for (int k = 0; k < o.senders; k++) {
        tx.push_back(spawn({o.bin + "/bench_sender", group, std::to_string(port), "veth0",
                            std::to_string(static_cast<double>(rate) / o.senders),
                            std::to_string(o.count / o.senders + (k < o.count % o.senders)),
                            std::to_string(k), std::to_string(o.senders), "30",
                            o.plain_sender ? "size=1424" : "gso", o.rtp_ts ? "rtp-ts" : "size=1424",
                            "train=" + std::to_string(o.train)},
                           "", o.out + "/send" + std::to_string(k) + ".err"));
    }
    // All senders have to be finished before the receiver is stopped, and before their reports are
    // read.
    for (auto &p : tx) {
        reap(&p, 40000);
    }
    // The rate the senders kept: "sent N in S s" from each.
    for (int k = 0; k < o.senders; k++) {
        std::ifstream in(o.out + "/send" + std::to_string(k) + ".err");
        std::string word, unit;
        long n = 0;
        double secs = 0;
        // The two words and the unit are only read past. The rates of the senders add up to the
        // total; one whose line does not parse adds nothing.
        if (in >> word >> n >> word >> secs >> unit && secs > 0) {
            t.sent_rate += static_cast<double>(n) / secs;
        }
    }
    usleep(300000);  // let the receiver drain its buffer
    // SIGINT and not SIGKILL, so that the receiver can end in its own way and write out what it
    // still holds. The reader of a stalled trial is waited for after the receiver, because it gets
    // the end of its input only when the writing side is closed.
    kill(rx.pid, SIGINT);
    reap(&rx, 5000);
    if (stalled) {
        reap(&reader, 5000);
    }
    t.drops = rcvbuf_errors() - drops0;
    t.maxrss_kib = rx.maxrss_kib;
    if (r.files) {
        join_files(dir, file, &t);
    }

    std::string check = o.bin + "/bench_check " + file + " " + std::to_string(o.count) + " " +
                        std::to_string(r.record) + " " + std::to_string(r.offset);
    FILE *c = popen(check.c_str(), "r");
    long received = 0, lost = -1, bad = 0;
    if (c != nullptr) {
        // All five numbers must be read. Otherwise lost goes back to -1, since a partly read line
        // might already have changed it.
        if (std::fscanf(c, "received %ld lost %ld bad %ld repeated %ld disordered %ld", &received,
                        &lost, &bad, &t.repeated, &t.disordered) != 5) {
            lost = -1;
        }
        pclose(c);
    }
    t.lost = lost;
    // Seconds for a million datagrams actually received, not sent: 0.5 s for 200000 is 2.5. With
    // nothing received it is 0, a value the ratio in receive_table leaves out of its divisors.
    t.cpu_per_m = received > 0 ? rx.cpu / static_cast<double>(received) * 1e6 : 0;
    unlink(file.c_str());
    return t;
}

// Takes a copy because it sorts. With an even number of values the result is the mean of the
// middle two: 1, 3, 5, 9 gives 4. No values give 0, which the tables print like a measured 0.
double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool selected(const options &o, const std::string &name)
{
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// An empty string gives an empty list, so "--rates ''" means no rates, while "--only ''" means no
// restriction. Two commas in a row give an empty element; a comma at the end adds none.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string w;
    while (std::getline(in, w, ',')) {
        v.push_back(w);
    }
    return v;
}

// The pointers refer to the constant tables above, so they stay valid for the whole run. With
// --rtp-ts the other table is used, and the reduction to three receivers for a stalled reader does
// not apply.
std::vector<const receiver *> receiver_list(const options &o, bool stalled)
{
    std::vector<const receiver *> list;
    if (o.rtp_ts) {
        for (const auto &r : kRtpTsReceivers) {
            if (selected(o, r.name) && (r.name != "mcgrab (base)" || !o.base_mcgrab.empty())) {
                list.push_back(&r);
            }
        }
        return list;
    }
    for (const auto &r : kReceivers) {
        bool tool = r.name == "socat" || r.name == "multicat";
        if (!selected(o, r.name) || (r.name == "mcgrab (base)" && o.base_mcgrab.empty())) {
            continue;
        }
        // With a stalling reader: mcgrab against the reference.
        if (stalled && r.name != "reference" && r.name != "mcgrab" && r.name != "mcgrab -H") {
            continue;
        }
        // Only the first element of the command, the program's path, is wanted here, so the group,
        // port and file are dummies. The check is limited to the two outside tools, whose absence
        // is reported and not treated as an error.
        if (tool && !have(r.argv(o, "ff18::1", 1, "x")[0].c_str())) {
            std::fprintf(stderr, "%s not installed: skipped\n", r.name.c_str());
            continue;
        }
        list.push_back(&r);
    }
    return list;
}

void receive_table(const options &o, const std::vector<long> &rates, bool stalled)
{
    if (stalled) {
        std::printf("### Stalled reader\n\n");
        std::printf("%ld datagrams of 1424 bytes per run, %d run(s) per cell (medians), %d paced "
                    "sender(s); the output goes to a pipe whose reader stops for 100 ms every "
                    "second.\n\n",
                    o.count, o.runs, o.senders);
    } else {
        std::printf("### Receivers%s\n\n", o.ipv4 ? " (IPv4 groups)" : "");
        std::printf("%ld datagrams of %s per run%s, %d run(s) per cell (medians), %d paced "
                    "sender(s) %s, in trains of %d datagram(s), files on tmpfs.\n\n",
                    o.count, o.rtp_ts ? "1328 bytes (RTP carrying 7 TS packets)" : "1424 bytes",
                    o.ipv4 ? " to IPv4 groups" : "", o.runs, o.senders,
                    o.plain_sender ? "sending with sendmmsg, one datagram per message"
                                   : "sending with segmentation offload (UDP_SEGMENT)",
                    o.train);
    }
    std::printf("| rate/s | sent/s | receiver | lost (median) | lost per run | host drops per "
                "run | CPU s per 1M | CPU vs reference | max RSS MiB |\n");
    std::printf("|---:|---:|---|---:|---|---|---:|---:|---:|\n");
    std::vector<const receiver *> list = receiver_list(o, stalled);
    // The headings are already out at this point, so a selection without receivers leaves a table
    // without rows.
    if (list.empty()) {
        return;
    }
    for (long rate : rates) {
        // Per receiver name, one trial for each run in run order. A failed trial is stored as
        // well, which keeps index i the same run in all the vectors; the comparison with the
        // reference relies on this.
        std::map<std::string, std::vector<trial>> results;
        for (int run = 0; run < o.runs; run++) {
            // A different order in every run, so that no receiver always
            // follows the same one.
            for (size_t i = 0; i < list.size(); i++) {
                // Each run starts one place further on: with three receivers, run 0 goes 0, 1, 2
                // and run 1 goes 1, 2, 0.
                const receiver &r = *list[(i + static_cast<size_t>(run)) % list.size()];
                trial t = run_trial(o, r, rate, stalled);
                std::fprintf(stderr,
                             "%srate %ld (sent %.0f/s) run %d %-10s lost %ld drops %ld cpu/M %.3f "
                             "rss %ld KiB\n",
                             stalled ? "stalled " : "", rate, t.sent_rate, run + 1, r.name.c_str(),
                             t.lost, t.drops, t.cpu_per_m, t.maxrss_kib);
                results[r.name].push_back(t);
            }
        }
        // When the reference was not selected, this creates an empty entry, and the ratio column
        // shows "-". Entries of a std::map stay in place when others are added, so the reference
        // remains valid through the loop.
        const auto &ref = results["reference"];
        for (const receiver *r : list) {
            const auto &ts = results[r->name];
            std::vector<double> lost, cpu, ratio, rss, sent;
            std::string per_run, drops;
            for (size_t i = 0; i < ts.size(); i++) {
                lost.push_back(static_cast<double>(ts[i].lost));
                cpu.push_back(ts[i].cpu_per_m);
                rss.push_back(static_cast<double>(ts[i].maxrss_kib) / 1024.0);
                sent.push_back(ts[i].sent_rate);
                // Each run is compared with the reference's run of the same number, and the median
                // is taken over these ratios and not formed from two medians, so a change of the
                // machine's speed between runs weighs less.
                if (i < ref.size() && ref[i].cpu_per_m > 0) {
                    ratio.push_back(ts[i].cpu_per_m / ref[i].cpu_per_m);
                }
                if (i > 0) {
                    per_run += '/';
                    drops += '/';
                }
                per_run += std::to_string(ts[i].lost);
                drops += std::to_string(ts[i].drops);
            }
            // The memory column is the largest value of the runs, the other figures are medians;
            // taking the maximum needs at least one run, which main ensures. The ratio is cut to
            // four characters, not rounded: 1.239 becomes "1.23x" and 12.345 becomes "12.3x".
            std::printf(
                "| %ld | %.0f | %s | %.0f | %s | %s | %.2f | %s | %.0f |\n", rate, median(sent),
                r->name.c_str(), median(lost), per_run.c_str(), drops.c_str(), median(cpu),
                ratio.empty() ? "-" : (std::to_string(median(ratio)).substr(0, 4) + "x").c_str(),
                *std::max_element(rss.begin(), rss.end()));
        }
        // Brings the rows of a finished rate out at once, since the next rate may take minutes and
        // output to a file or pipe is buffered.
        std::fflush(stdout);
    }
    std::printf("\n");
}

void receive_side(const options &o)
{
    receive_table(o, o.rates, false);
    // An empty --stalled-rates list leaves out the second table with its headings, as --no-stalled
    // does.
    if (o.stalled_side && !o.stalled_rates.empty()) {
        receive_table(o, o.stalled_rates, true);
    }
}

// Rotation: every datagram in exactly one file, in order across the files.
void rotation_side(const options &o)
{
    std::vector<const receiver *> list;
    for (const auto &r : kRotating) {
        if (selected(o, r.name)) {
            list.push_back(&r);
        }
    }
    if (list.empty()) {
        return;
    }
    std::printf("### Rotated files\n\n%ld datagrams of 1424 bytes per run, %d run(s) per cell, the "
                "files of a run joined in the order they were made and checked as one.\n\n",
                o.count, o.runs);
    std::printf("| rate/s | receiver | files per run | lost per run | repeated per run | out of "
                "order per run | host drops per run | CPU s per 1M |\n");
    std::printf("|---:|---|---|---|---|---|---|---:|\n");
    for (long rate : o.rates) {
        // Unlike the receivers' table, the order of receivers is fixed here and all runs of one
        // follow each other, as no ratio between them is printed.
        for (const receiver *r : list) {
            std::string files, lost, repeated, disordered, drops;
            std::vector<double> cpu;
            for (int run = 0; run < o.runs; run++) {
                trial t = run_trial(o, *r, rate);
                std::fprintf(stderr,
                             "rate %ld run %d %-24s files %ld lost %ld repeated %ld disordered "
                             "%ld drops %ld cpu/M %.3f%s\n",
                             rate, run + 1, r->name.c_str(), t.files, t.lost, t.repeated,
                             t.disordered, t.drops, t.cpu_per_m,
                             t.temp_left ? " (rawfile.temp left)" : "");
                const char *sep = run > 0 ? "/" : "";
                // Appended, not sep + a temporary string: GCC 12 reports
                // that insertion at the front as a possible overlap.
                const auto add = [sep](std::string &to, auto value) {
                    to += sep;
                    to += std::to_string(value);
                };
                add(files, t.files);
                // Appended directly to the count, so a run with 12 recordings and an unfinished
                // one reads "12+temp".
                files += t.temp_left ? "+temp" : "";
                add(lost, t.lost);
                add(repeated, t.repeated);
                add(disordered, t.disordered);
                add(drops, t.drops);
                cpu.push_back(t.cpu_per_m);
            }
            std::printf("| %ld | %s | %s | %s | %s | %s | %s | %.2f |\n", rate, r->name.c_str(),
                        files.c_str(), lost.c_str(), repeated.c_str(), disordered.c_str(),
                        drops.c_str(), median(cpu));
        }
        std::fflush(stdout);
    }
    std::printf("\n");
}

// Send side: datagrams/s of 1316-byte blocks read from a file on tmpfs.
void send_side(const options &o)
{
    std::string file = o.out + "/blocks.ts";
    {
        // All blocks are alike but for their first four bytes, which hold the block number. The
        // file is written once and read by the senders in turn; 200000 blocks take 263.2 million
        // bytes, which have to fit on the file system of OUT_DIR.
        std::vector<unsigned char> block(1316);
        FILE *f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) {
            bench::die("blocks file");
        }
        for (long i = 0; i < o.send_count; i++) {
            bench::put_be32(block.data(), static_cast<uint32_t>(i));
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    struct sender {
        std::string name;
        std::vector<std::string> argv;
        // With this set, spawn opens the blocks file as the standard input. The others either have
        // its path in their arguments or, for the -x commands, get no file at all and only the
        // number of datagrams.
        bool from_stdin;
    };
    std::string g = "ff18:5100::feed";
    std::vector<sender> list = {
        {"reference (fread + sendto)",
         {o.bin + "/bench_refsend", file, g, "24999", "veth0"},
         false},
        {"reference (sendmmsg of 64)",
         {o.bin + "/bench_refsend", file, g, "24999", "veth0", "sendmmsg"},
         false},
        {"reference (UDP_SEGMENT, 48 per send)",
         {o.bin + "/bench_refsend", file, g, "24999", "veth0", "gso"},
         false},
        {"mcgrab -t", {o.mcgrab, "-t", "-g", g, "-p", "24999", "-i", "veth0"}, true},
        {"mcgrab -t --no-offload",
         {o.mcgrab, "-t", "--no-offload", "-g", g, "-p", "24999", "-i", "veth0"},
         true},
        {"mcgrab -x -c N",
         {o.mcgrab, "-x", "-c", std::to_string(o.send_count), "-g", g, "-p", "24999", "-i",
          "veth0"},
         false},
        {"mcgrab -x -c N --no-offload",
         {o.mcgrab, "-x", "--no-offload", "-c", std::to_string(o.send_count), "-g", g, "-p",
          "24999", "-i", "veth0"},
         false},
        {"mcgrab -x -H -c N",
         {o.mcgrab, "-x", "-H", "-c", std::to_string(o.send_count), "-g", g, "-p", "24999", "-i",
          "veth0"},
         false},
        {"mcgrab -x -H -c N --no-offload",
         {o.mcgrab, "-x", "-H", "--no-offload", "-c", std::to_string(o.send_count), "-g", g, "-p",
          "24999", "-i", "veth0"},
         false},
    };
    // Added last, so the rows before it keep their places; the reference is looked up below as the
    // first element of the list.
    if (have("/usr/bin/socat")) {
        list.push_back({"socat",
                        {"/usr/bin/socat", "-u", "-b", "1316", "OPEN:" + file,
                         "UDP6-SENDTO:[" + g + "]:24999,so-bindtodevice=veth0"},
                        false});
    }
    std::map<std::string, std::vector<double>> rate, cpu;
    for (int run = 0; run < o.runs; run++) {
        for (const auto &s : list) {
            // The clock runs from before the fork until reap returns, so starting and ending the
            // process count too. With 200000 blocks, 0.4 s is shown as 500000 datagrams/s.
            int64_t t0 = bench::now_ns();
            proc p = spawn(s.argv, "", o.out + "/send.err", s.from_stdin ? file : "");
            reap(&p, 60000);
            double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
            rate[s.name].push_back(static_cast<double>(o.send_count) / secs);
            cpu[s.name].push_back(p.cpu / static_cast<double>(o.send_count) * 1e6);
            std::fprintf(stderr, "send run %d %-28s %.0f/s cpu/M %.3f\n", run + 1, s.name.c_str(),
                         rate[s.name].back(), cpu[s.name].back());
        }
    }
    unlink(file.c_str());
    std::printf("### Send side\n\n%ld blocks of 1316 bytes from a file on tmpfs, %d run(s) "
                "(medians).\n\n",
                o.send_count, o.runs);
    std::printf("| sender | datagrams/s | vs socat | vs reference | CPU s per 1M |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    // Looks first whether there are socat results, because the [] operator would create an entry.
    // The 0 then turns the column into "-".
    double socat = rate.count("socat") ? median(rate["socat"]) : 0;
    // The comparison column refers to the fread + sendto row, which therefore has to stay first in
    // the list.
    double ref = median(rate[list[0].name]);
    for (const auto &s : list) {
        double r = median(rate[s.name]);
        std::printf("| %s | %.0f | %s | %.2fx | %.2f |\n", s.name.c_str(), r,
                    socat > 0 ? (std::to_string(r / socat).substr(0, 4) + "x").c_str() : "-",
                    r / ref, median(cpu[s.name]));
    }
    std::printf("\n");
}

// Registered receivers: 128 callback receivers against a plain epoll loop,
// side by side (in turn, the order changing from run to run) at a paced rate
// and with the sender as fast as it goes; then a buffered receiver left with
// a full buffer.
void registry_side(const options &o)
{
    // The runs of one rate and mode. The three vectors grow together, one value each per run.
    struct row {
        std::vector<double> delivered, rate, cpu;
    };
    // The first part is the label used in the keys and in the table, the second the rate passed to
    // bench_registry. The unpaced case is simply a rate far above what the sender reaches.
    const std::vector<std::pair<std::string, long>> rates = {{"100000", 100000},
                                                             {"unpaced", 100000000}};
    const char *const modes[] = {"registry", "epoll"};
    std::map<std::string, row> rows;
    for (int run = 0; run < o.runs; run++) {
        for (const auto &r : rates) {
            for (int m = 0; m < 2; m++) {
                // Swaps the two modes from run to run: run 0 is registry then epoll, run 1 epoll
                // then registry.
                const char *mode = modes[(m + run) % 2];
                std::string cmd = o.bin + "/bench_registry " + mode + " " +
                                  std::to_string(r.second) + " " + std::to_string(o.count);
                FILE *f = popen(cmd.c_str(), "r");
                long delivered = 0, count = 0;
                double secs = 0, cpu = 0;
                int silent = 0;
                // A run that fails is reported but still adds its values, zero where nothing was
                // read. The vectors so stay aligned, and the ratio further down can pair registry
                // run i with epoll run i.
                if (f == nullptr ||
                    std::fscanf(f, "delivered %ld of %ld in %lf s, cpu %lf s, silent receivers %d",
                                &delivered, &count, &secs, &cpu, &silent) != 5) {
                    std::fprintf(stderr, "bench_registry %s failed\n", mode);
                }
                if (f != nullptr) {
                    pclose(f);
                }
                std::string key = r.first + " " + mode;
                rows[key].delivered.push_back(static_cast<double>(delivered));
                rows[key].rate.push_back(secs > 0 ? static_cast<double>(delivered) / secs : 0);
                rows[key].cpu.push_back(delivered > 0 ? cpu / static_cast<double>(delivered) * 1e6
                                                      : 0);
                std::fprintf(
                    stderr,
                    "registry run %d %-8s %-9s delivered %ld/%ld %.0f/s cpu/M %.3f silent %d\n",
                    run + 1, r.first.c_str(), mode, delivered, count, rows[key].rate.back(),
                    rows[key].cpu.back(), silent);
            }
        }
    }
    // A second measurement, independent of the rows above: the process with a full buffer should
    // be seen for the CPU time it uses while nothing is read, so the figures are also collected as
    // text for each run.
    std::vector<double> full_cpu, full_secs, full_read_secs;
    std::string full_cpu_runs, full_read_runs;
    for (int run = 0; run < o.runs; run++) {
        FILE *f = popen((o.bin + "/bench_registry full 2").c_str(), "r");
        double secs = 0, cpu = 0, read_secs = 0;
        int got = 0, sent = 0;
        if (f == nullptr || std::fscanf(f, "full for %lf s, cpu %lf s, then read %d of %d in %lf s",
                                        &secs, &cpu, &got, &sent, &read_secs) != 5) {
            std::fprintf(stderr, "bench_registry full failed\n");
        }
        if (f != nullptr) {
            pclose(f);
        }
        full_cpu.push_back(cpu);
        full_secs.push_back(secs);
        full_read_secs.push_back(read_secs);
        char cell[64];
        std::snprintf(cell, sizeof cell, "%s%.3f", run > 0 ? "/" : "", cpu);
        full_cpu_runs += cell;
        std::snprintf(cell, sizeof cell, "%s%d of %d", run > 0 ? ", " : "", got, sent);
        full_read_runs += cell;
        std::fprintf(stderr, "registry run %d full buffer %.3f s cpu %.3f s read %d/%d in %.3f s\n",
                     run + 1, secs, cpu, got, sent, read_secs);
    }
    std::printf("### Registered receivers\n\n128 receivers on 128 groups, %ld datagrams of 1424 "
                "bytes round robin over them, %d run(s) (medians).\n\n",
                o.count, o.runs);
    std::printf(
        "| send rate/s | receivers | delivered | datagrams/s | CPU s per 1M | CPU vs epoll |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    // The ratio compares each run with the epoll loop's run of the same
    // round (the machine's speed drifts between rounds); the median of these.
    for (const auto &r : rates) {
        const row &epoll = rows[r.first + " epoll"];
        for (const char *mode : modes) {
            const row &x = rows[r.first + " " + mode];
            std::vector<double> ratio;
            for (size_t i = 0; i < x.cpu.size() && i < epoll.cpu.size(); i++) {
                // Runs in which the epoll loop has no CPU figure are left out, as they cannot
                // serve as a divisor. If none remain, median returns 0 and the column reads
                // "0.00x".
                if (epoll.cpu[i] > 0) {
                    ratio.push_back(x.cpu[i] / epoll.cpu[i]);
                }
            }
            std::printf("| %s | %s | %.0f | %.0f | %.2f | %.2fx |\n", r.first.c_str(),
                        std::strcmp(mode, "registry") == 0 ? "128 callback receivers"
                                                           : "plain epoll loop",
                        median(x.delivered), median(x.rate), median(x.cpu), median(ratio));
        }
    }
    std::printf("\nA buffered receiver with a full buffer and 4 more datagrams in its socket, "
                "left unread, %d run(s) (medians, and each run):\n\n",
                o.runs);
    std::printf(
        "| unread for s | CPU s of the process | CPU s per run | datagrams read afterwards, "
        "per run | s to read them all |\n");
    std::printf("|---:|---:|---|---|---:|\n");
    std::printf("| %.2f | %.3f | %s | %s | %.3f |\n\n", median(full_secs), median(full_cpu),
                full_cpu_runs.c_str(), full_read_runs.c_str(), median(full_read_secs));
}

// The 1-minute load average of the machine, from /proc/loadavg.
double load_average()
{
    // A result of -1 stands for a file that could not be opened or read. The callers take the
    // value before they start their processes, so it tells how busy the machine already was.
    double load = -1;
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(f);
    }
    return load;
}

// "a to b" of the values (or the one value), with prec decimals.
std::string range_text(std::vector<double> v, int prec)
{
    if (v.empty()) {
        return "-";
    }
    std::sort(v.begin(), v.end());
    char cell[96];
    // Compares the values themselves and not their printed form: 0.501 and 0.502 with two decimals
    // still print as "0.50 to 0.50".
    if (v.front() == v.back()) {
        std::snprintf(cell, sizeof cell, "%.*f", prec, v.front());
    } else {
        std::snprintf(cell, sizeof cell, "%.*f to %.*f", prec, v.front(), prec, v.back());
    }
    return cell;
}

// "a/b/c" of the values, with prec decimals.
std::string per_run_text(const std::vector<double> &v, int prec)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++) {
        char cell[48];
        std::snprintf(cell, sizeof cell, "%s%.*f", i > 0 ? "/" : "", prec, v[i]);
        s += cell;
    }
    return s;
}

// What the threads of a process have done so far: context switches
// (voluntary and not) and time on a CPU, per thread id.
struct thread_sample {
    // Running totals since the thread began, so only the difference of two samples describes a
    // period.
    long switches = 0;
    double cpu_s = 0;
};

// The map is ordered by thread id, and switches_of relies on that order to tell the threads of a
// process apart. A process that is gone gives an empty map; a thread that ends while the folder is
// read gives a sample of zeros.
std::map<long, thread_sample> sample_threads(pid_t pid)
{
    std::map<long, thread_sample> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (d == nullptr) {
        return threads;
    }
    while (struct dirent *e = readdir(d)) {
        // Thread folders are named by number; this drops "." and "..".
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        const std::string dir = base + "/" + e->d_name;
        thread_sample t;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind with position 0 is a test for a prefix. Since "nonvoluntary" does not begin
            // with "voluntary", each of the two lines is counted once and their sum is the number
            // of switches.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.switches += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
        // Time on a CPU in nanoseconds (finer than the clock ticks of stat).
        std::ifstream sched(dir + "/schedstat");
        // The first number of schedstat is the time spent running; the ones after it are not read.
        // If the file is missing, the CPU time stays 0.
        double run_ns = 0;
        if (sched >> run_ns) {
            t.cpu_s = run_ns / 1e9;
        }
        threads[std::atol(e->d_name)] = t;
    }
    closedir(d);
    return threads;
}

// Reads and drops what comes on fd (a terminal's master side, or -1 for
// none) until ms have passed; returns the bytes read.
long drain_for(int fd, int ms)
{
    // The terminal has to be read while the recorder is measured: once its buffer is full, a
    // writer blocks, and the counted wake-ups would no longer be those of normal work. The time
    // left is rounded down to whole milliseconds, so the return may come just under 1 ms early.
    const int64_t end = bench::now_ns() + static_cast<int64_t>(ms) * 1000000;
    long bytes = 0;
    for (;;) {
        const int64_t left_ms = (end - bench::now_ns()) / 1000000;
        if (left_ms <= 0) {
            return bytes;
        }
        if (fd < 0) {
            usleep(static_cast<useconds_t>(left_ms * 1000));
            continue;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left_ms)) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes += n;
            } else {
                // After the other side has closed, poll would report the descriptor as ready again
                // and again. Sleeping for the time left avoids a busy loop, which would take CPU
                // time on the machine being measured.
                usleep(static_cast<useconds_t>(left_ms * 1000));  // the other side is gone
            }
        }
    }
}

// Starts argv with standard output to out_path ("" = /dev/null) and
// standard error to a new pseudo-terminal of 200 columns, in a session of
// its own; *master is the terminal's other side, for the caller to read.
proc spawn_pty(const std::vector<std::string> &argv, const std::string &out_path, int *master)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A pseudo-terminal's other side can be opened only after grantpt and unlockpt. The caller
    // owns *master and has to close it once the child is reaped.
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        bench::die("posix_openpt");
    }
    // Copied into a string because ptsname returns a static buffer.
    const std::string slave = ptsname(*master);
    struct winsize ws = {};
    ws.ws_row = 50;
    ws.ws_col = 200;
    (void)ioctl(*master, TIOCSWINSZ, &ws);
    proc p;
    p.pid = fork();
    if (p.pid < 0) {
        bench::die("fork");
    }
    if (p.pid == 0) {
        // Has to come before the terminal is opened: a session leader without a controlling
        // terminal gets the first one it opens on Linux. The child is then tied to this terminal
        // and no longer gets a Ctrl-C typed at the driver's own.
        setsid();
        int err = open(slave.c_str(), O_RDWR);
        int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || out < 0 || in < 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        testproc::exec_argv(argv);
    }
    return p;
}

// Idle recorders: no datagram at all.  Each case is started, given a settle
// second, then its threads' context switches and CPU time are counted over
// the window; standard error either a pseudo-terminal (the status line on)
// or a file (off).
void idle_side(const options &o)
{
    // argv is a plain function pointer, so the lambdas below must not capture anything and get the
    // options as a parameter. Two cases may share a name and differ only in pty, hence the results
    // are kept by position and not by name.
    struct idle_case {
        std::string name;
        bool pty;
        std::vector<std::string> (*argv)(const options &, const std::string &group,
                                         const std::string &dir);
    };
    const auto ref = [](const options &op, const std::string &g, const std::string &dir) {
        return std::vector<std::string>{op.bin + "/bench_refrecv", g,        "23000", "veth1",
                                        dir + "/ref.bin",          "8388608"};
    };
    const auto raw = [](const options &op, const std::string &g, const std::string &) {
        return std::vector<std::string>{op.mcgrab, "-g", g, "-p", "23000", "-i", "veth1"};
    };
    const auto timed = [](const options &op, const std::string &g, const std::string &dir) {
        return std::vector<std::string>{op.mcgrab, "-f", "-w", "5",  "-G",    "60", "-d",
                                        dir,       "-g", g,    "-p", "23000", "-i", "veth1"};
    };
    const std::vector<idle_case> cases = {
        {"reference (recvmmsg, no time-out)", false, ref},
        {"mcgrab", false, raw},
        {"mcgrab", true, raw},
        {"mcgrab -f -w 5 -G 60", false, timed},
        {"mcgrab -f -w 5 -G 60", true, timed},
    };
    struct row {
        std::vector<double> wakeups, cpu_ms, load, pty_bytes;
        std::vector<std::string> threads;  // per run: wake-ups/s of each thread
    };
    std::vector<row> rows(cases.size());
    const std::string dir = o.out + "/idle.d";
    for (int run = 0; run < o.runs; run++) {
        for (size_t i = 0; i < cases.size(); i++) {
            // Starts one case further on in each run, like the receivers' table; c also selects
            // the row the results go to, so the printed order does not change.
            const size_t c = (i + static_cast<size_t>(run)) % cases.size();
            const idle_case &ic = cases[c];
            g_serial++;
            const std::string group = "ff18:5100::" + std::to_string(g_serial);
            (void)std::system(("rm -rf '" + dir + "'").c_str());
            mkdir(dir.c_str(), 0755);
            const double load = load_average();
            int master = -1;
            const auto argv = ic.argv(o, group, dir);
            proc p = ic.pty ? spawn_pty(argv, "", &master) : spawn(argv, "", o.out + "/idle.err");
            // A case that does not join adds nothing to its row, so its vectors can be shorter
            // than the number of runs; with no values the cells read "-" or stay empty.
            if (!testns::wait_for_membership(group.c_str(), "veth1", 5000)) {
                std::fprintf(stderr, "  %s never joined\n", ic.name.c_str());
                kill(p.pid, SIGKILL);
                reap(&p, 1000);
                if (master >= 0) {
                    close(master);
                }
                continue;
            }
            // Switches made while starting and joining are kept out of the window. The terminal is
            // read during this second too.
            drain_for(master, 1000);  // settle
            const auto before = sample_threads(p.pid);
            const int64_t t0 = bench::now_ns();
            const long bytes = drain_for(master, o.idle_seconds * 1000);
            // Taken before the signal, since ending the process would add switches of its own and
            // remove its folder from /proc.
            const auto after = sample_threads(p.pid);
            const double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
            kill(p.pid, SIGINT);
            reap(&p, 5000);
            if (master >= 0) {
                close(master);
            }
            long switches = 0;
            double cpu = 0;
            std::string threads;
            // A thread that began within the window has no earlier sample and counts from zero.
            // One that ended within it is missing from the second sample and is not counted.
            for (const auto &[tid, s] : after) {
                const auto b = before.find(tid);
                const long n = s.switches - (b != before.end() ? b->second.switches : 0);
                switches += n;
                cpu += s.cpu_s - (b != before.end() ? b->second.cpu_s : 0);
                char cell[32];
                std::snprintf(cell, sizeof cell, "%s%.1f", threads.empty() ? "" : " + ",
                              static_cast<double>(n) / secs);
                threads += cell;
            }
            row &r = rows[c];
            r.wakeups.push_back(static_cast<double>(switches) / secs);
            // CPU milliseconds per second of the window: 0.02 s over 10 s is 2 ms per s.
            r.cpu_ms.push_back(cpu * 1000 / secs);
            r.load.push_back(load);
            r.pty_bytes.push_back(static_cast<double>(bytes) / secs);
            r.threads.push_back(threads);
            std::fprintf(stderr,
                         "idle run %d %-34s %-8s wake-ups/s %.1f (%s) cpu ms/s %.3f "
                         "terminal bytes/s %.0f load %.2f\n",
                         run + 1, ic.name.c_str(), ic.pty ? "terminal" : "file", r.wakeups.back(),
                         threads.c_str(), r.cpu_ms.back(), r.pty_bytes.back(), load);
        }
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    std::printf("### Idle recorders\n\nNo datagram; context switches (voluntary and not) of all "
                "threads, and their CPU time, over %d s after a settle of 1 s; %d run(s) per "
                "case, in turn.\n\n",
                o.idle_seconds, o.runs);
    std::printf("| receiver | standard error | wake-ups/s | per run | per thread (each run) | CPU "
                "ms per s | terminal bytes/s | load average (1 min) |\n");
    std::printf("|---|---|---:|---|---|---:|---:|---|\n");
    for (size_t c = 0; c < cases.size(); c++) {
        const row &r = rows[c];
        std::string threads;
        for (const auto &t : r.threads) {
            threads += (threads.empty() ? "" : "; ") + t;
        }
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s |\n", cases[c].name.c_str(),
            cases[c].pty ? "terminal (status line)" : "file", range_text(r.wakeups, 1).c_str(),
            per_run_text(r.wakeups, 1).c_str(), threads.c_str(), range_text(r.cpu_ms, 3).c_str(),
            cases[c].pty ? range_text(r.pty_bytes, 0).c_str() : "-", range_text(r.load, 2).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Many channels: one receiver per group, N groups, one paced sender sending
// round robin over them (each group at the channel rate), 1316-byte
// datagrams; the reference set and the mcgrab set in turn, for each round.
struct channel_set_result {
    double cpu = 0;  // user + system seconds of all receivers, from wait4
    std::vector<double> each_cpu;
    long lost = 0;       // over all groups, from the sequence numbers
    // These receivers are left out of lost, so lost is the full figure only when this is 0; the
    // output adds a remark otherwise.
    long unchecked = 0;  // receivers whose file could not be checked
    long drops = 0;
    double sent_rate = 0;
    long maxrss_kib = 0;
    double load = 0;
    double switches_per_s = 0;  // of all receivers, while the sender sent
    std::string by_thread;      // the same by the thread's place in its process
    std::string cpu_by_thread;  // CPU s of all receivers while the sender sent, the same way
};

// Context switches and CPU time so far of the processes' threads, summed by
// the thread's place in its process in thread id order (the first is the
// main thread).
std::vector<thread_sample> switches_of(const std::vector<proc> &procs)
{
    // One entry per place, summed over the processes: 50 receivers of two threads each give two
    // entries, the second being the sum of the 50 second threads. The list grows with the largest
    // process, and one with fewer threads adds only to the first places.
    std::vector<thread_sample> n;
    for (const auto &p : procs) {
        size_t i = 0;
        for (const auto &t : sample_threads(p.pid)) {
            if (n.size() <= i) {
                n.push_back({});
            }
            n[i].switches += t.second.switches;
            n[i++].cpu_s += t.second.cpu_s;
        }
    }
    return n;
}

// Runs one set of receivers, all of one kind, from start to check. The caller passes a different
// round number for each set, and both the port and the groups are derived from it, so datagrams of
// one set cannot reach the next.
channel_set_result run_channel_set(const options &o, bool mcgrab, int round)
{
    channel_set_result res;
    const int n = o.channels;
    const long per_group = o.channel_rate * o.channel_seconds;
    const int port = 25000 + round % 1000;
    const std::string dir = o.out + "/channels.d";
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> groups, files;
    for (int k = 0; k < n; k++) {
        char g[64];
        // Both parts are written in hexadecimal and start at 1: set 0 has the groups 1:1, 1:2 and
        // so on, its fiftieth being 1:32.
        std::snprintf(g, sizeof g, "ff18:5200::%x:%x", round + 1, k + 1);
        groups.push_back(g);
        files.push_back(dir + "/" + std::to_string(k) + ".bin");
    }
    res.load = load_average();
    std::vector<proc> rx;
    for (int k = 0; k < n; k++) {
        const std::string err = dir + "/" + std::to_string(k) + ".err";
        if (mcgrab) {
            rx.push_back(
                spawn({o.mcgrab, "-q", "-g", groups[k], "-p", std::to_string(port), "-i", "veth1"},
                      files[k], err));
        } else {
            rx.push_back(spawn({o.bin + "/bench_refrecv", groups[k], std::to_string(port), "veth1",
                                files[k], "8388608"},
                               "", err));
        }
    }
    // All receivers are looked at even after one has failed, so that each missing one is named. A
    // single failure cancels the sending for the whole set, and all its receivers then count as
    // unchecked.
    bool joined = true;
    for (int k = 0; k < n; k++) {
        if (!testns::wait_for_membership(groups[k].c_str(), "veth1", 5000)) {
            std::fprintf(stderr, "  receiver %d never joined %s\n", k, groups[k].c_str());
            joined = false;
        }
    }
    if (joined) {
        usleep(100000);  // the receivers set their buffers right after the join
        const long drops0 = snmp6("Udp6RcvbufErrors");
        // The base for the figures by thread, read when the receivers are up, so their start-up is
        // not included. res.cpu further down covers their whole lives instead, which makes it the
        // larger sum.
        const std::vector<thread_sample> switches0 = switches_of(rx);
        const int64_t t0 = bench::now_ns();
        // Sender j sends to groups j, j + K, j + 2K, ...: one group's
        // datagrams come from one sender, in order.
        const int k_senders = std::max(1, std::min(o.channel_senders, n));
        std::vector<proc> tx;
        for (int j = 0; j < k_senders; j++) {
            std::string share;
            int count = 0;
            for (int k = j; k < n; k += k_senders) {
                share += (count++ > 0 ? "," : "") + groups[static_cast<size_t>(k)];
            }
            // The rate and the count grow with the share, which leaves each group at its own rate:
            // 13 groups at 1000/s for 10 s are 13000/s and 130000 datagrams.
            tx.push_back(
                spawn({o.bin + "/bench_sender", share, std::to_string(port), "veth0",
                       std::to_string(o.channel_rate * count), std::to_string(per_group * count),
                       "0", "1", std::to_string(o.channel_seconds * 2 + 5), "size=1316"},
                      "", dir + "/send" + std::to_string(j) + ".err"));
        }
        for (auto &t : tx) {
            // The limit is twice the nominal time plus 10 s, so 30 s for the default of 10.
            reap(&t, (o.channel_seconds * 2 + 10) * 1000);
        }
        const double window = static_cast<double>(bench::now_ns() - t0) / 1e9;
        // Read while the receivers are still running, as their /proc entries disappear when they
        // end. The window closes with the last sender, before the pause for draining.
        const std::vector<thread_sample> switches1 = switches_of(rx);
        for (size_t i = 0; i < switches1.size(); i++) {
            // A place that did not exist in the first sample starts from zero.
            const thread_sample b = i < switches0.size() ? switches0[i] : thread_sample{};
            const long d = switches1[i].switches - b.switches;
            res.switches_per_s += static_cast<double>(d) / window;
            char cell[32];
            std::snprintf(cell, sizeof cell, "%s%.0f", i > 0 ? " + " : "",
                          static_cast<double>(d) / window);
            res.by_thread += cell;
            std::snprintf(cell, sizeof cell, "%s%.2f", i > 0 ? " + " : "",
                          switches1[i].cpu_s - b.cpu_s);
            res.cpu_by_thread += cell;
        }
        for (int j = 0; j < k_senders; j++) {
            std::ifstream in(dir + "/send" + std::to_string(j) + ".err");
            std::string word, unit;
            long sent = 0;
            double secs = 0;
            if (in >> word >> sent >> word >> secs >> unit && secs > 0) {
                res.sent_rate += static_cast<double>(sent) / secs;
            }
        }
        usleep(300000);  // let the receivers drain their buffers
        res.drops = snmp6("Udp6RcvbufErrors") - drops0;
    }
    // All receivers are signalled before the first one is waited for, so they shut down side by
    // side. The loops cannot be merged without making each wait for the one before.
    for (auto &p : rx) {
        kill(p.pid, SIGINT);
    }
    for (auto &p : rx) {
        reap(&p, 5000);
        res.cpu += p.cpu;
        res.each_cpu.push_back(p.cpu);
        res.maxrss_kib = std::max(res.maxrss_kib, p.maxrss_kib);
    }
    // Each group has its own file and is checked for the numbers 0 to per_group - 1. Both kinds of
    // receiver record the whole 1316 bytes, so the record size and offset are the same.
    for (int k = 0; k < n; k++) {
        const std::string check =
            o.bin + "/bench_check " + files[k] + " " + std::to_string(per_group) + " 1316 16";
        FILE *c = popen(check.c_str(), "r");
        long received = 0, lost = -1, bad = 0, repeated = 0, disordered = 0;
        if (c == nullptr ||
            std::fscanf(c, "received %ld lost %ld bad %ld repeated %ld disordered %ld", &received,
                        &lost, &bad, &repeated, &disordered) != 5) {
            lost = -1;
        }
        if (c != nullptr) {
            pclose(c);
        }
        // Without a full join nothing was sent, so the result of the check says nothing and the
        // receiver is only counted.
        if (!joined || lost < 0) {
            res.unchecked++;
        } else {
            res.lost += lost;
        }
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    return res;
}

void channels_side(const options &o)
{
    std::vector<channel_set_result> ref, mc;
    for (int round = 0; round < o.runs; round++) {
        for (int m = 0; m < 2; m++) {
            // m = 0 is the reference and m = 1 is mcgrab. round * 2 + m numbers the sets 0, 1, 2,
            // 3 and so on, so no two sets get the same groups.
            channel_set_result r = run_channel_set(o, m == 1, round * 2 + m);
            std::fprintf(stderr,
                         "channels round %d %-9s sent %.0f/s lost %ld%s drops %ld cpu %.2f s "
                         "(each %s s; sending %s s) switches/s %.0f (%s) rss %ld KiB load %.2f\n",
                         round + 1, m == 1 ? "mcgrab" : "reference", r.sent_rate, r.lost,
                         r.unchecked > 0 ? " (some not checked)" : "", r.drops, r.cpu,
                         range_text(r.each_cpu, 3).c_str(), r.cpu_by_thread.c_str(),
                         r.switches_per_s, r.by_thread.c_str(), r.maxrss_kib, r.load);
            (m == 1 ? mc : ref).push_back(r);
        }
    }
    std::printf("### Many channels\n\n%d receivers, one per group, each group at %ld "
                "datagrams/s of 1316 bytes for %ld s (%ld/s in all, round robin over the groups "
                "from %d paced sender(s)); the reference set, then the mcgrab set, %d round(s); "
                "files on tmpfs.\n\n",
                o.channels, o.channel_rate, o.channel_seconds, o.channel_rate * o.channels,
                std::max(1, std::min(o.channel_senders, o.channels)), o.runs);
    std::printf("| round | receivers | sent/s | lost | host drops | CPU s of all %d | CPU s of "
                "each | mcgrab vs reference | CPU s while sending, by thread | wake-ups/s of all "
                "| by thread | max RSS MiB | load average (1 min) "
                "|\n",
                o.channels);
    std::printf("|---:|---|---:|---:|---:|---:|---|---:|---|---:|---|---:|---:|\n");
    std::vector<double> ratios, ref_cpu, mc_cpu;
    // Entry i of both vectors comes from the same round, so each ratio compares two sets that ran
    // one after the other.
    for (size_t i = 0; i < ref.size() && i < mc.size(); i++) {
        const double ratio = ref[i].cpu > 0 ? mc[i].cpu / ref[i].cpu : 0;
        ratios.push_back(ratio);
        ref_cpu.push_back(ref[i].cpu);
        mc_cpu.push_back(mc[i].cpu);
        for (int m = 0; m < 2; m++) {
            const channel_set_result &r = m == 1 ? mc[i] : ref[i];
            char lost[48];
            std::snprintf(lost, sizeof lost, "%ld%s", r.lost,
                          r.unchecked > 0 ? " (not all checked)" : "");
            std::printf(
                "| %zu | %s | %.0f | %s | %ld | %.2f | %s | %s | %s | %.0f | %s | %.0f | %.2f |\n",
                i + 1, m == 1 ? "mcgrab" : "reference", r.sent_rate, lost, r.drops, r.cpu,
                range_text(r.each_cpu, 3).c_str(),
                m == 1 ? (std::to_string(ratio).substr(0, 4) + "x").c_str() : "-",
                r.cpu_by_thread.c_str(), r.switches_per_s, r.by_thread.c_str(),
                static_cast<double>(r.maxrss_kib) / 1024.0, r.load);
        }
    }
    std::printf("\nCPU s of all %d receivers: reference %s, mcgrab %s; mcgrab vs reference per "
                "round %s (%s).\n\n",
                o.channels, range_text(ref_cpu, 2).c_str(), range_text(mc_cpu, 2).c_str(),
                per_run_text(ratios, 2).c_str(), range_text(ratios, 2).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    std::vector<std::string> pos;
    bool only_idle = false, only_channels = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the following argument as the value and moves i past it. At the end of the line it
        // yields an empty string, which the number options read as 0 and then raise to their
        // minimum: a final "--runs" means 1 run.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--quick") {
            o.runs = 1;
            o.count = 100000;
            o.send_count = 100000;
        } else if (a == "--runs") {
            // At least one run: receive_table takes the maximum over the runs and needs a value
            // there. The other lower limits likewise keep counts and divisors above zero;
            // bench_check also refuses a count of 0.
            o.runs = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--count") {
            o.count = std::max(1L, std::atol(next().c_str()));
        } else if (a == "--rates") {
            // The list given replaces the default rates and does not add to them.
            o.rates.clear();
            for (const auto &r : split(next())) {
                o.rates.push_back(std::atol(r.c_str()));
            }
        } else if (a == "--stalled-rates") {
            o.stalled_rates.clear();
            for (const auto &r : split(next())) {
                o.stalled_rates.push_back(std::atol(r.c_str()));
            }
        } else if (a == "--no-stalled") {
            o.stalled_side = false;
        } else if (a == "--senders") {
            o.senders = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--plain-sender") {
            o.plain_sender = true;
        } else if (a == "--train") {
            o.train = std::min(45, std::max(1, std::atoi(next().c_str())));
        } else if (a == "--only") {
            o.only = split(next());
        } else if (a == "--no-receive") {
            o.receive_side = false;
        } else if (a == "--no-send") {
            o.send_side = false;
        } else if (a == "--no-registry") {
            o.registry_side = false;
        } else if (a == "--no-rotation") {
            o.rotation_side = false;
        } else if (a == "--no-idle") {
            o.idle_side = false;
        } else if (a == "--idle-seconds") {
            o.idle_seconds = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--no-channels") {
            o.channels_side = false;
        } else if (a == "--channels") {
            o.channels = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--channel-rate") {
            o.channel_rate = std::max(1L, std::atol(next().c_str()));
        } else if (a == "--channel-senders") {
            o.channel_senders = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--channel-seconds") {
            o.channel_seconds = std::max(1L, std::atol(next().c_str()));
        } else if (a == "--only-idle") {
            only_idle = true;
        } else if (a == "--only-channels") {
            only_channels = true;
        } else if (a == "--ipv4") {
            o.ipv4 = true;
        } else if (a == "--rtp-ts") {
            o.rtp_ts = true;
        } else if (a == "--base-mcgrab") {
            o.base_mcgrab = next();
        } else {
            // An option that is not known ends up here as well, and the count of positional
            // arguments below then normally leads to the usage message.
            pos.push_back(a);
        }
    }
    // Applied after all arguments are read, so its place among them does not matter and it
    // overrides --no-idle and --no-channels. Both flags together run both sections.
    if (only_idle || only_channels) {
        o.receive_side = o.send_side = o.registry_side = o.rotation_side = false;
        o.idle_side = only_idle;
        o.channels_side = only_channels;
    }
    if (pos.size() != 3) {
        std::fprintf(stderr, "usage: %s [options] BIN_DIR MCGRAB OUT_DIR\n", argv[0]);
        return 2;
    }
    o.bin = pos[0];
    o.mcgrab = pos[1];
    o.out = pos[2];
    // A write to a closed pipe now fails with an error instead of ending the driver, which would
    // leave its children running and its files in place.
    signal(SIGPIPE, SIG_IGN);
    if (o.receive_side) {
        receive_side(o);
    }
    if (o.rotation_side && !o.rtp_ts) {  // the rotated files are checked as 1424-byte frames
        rotation_side(o);
    }
    if (o.send_side) {
        send_side(o);
    }
    // A build without bench_registry just leaves this section out.
    if (o.registry_side && have((o.bin + "/bench_registry").c_str())) {
        registry_side(o);
    }
    if (o.idle_side) {
        idle_side(o);
    }
    if (o.channels_side) {
        channels_side(o);
    }
    return 0;
}
