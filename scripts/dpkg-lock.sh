# Waiting for the package manager's locks, for scripts that run apt-get or
# dpkg: sourced (". scripts/dpkg-lock.sh"), it defines
#
#   dpkg_lock_wait WHO       waits until no process holds a lock of dpkg or
#                            apt, at most MCGRAB_DPKG_LOCK_WAIT seconds (300);
#                            says on standard error that it waits, and for
#                            whom.  Status 1 when the lock is still held then.
#   dpkg_lock_run WHO LOG CMD [ARG...]
#                            runs CMD with its output appended to LOG once the
#                            locks are free; when CMD fails because another
#                            process took a lock meanwhile, waits and runs it
#                            again, within the same bound.  CMD's status.
#
# dpkg does not wait for its lock at all, and apt-get only for dpkg's own
# (DPkg::Lock::Timeout), not for its lists or archives.  A lock is held when
# /proc/locks has an entry on its file's device and inode: that shows the
# fcntl locks that dpkg and apt take, and flock locks too, with no further
# tool.
# shellcheck shell=sh

dpkg_lock_files="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"

# The process that holds one of the locks, or nothing when none is held.
# (Its variables begin with _dl_: the callers' own are left alone.)
dpkg_lock_holder() {
    for _dl_f in $dpkg_lock_files; do
        [ -e "$_dl_f" ] || continue
        _dl_dev=$(stat -L -c '%d' "$_dl_f" 2>/dev/null) || continue
        _dl_ino=$(stat -L -c '%i' "$_dl_f" 2>/dev/null) || continue
        # /proc/locks names a file as MAJOR:MINOR:INODE, the device numbers
        # in two-digit hexadecimal (the encoding of Linux's dev_t).
        _dl_key=$(printf '%02x:%02x:%s' $(((_dl_dev >> 8) & 0xfff)) \
            $(((_dl_dev & 0xff) | ((_dl_dev >> 12) & 0xfff00))) "$_dl_ino")
        # A line with "->" is a process waiting for the lock, not holding it.
        _dl_pid=$(awk -v key="$_dl_key" '$2 != "->" && $6 == key { print $5; exit }' \
            /proc/locks 2>/dev/null || true)
        if [ -n "$_dl_pid" ]; then
            echo "$_dl_pid"
            return 0
        fi
    done
    return 0
}

dpkg_lock_deadline() {
    echo $(($(date +%s) + ${MCGRAB_DPKG_LOCK_WAIT:-300}))
}

# dpkg_lock_wait WHO [DEADLINE]
dpkg_lock_wait() {
    _dl_deadline=${2:-$(dpkg_lock_deadline)}
    _dl_said=false
    while _dl_holder=$(dpkg_lock_holder) && [ -n "$_dl_holder" ]; do
        if ! $_dl_said; then
            _dl_name=$(cat "/proc/$_dl_holder/comm" 2>/dev/null || true)
            echo "$1: waiting for the package manager's lock, held by process" \
                "$_dl_holder${_dl_name:+ ($_dl_name)}, at most ${MCGRAB_DPKG_LOCK_WAIT:-300} s" >&2
            _dl_said=true
        fi
        if [ "$(date +%s)" -ge "$_dl_deadline" ]; then
            echo "$1: the package manager's lock is still held, by process $_dl_holder; given up" >&2
            return 1
        fi
        sleep 1
    done
    if $_dl_said; then
        echo "$1: the package manager's lock is free; going on" >&2
    fi
    return 0
}

# dpkg_lock_run WHO LOG CMD [ARG...]
dpkg_lock_run() {
    _dl_who=$1
    _dl_log=$2
    shift 2
    _dl_run_deadline=$(dpkg_lock_deadline)
    _dl_retold=false
    while :; do
        dpkg_lock_wait "$_dl_who" "$_dl_run_deadline" || return 1
        _dl_attempt=$(mktemp "${TMPDIR:-/tmp}/mcgrab-dpkg.XXXXXX")
        _dl_status=0
        "$@" >"$_dl_attempt" 2>&1 || _dl_status=$?
        # The messages of apt ("Could not get lock ...") and of dpkg ("...
        # lock was locked by another process ...") when a lock is taken:
        # the command did nothing, and runs again once the lock is free.
        if [ "$_dl_status" -ne 0 ] &&
            grep -q -E 'Could not get lock|locked by another process' "$_dl_attempt"; then
            if [ "$(date +%s)" -ge "$_dl_run_deadline" ]; then
                cat "$_dl_attempt" >>"$_dl_log"
                rm -f "$_dl_attempt"
                echo "$_dl_who: the package manager's lock is still held; given up" >&2
                return "$_dl_status"
            fi
            rm -f "$_dl_attempt"
            if ! $_dl_retold; then
                echo "$_dl_who: another process holds the package manager's lock; waiting," \
                    "at most ${MCGRAB_DPKG_LOCK_WAIT:-300} s" >&2
                _dl_retold=true
            fi
            sleep 1
            continue
        fi
        cat "$_dl_attempt" >>"$_dl_log"
        rm -f "$_dl_attempt"
        return "$_dl_status"
    done
}
