#include "recording_output.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "clock.h"
#include "coalesced.h"
#include "escape.h"
#include "hook.h"
#include "mcast.h"
#include "recording_files.h"
#include "settings.h"

namespace {

// One warning line when the kernel dropped datagrams during the file or
// period (losses of this host, not of the network), and one when the
// recorder's queue to the output did; worded as in mcgrab(1), DIAGNOSTICS.
void report_host_drops(uint32_t new_drops, uint32_t new_queue_drops)
{
    if (new_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this host, its receive buffer was full "
                     "(see -b)\n",
                     new_drops);
    }
    if (new_queue_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this recorder, its queue to the output "
                     "was full (see -Q)\n",
                     new_queue_drops);
    }
}

// The bytes that a period's writes did not get into name.
void report_unwritten(uint64_t failed, const char *name)
{
    if (failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(failed), quoted(name).c_str());
    }
}

// The line of a file or period whose stream came damaged (stream is null in
// header mode), worded as in mcgrab(1), DIAGNOSTICS.
void report_damage(const stream_check *stream)
{
    if (stream == nullptr) {
        return;
    }
    const stream_counters &c = stream->counters();
    if (c.cc_errors == 0 && c.ts_sync_errors == 0 && c.ts_transport_errors == 0 &&
        c.rtp_lost == 0) {
        return;
    }
    std::fprintf(stderr,
                 "Warning: stream damaged: %llu continuity errors, %llu sync errors, %llu "
                 "transport errors, %llu RTP datagrams lost\n",
                 static_cast<unsigned long long>(c.cc_errors),
                 static_cast<unsigned long long>(c.ts_sync_errors),
                 static_cast<unsigned long long>(c.ts_transport_errors),
                 static_cast<unsigned long long>(c.rtp_lost));
}

// -u: where the bytes of an RTP datagram to write are (its payload); other
// datagrams are written whole.
void strip_rtp(const unsigned char **data, uint32_t *len)
{
    rtp_view v;
    if (rtp_parse(*data, *len, &v)) {
        *data += v.payload_offset;
        *len = v.payload_len;
    }
}

// The report of a kept file: its name and packet count, the damage of its
// stream, in header mode the warnings of its counters; then the bytes that
// did not reach it.
// Every line is worded as in mcgrab(1), DIAGNOSTICS, which scripts read:
// the brackets stay (empty without -i), and the count is called "packets"
// although it counts datagrams (in header mode 1408-byte slots).
void print_file_report(const char *ifname, const char *name, uint64_t packets,
                       const frame_counters *frames, const stream_check *stream, uint64_t failed)
{
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n", ifname != nullptr ? ifname : "",
                 quoted(name).c_str(), static_cast<unsigned long long>(packets));
    report_damage(stream);
    if (frames != nullptr && frames->lost != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %u frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     frames->lost, FRAME_PAYLOAD_SIZE);
    }
    if (frames != nullptr && frames->late != 0) {
        std::fprintf(stderr, "Warning: %u late or repeated frames dropped\n", frames->late);
    }
    if (frames != nullptr && frames->stray != 0) {
        std::fprintf(stderr, "Warning: %u stray frames dropped\n", frames->stray);
    }
    report_unwritten(failed, name);
}

}  // namespace

