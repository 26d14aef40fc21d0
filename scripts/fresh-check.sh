#!/bin/sh
# The quick start on a fresh machine.  Makes a new minbase root of this
# machine's Debian release with debootstrap, from the mirror of this
# machine's own apt sources, clones the committed HEAD of this checkout into
# it (/root/mcgrab), and runs the README's two commands there, word for
# word, as root with a user's PATH:
#   scripts/demo.sh   its first step installs every package of
#                     scripts/packages.txt from the mirror;
#   scripts/test.sh   in a network namespace of its own as well: with no
#                     way to the mirror, it passes only if the demo's
#                     install left nothing missing.
# Each runs in private mount, PID, UTS and IPC namespaces, chrooted into the
# new root (its own /proc, /sys, /dev; the root is a mount point, so the
# tests' private mounts work).  Prints each command with its time and
# result, and the stage lines of the run inside; ends with
# "fresh: N passed, N failed, N skipped".  Removes every mount and file it
# made, also when interrupted.  CI and JOBS pass through to the commands.
#
# Usage (as root): scripts/fresh-check.sh
# Environment: TMPDIR (where the root is made, default /var/tmp: it needs
# about 5 GB); MCGRAB_FRESH_MIRROR (a Debian mirror to use instead of the
# one of the apt sources).
# Exit status: 0 both commands passed, 1 a step failed, 2 cannot run here,
# 77 the package mirror cannot be reached (nothing was checked).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
# debootstrap and chroot live in the system folders.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
user_path=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
say() { echo "fresh-check: $*"; }
count() { sh "$SRC/scripts/ci/count-line.sh" fresh "$@"; }

if [ "${MCGRAB_FRESH_INSIDE:-}" = 1 ]; then
    say "this is a fresh root of fresh-check.sh already: not again inside it" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    say "needs root (debootstrap, chroot, namespaces)" >&2
    exit 2
fi
for tool in debootstrap git unshare chroot; do
    if ! command -v "$tool" >/dev/null; then
        say "$tool is missing: run scripts/deps.sh as root first" >&2
        exit 2
    fi
done
rev=$(git -C "$SRC" rev-parse HEAD)
release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
arch=$(dpkg --print-architecture)
[ -n "$release" ] || { say "no VERSION_CODENAME in /etc/os-release: not Debian?" >&2; exit 2; }

# The first deb source of the release itself (not -updates or -security),
# from sources.list, *.list (one-line form) and *.sources (deb822 form).
mirror=$(
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v r="$release" '$1 == "deb" {
            i = 2
            if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == r || $(i + 1) == r "/") { print $i; exit }
        }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v r="$release" '
            function flush() {
                if (!done && (" " types " ") ~ / deb / && enabled != "no" &&
                    (" " suites " ") ~ (" " r " ") && uris != "") {
                    split(uris, u, " "); print u[1]; done = 1
                }
                types = ""; uris = ""; suites = ""; enabled = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]*#/ { next }
            { key = tolower($1); $1 = "" }
            key == "types:" { types = $0 }
            key == "uris:" { uris = $0 }
            key == "suites:" { suites = $0 }
            key == "enabled:" { enabled = tolower($2) }
            END { flush() }
        ' "$f"
    done | head -n 1
)
mirror=${MCGRAB_FRESH_MIRROR:-$mirror}
mirror=${mirror%/}
if [ -z "$mirror" ]; then
    say "no deb source for $release in the apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/)" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mcgrab-fresh.XXXXXX")
root=$work/root
inner=""
# True while a process runs in the fresh root.
in_root() {
    for p in /proc/[0-9]*; do
        case $(readlink "$p/root" 2>/dev/null) in
        "$root" | "$root"/*) return 0 ;;
        esac
    done
    return 1
}
cleanup() {
    if [ -n "$inner" ]; then
        # unshare --fork ignores SIGTERM; its end takes every process of the
        # namespace with it (--kill-child).
        kill -KILL "$inner" 2>/dev/null || true
        wait "$inner" 2>/dev/null || true
        inner=""
    fi
    # Until the last process in the root is gone (its mounts go with it).
    n=0
    while [ "$n" -lt 100 ] && in_root; do
        sleep 0.1
        n=$((n + 1))
    done
    # Every mount was made in a private mount namespace, gone with its last
    # process; never remove files below a mount that is still there.
    if awk -v w="$work" '$5 == w || index($5, w "/") == 1 { f = 1 } END { exit !f }' \
        /proc/self/mountinfo; then
        say "mounts below $work are left (see /proc/self/mountinfo): not removed" >&2
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'say "interrupted: removing what it made" >&2; exit 1' INT TERM HUP

now() { date +%s; }

# ---- Is the mirror there? -------------------------------------------------
# True when the release file of the mirror cannot be fetched; $why says why.
mirror_down() {
    rm -f "$work/Release"
    if timeout 120 /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file \
        "$mirror/dists/$release/Release" "$work/Release" >"$work/mirror.log" 2>&1; then
        return 1
    fi
    why=$(grep '^E: ' "$work/mirror.log" | head -n 1 | sed 's/^E: //; s/  */ /g')
    return 0
}
# Nothing is checked without the mirror: the commands count as skipped.
skip_all() {
    say "SKIPPED: the package mirror $mirror cannot be reached${why:+ ($why)}"
    echo "  skipped: scripts/demo.sh: the package mirror cannot be reached"
    echo "  skipped: scripts/test.sh: the package mirror cannot be reached"
    count 0 0 2
    exit 77
}
why=""
if mirror_down; then skip_all; fi

