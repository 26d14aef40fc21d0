#!/bin/sh
# clang++, warnings as errors, every test.
set -eu
exec sh "$SRC/scripts/ci/build-and-test.sh" clang "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
