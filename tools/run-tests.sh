#!/usr/bin/env bash
# Installs what is needed, builds every test with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole suite (the pdata tests twice: pooling gate off and on), then the ThreadSanitizer
# tests and the fuzz targets. Under CI=true a test whose peer is missing fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
# Free disk before and after each stage, so that a run that fills the disk says so.
disk() { echo "disk: $(df -h --output=avail . | tail -1 | tr -d ' ') free $1"; }
# Under CI each build tree is removed once its stage has passed (a fresh clone builds them all
# anyway; the compiler cache keeps the objects): the three trees together with their debug
# information need more disk than a machine may have free. KES_PRUNE_BUILDS=0 keeps them.
prune=${KES_PRUNE_BUILDS:-$([ "${CI:-}" = true ] && echo 1 || echo 0)}
prune_tree() { if [ "$prune" = 1 ]; then rm -rf "$1"; disk "after removing $1"; fi; }
disk "at start"
tools/install-deps.sh
# Line tables only (-g1): sanitizer reports and stack traces keep their functions, files and lines,
# and the 200 test binaries take a third of the disk they need with full debug information.
KES_BUILD_TYPE=Debug tools/build.sh build-asan -DKES_SANITIZE=ON -DKES_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every skipped test is listed at the end, with its reason (tools/testmain/peer.h).
mkdir -p build-logs
export KES_TEST_SKIP_LOG=$PWD/build-logs/skipped-tests.txt
rm -f "$KES_TEST_SKIP_LOG"
show_skips() {
  if [ -s "$KES_TEST_SKIP_LOG" ]; then
    echo "skipped tests ($(wc -l <"$KES_TEST_SKIP_LOG")):"
    sed 's/^/  /' "$KES_TEST_SKIP_LOG"
  fi
}
trap show_skips EXIT
disk "after the AddressSanitizer build"
(cd build-asan && ctest --output-on-failure -j "$(nproc)" "$@")
prune_tree build-asan
# The concurrency-heavy tests again under ThreadSanitizer.
tools/run-tsan.sh
disk "after the ThreadSanitizer stage"
prune_tree build-tsan
# Every decoder of outside input gets a bounded fuzzing run: all targets share one budget.
tools/run-fuzz.sh "${KES_FUZZ_BUDGET:-300}"
disk "after the fuzz stage"
