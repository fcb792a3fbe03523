#!/usr/bin/env bash
# Durability of the file-backed sending queue through kill -9. kescol (OTLP/gRPC in -> otlp_grpc out,
# sending_queue on file_storage, compaction on start and on rebound, the compaction directory on
# /dev/shm when it is there, i.e. on another file system) is fed by the load generator in ID mode
# while the sink refuses everything (UNAVAILABLE), so the queue fills. kescol is killed with SIGKILL
# at random moments under load (some during the compaction on start), restarted, killed again; then
# the sink is released and kescol drains. Every trace ID the generator saw acknowledged must reach
# the sink; duplicates are counted, not failures. Bounded: about a minute.
#
#   bench/gateway/durability.sh [build dir]   (default build-gwbench; needs kes_otlp_loadgen,
#                                              kes_otlp_sink and kescol built there)
#   ROUNDS=6 SPANS=20 CONCURRENCY=4 bench/gateway/durability.sh build-checks
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build-gwbench}
case $build in /*) ;; *) build=$root/$build ;; esac
ROUNDS=${ROUNDS:-6}
SPANS=${SPANS:-20}
CONCURRENCY=${CONCURRENCY:-4}
DRAIN_SECONDS=${DRAIN_SECONDS:-60}

loadgen=$build/bench/kes_otlp_loadgen
sink=$build/bench/kes_otlp_sink
kescol=${KESCOL:-$build/cmd/kescol/kescol}
for b in "$loadgen" "$sink" "$kescol"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kes-durability.XXXXXX)
shm=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=$(mktemp -d /dev/shm/kes-durability.XXXXXX); fi
compaction=${shm:-$work/compaction}
mkdir -p "$work/store" "$compaction"
sink_pid=""
kes_pid=""
gen_pid=""
cleanup() {
  for p in $gen_pid $kes_pid $sink_pid; do kill -9 "$p" 2>/dev/null || true; done
  for p in $gen_pid $kes_pid $sink_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work" ${shm:+"$shm"}
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  local port=$1 i
  for i in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

in_port=$(free_port)
sink_port=$(free_port)
# file-queue.yaml puts the queue on file_storage in KES_GW_STORE_DIR; this adds the rest.
export KES_GW_STORE_DIR=$work/store
cat >"$work/kescol.yaml" <<EOF
extensions:
  file_storage:
    compaction:
      on_start: true
      on_rebound: true
      directory: $compaction
      check_interval: 1s
      rebound_needed_threshold_mib: 1
      rebound_trigger_threshold_mib: 1
receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:$in_port
exporters:
  otlp_grpc:
    endpoint: 127.0.0.1:$sink_port
    tls:
      insecure: true
    retry_on_failure:
      initial_interval: 50ms
      max_interval: 200ms
      max_elapsed_time: 0s
    sending_queue:
      num_consumers: 4
      queue_size: 1000000
service:
  telemetry:
    metrics:
      level: none
  pipelines:
    traces: {receivers: [otlp], exporters: [otlp_grpc]}
EOF

touch "$work/stall"
"$sink" --grpc-endpoint=127.0.0.1:$sink_port --http-endpoint= --report-interval=10s \
  --ids="$work/received" --stall-file="$work/stall" >"$work/sink.log" 2>&1 &
sink_pid=$!
wait_port "$sink_port" || { echo "the sink did not start" >&2; exit 1; }

start_kescol() {
  "$kescol" --config="file:$here/file-queue.yaml" --config="file:$work/kescol.yaml" >>"$work/kescol.log" 2>&1 &
  kes_pid=$!
}

kills=0
for round in $(seq 1 "$ROUNDS"); do
  start_kescol
  # Load from the moment the collector listens (the compaction on start may still be running).
  wait_port "$in_port" || { echo "kescol did not start (round $round)"; tail -5 "$work/kescol.log"; exit 1; }
  "$loadgen" --endpoint=127.0.0.1:$in_port --protocol=grpc --spans="$SPANS" --concurrency="$CONCURRENCY" \
    --duration=4s --timeout=2s --ids="$work/acked" >>"$work/loadgen.log" 2>&1 &
  gen_pid=$!
  # A random moment in the run: 0.2 to 3.7 s.
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.2 + (r % 350) / 100 }')"
  kill -9 "$kes_pid"
  wait "$kes_pid" 2>/dev/null || true
  kes_pid=""
  kills=$((kills + 1))
  wait "$gen_pid" || true
  gen_pid=""
done
# One more kill right after a restart, while the compaction on start of the filled queue runs.
start_kescol
sleep 0.3
kill -9 "$kes_pid"
wait "$kes_pid" 2>/dev/null || true
kes_pid=""
kills=$((kills + 1))

acked=$(sort -u "$work/acked" 2>/dev/null | wc -l)
queued_bytes=$(du -sb "$work/store" | cut -f1)
rm "$work/stall"
start_kescol
deadline=$((SECONDS + DRAIN_SECONDS))
lost=$acked
while [ $SECONDS -lt $deadline ]; do
  lost=$(comm -23 <(sort -u "$work/acked") <(sort -u "$work/received" 2>/dev/null) | wc -l)
  [ "$lost" = 0 ] && break
  sleep 0.5
done
received_spans=$(wc -l <"$work/received" 2>/dev/null || echo 0)
unique_ids=$(sort -u "$work/received" 2>/dev/null | wc -l)
duplicates=$((received_spans / SPANS - unique_ids))
compactions=$(grep -c "finished compaction" "$work/kescol.log" || true)
damaged=$(grep -c "is damaged" "$work/kescol.log" || true)
echo "rounds=$ROUNDS kills=$kills acknowledged_requests=$acked queue_bytes_before_release=$queued_bytes" \
  "received_requests=$unique_ids duplicate_requests=$duplicates lost=$lost compactions_finished=$compactions" \
  "damaged_files=$damaged"
if [ "$acked" -lt 100 ]; then
  echo "FAIL: only $acked requests were acknowledged; the check proves nothing" >&2
  exit 1
fi
if [ "$damaged" != 0 ]; then
  echo "FAIL: a queue file was found damaged after kill -9" >&2
  grep "is damaged" "$work/kescol.log" | head -3 >&2
  exit 1
fi
if [ "$lost" != 0 ]; then
  echo "FAIL: $lost acknowledged requests never reached the sink" >&2
  comm -23 <(sort -u "$work/acked") <(sort -u "$work/received") | head -5 >&2
  tail -20 "$work/kescol.log" >&2
  exit 1
fi
echo "PASS: every acknowledged request arrived"
