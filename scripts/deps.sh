#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [extra packages...]
set -eu
need="cmake g++ clang libgtest-dev libgmock-dev nlohmann-json3-dev iproute2 procps make pkg-config tzdata $*"
missing=""
for p in $need; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install$missing" >&2
    exit 1
fi
echo "installing Debian packages:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
# shellcheck disable=SC2086
apt-get install -y -qq $missing >&2