# ---- The fresh root --------------------------------------------------------
begun=$(now)
say "\$ debootstrap --variant=minbase --arch=$arch $release $root $mirror"
start=$(now)
# In mount and PID namespaces of its own: its mounts and processes go with
# it.  (In the background: a signal to this script is taken at once.)
unshare -m -p --fork --kill-child debootstrap --variant=minbase --arch="$arch" "$release" \
    "$root" "$mirror" >"$work/debootstrap.log" 2>&1 &
inner=$!
rc=0
wait "$inner" || rc=$?
inner=""
if [ "$rc" -ne 0 ]; then
    tail -n 40 "$work/debootstrap.log"
    if mirror_down; then skip_all; fi
    say "debootstrap: FAILED ($(($(now) - start)) s)"
    echo "  FAILED: debootstrap of a $release minbase root"
    count 0 1 0
    exit 1
fi
say "debootstrap: done ($(($(now) - start)) s, $(du -sm "$root" | cut -f1) MB)"

say "\$ git clone $SRC /root/mcgrab (HEAD $(git -C "$SRC" rev-parse --short HEAD))"
git clone --quiet --no-hardlinks "$SRC" "$root/root/mcgrab"
git -C "$root/root/mcgrab" checkout --quiet --detach "$rev"
if [ -n "$(git -C "$SRC" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    say "note: the checkout has uncommitted changes; only the committed HEAD is checked"
fi

# ---- The commands ------------------------------------------------------------
# inside NETFLAG COMMAND: runs COMMAND in /root/mcgrab of the fresh root, in
# new mount, PID, UTS and IPC namespaces (and a network namespace with -n).
inside() {
    # shellcheck disable=SC2016,SC2086
    exec unshare -m -p -u -i $1 --fork --kill-child sh -eu -c '
        root=$1; cmd=$2; shift 2
        # The root a mount point of its own: inside, "/" can be made private.
        mount --bind "$root" "$root"
        mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
        mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
        mount -t tmpfs -o nosuid,mode=755,size=16m dev "$root/dev"
        for d in null zero full random urandom tty; do
            : >"$root/dev/$d"
            mount --bind "/dev/$d" "$root/dev/$d"
        done
        mkdir "$root/dev/pts" "$root/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
        ln -s pts/ptmx "$root/dev/ptmx"
        mount -t tmpfs -o nosuid,nodev,size=1g shm "$root/dev/shm"
        ln -s /proc/self/fd "$root/dev/fd"
        ln -s /proc/self/fd/0 "$root/dev/stdin"
        ln -s /proc/self/fd/1 "$root/dev/stdout"
        ln -s /proc/self/fd/2 "$root/dev/stderr"
        exec chroot "$root" /usr/bin/env -i "$@" /bin/sh -c "cd /root/mcgrab && exec $cmd" </dev/null
    ' fresh-root "$root" "$2" PATH="$user_path" HOME=/root LANG=C.UTF-8 MCGRAB_FRESH_INSIDE=1 \
        ${CI:+CI=$CI} ${JOBS:+JOBS=$JOBS}
}

passed=0
failed=0
failures=""
# step NAME NETFLAG COMMAND
step() {
    name=$1
    log=$work/$(echo "$name" | tr -c 'a-z0-9\n' '_').log
    say "\$ $name   (in the fresh root${2:+, no network})"
    start=$(now)
    : >"$log"
    inside "$2" "timeout --kill-after=30 3600 $3" >"$log" 2>&1 &
    inner=$!
    # The run's progress and stage lines, indented, while it runs; all of
    # its output in the log.
    tail -n +1 -f --pid="$inner" "$log" | sed -u -n \
        -e 's/^\(====.*\|[a-z-]*: [0-9]* passed, .*\|  skipped: .*\|  FAILED: .*\|deps\.sh: .*\|demo: .*\)$/    | \1/p' &
    follower=$!
    rc=0
    wait "$inner" || rc=$?
    inner=""
    wait "$follower" || true
    secs=$(($(now) - start))
    if [ "$rc" -eq 0 ]; then
        say "$name: passed ($secs s)"
        passed=$((passed + 1))
    elif [ "$name" = scripts/demo.sh ] && mirror_down; then
        # Its package install may have failed for want of the mirror.
        tail -n 40 "$log"
        skip_all
    else
        echo "---- the last lines of $name:"
        tail -n 150 "$log"
        echo "----"
        say "$name: FAILED with status $rc ($secs s)"
        failed=$((failed + 1))
        failures="$failures  FAILED: $name (status $rc, $secs s)
"
    fi
}
commands=$(now)
step scripts/demo.sh "" scripts/demo.sh
step scripts/test.sh -n scripts/test.sh
say "both commands: $(($(now) - commands)) s; all of it: $(($(now) - begun)) s"
[ -z "$failures" ] || printf '%s' "$failures"
count "$passed" "$failed" 0
[ "$failed" -eq 0 ]
