#!/bin/sh
# Install and package test: cmake --install into a temporary prefix,
# programs built against it with pkg-config and find_package, a datagram
# received from the installed tool in a private network namespace, and the
# Debian package built, installed and removed (as root or in CI).
set -eu
exec sh "$SRC/tests/install/install_test.sh" "$SRC/out/install"
