#!/bin/sh
# g++, warnings as errors, every test, in a Release build: the optimiser of
# -O3 warns of things that -O2 does not (the clang stage builds
# RelWithDebInfo, the sanitizer stages Debug).
set -eu
exec sh "$SRC/scripts/ci/build-and-test.sh" gcc "" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
