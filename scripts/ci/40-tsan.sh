#!/bin/sh
# ThreadSanitizer, the tests that start threads.
set -eu
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
exec sh "$SRC/scripts/ci/build-and-test.sh" tsan "-L threads" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMCGRAB_SANITIZE=thread -DMCGRAB_BUILD_BENCH=OFF
