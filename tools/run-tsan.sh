#!/usr/bin/env bash
# Builds the concurrency-heavy test binaries with ThreadSanitizer and runs them in parallel: the
# exporter helper with its queues and batcher, the pipeline graph with its receiver reload, the
# batch processor, the service and the collector with its signal thread, the HTTP server and
# client, the memory limiter and its processor and extension, the scraper controller, the SDK's
# metric and tracer providers and the swappable logger core, shared components, fan-out, status
# reporting and the zPages extension. CI runs it after the AddressSanitizer suite
# (tools/run-tests.sh). Any report fails the run; tools/tsan.supp holds the few third-party ones.
# Tests that run gRPC are left out: Debian's gRPC and Abseil are not built with ThreadSanitizer, so
# it cannot see their synchronisation.
set -euo pipefail
cd "$(dirname "$0")/.."
tests="kes_exporterhelper_test kes_exporterhelper_queue_test kes_exporterhelper_queuebatch_test
       kes_service_graph_test kes_batchprocessor_test kes_service_test kes_kescol_test
       kes_confighttp_test kes_otlphttpexporter_test kes_memorylimiter_test
       kes_memorylimiterprocessor_test kes_memorylimiterextension_test kes_scraperhelper_test
       kes_sdktrace_test kes_sdkmetric_test kes_logcore_test kes_sharedcomponent_test
       kes_fanoutconsumer_test kes_service_status_test kes_zpagesextension_test"
# The collection's shared helpers and the transformation language (one sequence with lambdas and
# folded literals on 16 threads).
tests="$tests kes_ttlmap_test kes_collection_sharedcomponent_test kes_timeutils_test kes_pdatautil_test kes_base_test kes_ktl_test"
# The authentication extensions: watched credential files and key sets, the OAuth2 token slot.
tests="$tests kes_snapshot_test kes_credentialsfile_test kes_bearertokenauthextension_test
       kes_oauth2clientauthextension_test kes_oidcauthextension_test kes_headerssetterextension_test"
# The file storage client (operations against compaction and the rebound thread) and the status
# aggregator.
tests="$tests kes_filestorage_test kes_pkg_status_test"
# The collection's LRU and regular-expression caches, and the KTL function library (one statement per
# function from 16 threads, the pattern and user-agent call sites' caches filling and evicting).
tests="$tests kes_lru_test kes_regex_test kes_ktlfuncs_test"
# The Kubernetes client: informers (reflector, handlers, resync, shutdown) and the watch streams of
# the REST client against the fake API server.
tests="$tests kes_k8sclient_cache_test kes_k8sclient_rest_test"
# The span context: 16 threads take pooled records, run one statement sequence and close them.
tests="$tests kes_ktlspan_test"
# The KTL resource context: pooled records taken, evaluated with one sequence and closed on 16 threads.
tests="$tests kes_ktlresource_test"
# The filter processor: one configuration (a regexp exclude with its cache) filtering batches from
# 16 threads.
tests="$tests kes_filterprocessor_test"
# The legacy regexp filter set: one set and its result cache shared by 16 threads; one legacy span
# skip expression with regexp caches evaluated from 16 threads.
tests="$tests kes_filter_filterset_regexp_test kes_filter_filterspan_test"
# The span metrics connector: its flush thread against consume calls from several threads, one lock.
tests="$tests kes_spanmetricsconnector_test"
# The transform processor: one configuration's log and trace processors from 16 threads.
tests="$tests kes_transformprocessor_test"
# The transform processor's span naming and log parsers: one statement per function from many
# threads (the line patterns compiled by the first calls).
tests="$tests kes_transformprocessor_traces_test kes_transformprocessor_logparsingfuncs_test"
# The transform processor's metric functions: statements parsed once run on 16 threads, the
# exponential histogram conversion drawing from the one process generator.
tests="$tests kes_transformprocessor_metrics_test"
# The expression language (one compiled program run from 16 threads on pooled and kept machines,
# filling its shared pattern cache) and the legacy expr metric matcher shared by 16 threads.
tests="$tests kes_exprlang_test kes_filter_filterexpr_test"
# The filter processor's condition records: one record shared by 16 threads, each filtering its own
# batches through pooled transform contexts.
tests="$tests kes_filterprocessor_condition_test"
# The redaction processor's database sanitiser (16 threads borrowing obfuscator sets from one
# pool) and the processor itself shared by 16 threads.
tests="$tests kes_redactionprocessor_db_test kes_redactionprocessor_test"
# The attribute action engine and the attributes and span processors: one compiled instance (shared
# literal values, regexp caches of the legacy selection) used from 8 threads.
tests="$tests kes_attraction_test kes_attributesprocessor_test kes_spanprocessor_test"
# The probabilistic sampler: one processor per signal shared by 16 threads (read-only sampler,
# the meter's counters).
tests="$tests kes_probabilisticsamplerprocessor_test"
# The strategies file store: answers read from 8 threads while its reload thread replaces them.
tests="$tests kes_jaegerremotesampling_filesource_test"
# The remote-sampling extension: 4 HTTP readers while the file store reloads, and the remote
# store's TTL cache written by 4 threads beside its cleaning thread (their gRPC cases skip here:
# gRPC's Debian libraries are not built with ThreadSanitizer).
tests="$tests kes_jaegerremotesampling_test kes_jaegerremotesampling_remotesource_test"
# The routing connector (one router shared by 8 threads, each moving and copying its own batch
# into shared consumers) and the count connector (8 threads counting through one definition set).
tests="$tests kes_routingconnector_test kes_countconnector_test"
# The resource detection provider: snapshots read by 4 threads while its refresh loop replaces them,
# detectors run on one task each; the processor's shared provider across pipelines.
tests="$tests kes_resourcedetectionprocessor_internal_test kes_resourcedetectionprocessor_test"
# The AWS layer: one instance-metadata token shared by 7 concurrent callers, one credential refresh
# for 7 callers, the scripted metadata fake's request log.
tests="$tests kes_metadatahttp_test kes_imds_test kes_awsconfig_test"
# The tail sampler: 8 producers feeding its work queue while fake-clock ticks decide on its thread.
tests="$tests kes_tailsamplingprocessor_test"
# The temporality processors: the sharded stream map and the cumulative-to-delta tracker (16
# threads converting shared streams while stale states are swept), the start-time series cache
# (lookups from 8 threads while its sweep thread runs), and the delta-to-cumulative admission
# (16 threads racing for a shared stream limit) and processor (8 threads on shared streams).
tests="$tests kes_exp_metrics_shardedmap_test kes_cumulativetodeltaprocessor_tracking_test
       kes_metricstarttimeprocessor_datapointstorage_test kes_deltatocumulativeprocessor_maps_test
       kes_deltatocumulativeprocessor_test"
# The log pipeline's batching emitter: 8 producer threads filling batches while its flusher hands
# them over.
tests="$tests kes_tramlet_helper_test"
# The same compiler cache as the other builds (paths relative to the checkout).
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kescol-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKES_TSAN=ON \
    -DKES_BUILD_BENCH=OFF >/dev/null
fi
jobs=${KES_TSAN_JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake --build build-tsan -j "$jobs" --target $tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp}
# The binaries' CTest entries (with their pooling-gate variants), all at once.
regex="^($(echo $tests | tr ' ' '|'))(_pooling)?\$"
(cd build-tsan && ctest --output-on-failure -j "$jobs" -R "$regex" "$@")
