#!/bin/sh
# AddressSanitizer and UndefinedBehaviorSanitizer, every test.
set -eu
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec sh "$SRC/scripts/ci/build-and-test.sh" asan "" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMCGRAB_SANITIZE=address,undefined -DMCGRAB_BUILD_BENCH=OFF
