#!/usr/bin/env bash
# Builds into build-sanitize/ with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, and runs the tests there (all but "live"). Any report fails the
# test that caused it. Not -Werror: GCC 12 warns falsely about its own
# headers at the sanitizers' optimisation level.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
if [ ! -e build-sanitize/CMakeCache.txt ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B build-sanitize "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMMT_SANITIZE=ON \
  -DMMT_BUILD_TESTS=ON -DMMT_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# No camera probing through gphoto2 (its plugins leak at exit).
export OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt"
# The whole-program tests that play the user with fixed waits ("live") run
# in the normal build only.
(cd build-sanitize && ctest --output-on-failure -j"$jobs" --timeout 1800 -LE live)