int64_t timespec_ms(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

recording_output::recording_output(const mcgrab_settings *s, const std::atomic<bool> *give_up,
                                   const std::atomic<uint32_t> *queue_drops)
    : s_(s), give_up_(give_up), queue_drops_(queue_drops),
      status_(STDERR_FILENO, s->quiet), policy_{static_cast<int64_t>(s->rotate_seconds) * 1000,
                                                s->rotate_size},
      sink_(give_up)
{}

recording_output::~recording_output()
{
    abandon();
    if (dirfd_ >= 0) {
        close(dirfd_);
    }
    if (summary_fd_ >= 0) {
        close(summary_fd_);
    }
}

bool recording_output::start(udp_context *ctx, int64_t now_ms)
{
    // The counts of the host's and the queue's drops are the run's own from
    // zero: the socket was opened for this run, and what it dropped before
    // the first file began (between the join and now) counts too.
    ctx_ = ctx;
    start_ms_ = now_ms;
    if (s_->write_files) {
        dirfd_ = recording_dir_open(s_->dir);
        if (dirfd_ < 0) {
            // Word for word, line break and all, as in mcgrab(1),
            // DIAGNOSTICS; the caller ends the run with status 255.
            std::perror("Cannot open file for writing\n");
            return false;
        }
    }
    if (s_->summary_path != nullptr) {
        summary_fd_ = summary_open(s_->summary_path);
        if (summary_fd_ < 0) {
            std::fprintf(stderr, "mcgrab: cannot open summary file %s: %s\n",
                         quoted(s_->summary_path).c_str(), std::strerror(errno));
        }
    }
    if (s_->write_files && (s_->max_files > 0 || s_->min_free > 0)) {
        ring_ = std::make_unique<file_ring>(dirfd_, stderr);
    }
    if (s_->hook != nullptr) {
        hooks_ = std::make_unique<hook_runner>(
            s_->hook,
            [this](const char *path, int err) {
                status_.clear();
                std::fprintf(stderr, "mcgrab: cannot run %s for %s: %s\n", quoted(s_->hook).c_str(),
                             quoted(path).c_str(), std::strerror(err));
            },
            [this](const std::string &path) {
                if (ring_ != nullptr) {
                    ring_->hook_ended(path);
                }
            });
    }
    return true;
}

uint32_t recording_output::host_drop_count() const
{
    uint32_t drops = 0;
    return ctx_ != nullptr && udp_receive_drops(ctx_, &drops) == 0 ? drops : 0;
}

output_status recording_output::begin()
{
    fd_ = -1;
    out_name_ = "standard output";
    datagrams_ = 0;
    bytes_ = 0;
    have_datagram_ = false;
    unflushed_ = false;
    first_real_ = {};
    last_real_ = {};
    first_ms_ = 0;
    aligned_end_ns_ = 0;
    error_reported_ = false;
    check_.new_file();
    int fd = STDOUT_FILENO;
    if (s_->write_files) {
        check_space(monotonic_ms(), true);
        temp_file_result r;
        fd = temp_file_create(dirfd_, &r);
        status_.clear();
        temp_file_report(&r, s_->dir, stderr);
        if (fd < 0) {
            if (r.status != TEMP_FILE_CANNOT_CREATE) {
                return output_status::failed;
            }
            errno = r.error;
            // Word for word, line break and all (perror adds ": reason"
            // on the line after it), as in mcgrab(1), DIAGNOSTICS; the run
            // then ends with status 255 (EXIT STATUS).
            std::perror("Cannot open file for writing\n");
            return output_status::no_file;
        }
        fd_ = fd;
        out_name_ = TEMP_FILE_NAME;
    }
    sink_.attach(fd);
    open_ = true;
    return output_status::ok;
}

void recording_output::abandon()
{
    pending_count_ = 0;
    sink_.detach();  // standard output stays open
    open_ = false;
    if (fd_ >= 0) {
        close(fd_);  // the temporary file stays as it is
        fd_ = -1;
    }
}

output_status recording_output::next_file(summary_end end, const frame_counters *frames)
{
    return finish(end, frames) ? begin() : output_status::failed;
}

output_status recording_output::before_datagram(uint64_t bytes, int64_t arrival_ns,
                                                const frame_counters *frames, bool *ended)
{
    *ended = false;
    if (!time_up_ns(arrival_ns) && !full_before(bytes)) {
        return output_status::ok;
    }
    *ended = true;
    return next_file(summary_end::rotate, frames);
}

output_status recording_output::record(const unsigned char *data, uint32_t len, int64_t arrival_ns)
{
    const unsigned char *out = data;
    uint32_t n = len;
    if (s_->strip_rtp) {
        strip_rtp(&out, &n);
    }
    bool ended = false;
    const output_status st = before_datagram(n, arrival_ns, nullptr, &ended);
    if (st != output_status::ok) {
        return st;
    }
    inspect_later(data, len);  // in the file it goes into
    if (n > 0) {
        add(out, n);
    }
    wrote(n);
    datagram(ns_timespec(arrival_ns));
    return check_writes() ? output_status::ok : output_status::failed;
}

output_status recording_output::record_coalesced(const unsigned char *data, uint32_t len,
                                                 uint32_t segment, int64_t arrival_ns)
{
    const uint32_t count = coalesced_count(len, segment);
    if (count == 1) {
        return record(data, len, arrival_ns);
    }
    if (!s_->strip_rtp) {
        bool ended = false;
        const output_status st = before_datagram(segment, arrival_ns, nullptr, &ended);
        if (st != output_status::ok) {
            return st;
        }
        // The first datagram always goes into a file, the others only where
        // -C leaves room for them.
        if (!rotation_before(policy_, true, bytes_, len)) {
            inspect_later(data, len, segment);
            add(data, len);
            wrote(len);
            datagram(ns_timespec(arrival_ns), count);
            return check_writes() ? output_status::ok : output_status::failed;
        }
    }
    for (uint32_t at = 0; at < len; at += segment) {
        const output_status st =
            record(data + at, len - at < segment ? len - at : segment, arrival_ns);
        if (st != output_status::ok) {
            return st;
        }
    }
    return output_status::ok;
}

void recording_output::record_unwritten(const unsigned char *data, uint32_t len, int64_t arrival_ns)
{
    const unsigned char *out = data;
    uint32_t n = len;
    if (s_->strip_rtp) {
        strip_rtp(&out, &n);
    }
    inspect_pending();  // in order
    check_.datagram(data, len);
    unwritten(n);
    datagram(ns_timespec(arrival_ns));
}

output_status recording_output::end_if_due(int64_t now_ms, const frame_counters *frames,
                                           bool *ended)
{
    *ended = false;
    if (!time_up(now_ms) || giving_up()) {
        return output_status::ok;
    }
    *ended = true;
    return next_file(summary_end::rotate, frames);
}

bool recording_output::time_up(int64_t now_ms) const
{
    if (s_->align) {
        return have_datagram_ && now_ms * 1000000 >= aligned_end_ns_ + kAlignLateNs;
    }
    return time_up_ns(now_ms * 1000000);
}

bool recording_output::time_up_ns(int64_t now_ns) const
{
    if (s_->align) {
        return have_datagram_ && now_ns >= aligned_end_ns_;
    }
    return rotation_time_up(policy_, have_datagram_, first_ms_, now_ns / 1000000);
}

bool recording_output::full_before(uint64_t next_bytes) const
{
    return next_bytes != 0 && rotation_before(policy_, have_datagram_, bytes_, next_bytes);
}

void recording_output::wrote(uint64_t bytes)
{
    bytes_ += bytes;
    total_bytes_ += bytes;
}

namespace {

int64_t timespec_ns(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void recording_output::datagram(const struct timespec &arrival, uint32_t count)
{
    datagrams_ += count;
    total_datagrams_ += count;
    unflushed_ = true;
    if (!have_datagram_) {
        // The wall clock against the monotonic one, read side by side: the
        // file's times are its arrivals on the monotonic clock moved by
        // this, so that they agree with -G and follow each other.  The
        // offset of the file before is kept unless the wall clock was set
        // meanwhile (by more than a second), so that a file never ends
        // later than the next one begins.
        struct timespec real;
        struct timespec mono;
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const int64_t offset = timespec_ns(real) - timespec_ns(mono);
        const int64_t step = offset - real_offset_ns_;
        if (!have_offset_ || step > kClockStepNs || step < -kClockStepNs) {
            real_offset_ns_ = offset;
            have_offset_ = true;
        }
        first_real_ = ns_timespec(timespec_ns(arrival) + real_offset_ns_);
        first_ms_ = timespec_ms(arrival);
        have_datagram_ = true;
        if (s_->align) {
            // The local boundary after the first datagram, on the
            // monotonic clock by the same offset.
            const time_t end = rotation_aligned_end(first_real_.tv_sec, s_->rotate_seconds);
            aligned_end_ns_ = end < 0
                                  ? timespec_ns(arrival) + int64_t{s_->rotate_seconds} * 1000000000
                                  : static_cast<int64_t>(end) * 1000000000 - real_offset_ns_;
        }
    }
    last_real_ = ns_timespec(timespec_ns(arrival) + real_offset_ns_);
}

bool recording_output::check_writes()
{
    const output_account &a = sink_.account();
    if (a.first_error != 0 && !error_reported_) {
        status_.clear();
        std::fprintf(stderr, "mcgrab: write error on %s: %s\n", quoted(out_name_).c_str(),
                     std::strerror(a.first_error));
        error_reported_ = true;
    }
    return !a.broken_pipe;
}

bool recording_output::flush()
{
    write_pending();
    unflushed_ = false;
    return check_writes();
}

bool recording_output::flush_if_due()
{
    return !unflushed_ || flush();
}

void recording_output::write_summary(summary_end end, const char *path,
                                     const frame_counters *frames, uint32_t new_drops,
                                     uint32_t new_queue_drops)
{
    if (summary_fd_ < 0) {
        return;
    }
    const char *groups[MCG_LIST_MAX];
    const int count = s_->received_group_count;
    for (int i = 0; i < count; i++) {
        groups[i] = s_->groups[i].canonical;
    }
    file_summary sum = {};
    sum.file = path;
    sum.groups = groups;
    sum.group_count = count;
    sum.port = s_->port;
    sum.interface = s_->ifname;
    sum.have_datagram = have_datagram_;
    sum.first = first_real_;
    sum.last = last_real_;
    sum.datagrams = datagrams_;
    sum.bytes = sink_.account().written;
    sum.unwritten_bytes = sink_.account().failed;
    if (frames != nullptr) {
        sum.frames = frames->frames;
        sum.lost_frames = frames->lost;
        sum.late_frames = frames->late;
        sum.stray_frames = frames->stray;
        sum.short_datagrams = frames->shorts;
    }
    sum.host_drops = new_drops;
    sum.queue_drops = new_queue_drops;
    sum.end = end;
    if (frames != nullptr) {
        sum.payload = "frames";
    } else if (have_datagram_) {
        sum.payload = payload_kind_name(check_.kind());
        sum.stream = check_.counters();
    }
    if (summary_append(summary_fd_, summary_line(sum)) != 0) {
        std::fprintf(stderr, "mcgrab: cannot write the summary to %s: %s\n",
                     quoted(s_->summary_path).c_str(), std::strerror(errno));
    }
}

bool recording_output::finish(summary_end end, const frame_counters *frames)
{
    write_pending();
    status_.clear();
    (void)check_writes();
    sink_.detach();
    open_ = false;
    const output_account &acct = sink_.account();
    if (acct.broken_pipe) {
        return false;
    }
    // The drops since those the file before reported (or since the run
    // began): also those between two files, and those of a file that
    // leaves nothing, go into the next report.  The counts wrap at 2^32.
    const uint32_t host_drops = host_drop_count();
    const uint32_t queue_drops = queue_drop_count();
    const uint32_t new_drops = host_drops - drops_base_;
    const uint32_t new_queue_drops = queue_drops - queue_drops_base_;
    const auto reported = [&] {
        drops_base_ = host_drops;
        queue_drops_base_ = queue_drops;
    };
    const stream_check *stream = frames == nullptr ? &check_ : nullptr;
    if (!s_->write_files) {
        report_damage(stream);
        report_unwritten(acct.failed, out_name_);
        report_host_drops(new_drops, new_queue_drops);
        reported();
        write_summary(end, nullptr, frames, new_drops, new_queue_drops);
        return true;
    }
    const int fd = fd_;
    fd_ = -1;
    if (!have_datagram_) {
        temp_file_discard(dirfd_, fd);  // a file without a datagram leaves nothing
        close(fd);
        return true;
    }
    char name[LOG_NAME_SIZE];
    const bool numbered = s_->rotate_seconds != 0 || s_->rotate_size != 0;
    int kept = temp_file_keep(dirfd_, fd, first_real_.tv_sec, numbered ? files_kept_ + 1 : 0,
                              &names_, name, sizeof name);
    int err = errno;
    struct stat kept_stat {};
    const bool known = kept == 0 && fstat(fd, &kept_stat) == 0;
    close(fd);
    char temp[PATH_MAX + LOG_NAME_SIZE];
    (void)recording_path(s_->dir, TEMP_FILE_NAME, temp, sizeof temp);
    if (kept != 0) {
        const std::string q = quoted(temp);
        std::fprintf(stderr, "mcgrab: cannot rename %s to %s: %s (the recording stays in %s)\n",
                     q.c_str(), name, std::strerror(err), q.c_str());
        return false;
    }
    files_kept_++;
    char path[PATH_MAX + LOG_NAME_SIZE];
    (void)recording_path(s_->dir, name, path, sizeof path);
    print_file_report(s_->ifname, path, frames != nullptr ? frames->frames : datagrams_, frames,
                      stream, acct.failed);
    report_host_drops(new_drops, new_queue_drops);
    reported();
    write_summary(end, path, frames, new_drops, new_queue_drops);
    if (ring_ != nullptr && known) {
        ring_->add(name, path, kept_stat, hooks_ != nullptr);
    }
    if (hooks_ != nullptr) {
        hooks_->submit(path);
    }
    trim_files(true);
    return true;
}

void recording_output::trim_files(bool in_order)
{
    if (ring_ != nullptr && s_->max_files > 0) {
        ring_->keep_at_most(static_cast<size_t>(s_->max_files), in_order,
                            [this] { status_.clear(); });
    }
}

void recording_output::check_space(int64_t now_ms, bool now)
{
    if (ring_ == nullptr || s_->min_free == 0 ||
        (!now && space_checked_ms_ >= 0 && now_ms - space_checked_ms_ < kSpaceCheckMs)) {
        return;
    }
    space_checked_ms_ = now_ms;
    for (;;) {
        struct statvfs vfs;
        if (fstatvfs(dirfd_, &vfs) != 0) {
            return;  // not told: as it was
        }
        const auto free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        space_low_ = free < s_->min_free;
        if (!space_low_ ||
            ring_->remove_oldest(false, [this] { status_.clear(); }) == file_ring::step::none) {
            return;
        }
    }
}

void recording_output::notify_tick(int64_t now_ms)
{
    notify_.tick(now_ms, [&] {
        const status_counters c = counters(now_ms, nullptr);
        // The rate of the bytes since the STATUS before, as the status line's.
        const int64_t ms = notified_ms_ >= 0 ? now_ms - notified_ms_ : 0;
        const double mbit = ms > 0 ? static_cast<double>(c.bytes - notified_bytes_) * 8.0 /
                                         (static_cast<double>(ms) * 1000.0)
                                   : 0.0;
        notified_ms_ = now_ms;
        notified_bytes_ = c.bytes;
        char text[224];
        int n = std::snprintf(text, sizeof text, "%llu datagrams, %.2f Mbit/s, %llu dropped",
                              static_cast<unsigned long long>(c.datagrams), mbit,
                              static_cast<unsigned long long>(c.drops) + c.queue_drops);
        // The stream damage of the run so far, as the status line shows it.
        if (c.show_cc_errors && n > 0 && static_cast<size_t>(n) < sizeof text) {
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %llu cc errors",
                               static_cast<unsigned long long>(c.cc_errors));
        }
        if (c.show_rtp_lost && n > 0 && static_cast<size_t>(n) < sizeof text) {
            (void)std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %llu RTP lost",
                                static_cast<unsigned long long>(c.rtp_lost));
        }
        return std::string(text);
    });
}

void recording_output::poll_hooks(int64_t now_ms)
{
    if (hooks_ != nullptr && now_ms - hooks_polled_ms_ >= kHookPollMs) {
        hooks_polled_ms_ = now_ms;
        hooks_->poll();
        trim_files(true);
    }
}

void recording_output::end_run()
{
    if (hooks_ != nullptr) {
        hooks_->start_all();
    }
    // The files whose hooks still run are left.
    trim_files(false);
}

int64_t recording_output::wait_ms(int64_t now_ms, bool in_file) const
{
    int64_t next = -1;
    const auto sooner = [&next](int64_t t) {
        if (t >= 0 && (next < 0 || t < next)) {
            next = t;
        }
    };
    if (hooks_ != nullptr && (hooks_->running() > 0 || hooks_->waiting() > 0)) {
        sooner(hooks_polled_ms_ + kHookPollMs);
    }
    sooner(notify_.next_ms());
    if (ring_ != nullptr && s_->min_free > 0) {
        sooner(space_checked_ms_ + kSpaceCheckMs);
    }
    if (in_file) {
        sooner(status_.next_ms(now_ms));
        if (have_datagram_ && s_->align) {
            // time_up's moment, rounded up to the next millisecond.
            sooner((aligned_end_ns_ + kAlignLateNs + 999999) / 1000000);
        } else if (have_datagram_ && policy_.max_ms > 0) {
            sooner(first_ms_ + policy_.max_ms);
        }
    }
    if (next < 0) {
        return -1;
    }
    return next > now_ms ? next - now_ms : 0;
}

status_counters recording_output::counters(int64_t now_ms, std::string *file) const
{
    status_counters c;
    c.elapsed_ms = now_ms - start_ms_;
    c.datagrams = total_datagrams_;
    c.bytes = total_bytes_;
    c.drops = host_drop_count();  // the run's own, from zero (see start)
    c.queue_drops = queue_drop_count();
    c.show_cc_errors = check_.run_had_ts();
    c.cc_errors = check_.run_cc_errors();
    c.show_rtp_lost = check_.run_had_rtp();
    c.rtp_lost = check_.run_rtp_lost();
    c.file = "standard output";
    if (file != nullptr && s_->write_files) {
        char temp[PATH_MAX + LOG_NAME_SIZE];
        (void)recording_path(s_->dir, TEMP_FILE_NAME, temp, sizeof temp);
        *file = quoted(temp);
        c.file = file->c_str();
    }
    return c;
}

void recording_output::tick(int64_t now_ms)
{
    if (!status_.due(now_ms)) {
        return;
    }
    std::string shown;
    const status_counters c = counters(now_ms, &shown);
    status_.tick(now_ms, c);
}

void recording_output::print_status(int64_t now_ms)
{
    std::string shown;
    const status_counters c = counters(now_ms, &shown);
    const int64_t since = printed_ms_ >= 0 ? printed_ms_ : start_ms_;
    const std::string text = status_text(c, c.bytes - printed_bytes_, now_ms - since, 0);
    printed_ms_ = now_ms;
    printed_bytes_ = c.bytes;
    status_.clear();
    std::fprintf(stderr, "%s\n", text.c_str());
}
