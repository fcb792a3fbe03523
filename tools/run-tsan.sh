#!/usr/bin/env bash
# Builds the concurrency-heavy test binaries with ThreadSanitizer and runs them: the exporter
# queues and batcher, the pipeline graph with its receiver reload, the batch processor, the
# service, the HTTP server, the SDK tracer provider's span processor registration, the file storage
# client (operations against compaction and the rebound thread) and the status aggregator. Tests
# that run a gRPC server stay out: Debian's gRPC and Abseil are not built with TSan, and their own
# synchronisation shows up as races.
set -euo pipefail
cd "$(dirname "$0")/.."
tests="kes_exporterhelper_queue_test kes_exporterhelper_queuebatch_test kes_service_graph_test
       kes_batchprocessor_test kes_service_test kes_confighttp_test kes_sdktrace_test
       kes_filestorage_test kes_pkg_status_test"
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKES_TSAN=ON \
    -DKES_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-tsan -j "$(nproc)" --target $tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for t in $tests; do
  bin=$(find build-tsan -name "$t" -type f -perm -u+x | head -1)
  echo "tsan: $t"
  "$bin" --gtest_brief=1
done
