#!/bin/sh
# Installs the Debian packages of scripts/packages.txt that are missing, all
# in one go and without Recommends.  Without root it installs nothing: it
# names every missing package once, with the command to run as root.  While
# another apt or dpkg holds the package manager's lock it waits, saying so,
# at most 300 s (MCGRAB_DPKG_LOCK_WAIT).
# Usage: scripts/deps.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
need=$(sed 's/#.*//' "$here/packages.txt" | tr -s ' \t\n' '   ')
missing=""
for p in $need; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: these Debian packages are missing:$missing" >&2
    echo "deps.sh: install them, as root, with:" >&2
    echo "    apt-get install --no-install-recommends$missing" >&2
    exit 1
fi
echo "deps.sh: installing Debian packages:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
# apt and dpkg run programs from the system folders, which a user's PATH
# (root by plain su) lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
log=$(mktemp "${TMPDIR:-/tmp}/mcgrab-deps.XXXXXX")
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC1091
. "$here/dpkg-lock.sh"
# shellcheck disable=SC2086
if ! { dpkg_lock_run deps.sh "$log" apt-get update -q &&
    dpkg_lock_run deps.sh "$log" apt-get -o "DPkg::Lock::Timeout=${MCGRAB_DPKG_LOCK_WAIT:-300}" \
        install -y -q --no-install-recommends $missing; }; then
    cat "$log" >&2
    echo "deps.sh: the install failed" >&2
    exit 1
fi
echo "deps.sh: installed" >&2
