#!/bin/sh
# g++, warnings as errors, every test.
set -eu
exec sh "$SRC/scripts/ci/build-and-test.sh" gcc "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
