#!/usr/bin/env bash
# The gateway benchmark: OTLP trace and log throughput straight into a bare sink (the ceiling),
# then through kescol (otlp receiver -> batch -> otlp gRPC exporter -> the same sink), over gRPC
# and HTTP. It reports the items/s (spans or log records) acknowledged to the generator and those
# that reach the sink while the load runs ("of max" compares the latter with the direct run); for
# kescol also its CPU seconds per million delivered items (utime+stime from /proc/<pid>/stat), its
# peak resident memory (VmHWM), resident memory half-way and at the end of the run (does it keep
# growing?) and the items acknowledged but never delivered once the pipeline has drained ("lost").
# SIGNALS picks the signals ("traces" by default, "traces logs" for both); SPANS is the items per
# request of each.
#
# Each protocol runs once per sending-queue kind in QUEUES: "memory" (the exporter's default
# in-memory queue) and "file" (the same queue kept by the file_storage extension, file-queue.yaml,
# in a fresh directory under STORE_DIR, default a temporary directory under /tmp; its file system
# type is printed). REPEAT runs every kind that many times, alternating them, and the summary gives
# the median delivered spans/s of each kind and file/memory.
#
#   bench/gateway/run.sh [build dir]          (default build-gwbench; needs kes_otlp_loadgen,
#                                              kes_otlp_sink and kescol built there)
#   DURATION=20s SPANS=100 CONCURRENCY=8 PROTOCOLS="grpc http" SIGNALS=traces QUEUES="memory file" REPEAT=1 \
#     STORE_DIR=/var/tmp KESCOL=<binary> bench/gateway/run.sh
#
# Everything listens on 127.0.0.1 on free ports and is stopped on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build-gwbench}
case $build in /*) ;; *) build=$root/$build ;; esac

DURATION=${DURATION:-20s}
SPANS=${SPANS:-100}
CONCURRENCY=${CONCURRENCY:-8}
PROTOCOLS=${PROTOCOLS:-"grpc http"}
SIGNALS=${SIGNALS:-traces}
for sig in $SIGNALS; do
  case $sig in traces | logs) ;; *) echo "SIGNALS: unknown signal $sig (traces, logs)" >&2; exit 1 ;; esac
done
QUEUES=${QUEUES:-"memory file"}
REPEAT=${REPEAT:-1}
for q in $QUEUES; do
  case $q in memory | file) ;; *) echo "QUEUES: unknown queue kind $q (memory, file)" >&2; exit 1 ;; esac
done

loadgen=$build/bench/kes_otlp_loadgen
sink=$build/bench/kes_otlp_sink
kescol=${KESCOL:-$build/cmd/kescol/kescol}
for b in "$loadgen" "$sink"; do
  [ -x "$b" ] || { echo "missing $b: build kes_otlp_loadgen and kes_otlp_sink in $build" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kes-gwbench.XXXXXX)
store_base=$(mktemp -d "${STORE_DIR:-/tmp}/kes-gwbench-store.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$store_base"
}
trap cleanup EXIT

clk_tck=$(getconf CLK_TCK)

# free_port: a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port" >&2
  return 1
}

# sink_items SIGNAL: the sink's cumulative count of the signal's items from its latest report.
sink_items() {
  local key=spans
  [ "$1" = logs ] && key=logs
  tail -n 1 "$work/sink.out" | sed -n "s/.* $key=\([0-9]*\).*/\1/p"
}

# cpu_ticks PID: utime+stime in clock ticks (fields 14 and 15; the command name may hold blanks).
cpu_ticks() {
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# status_kib PID FIELD: VmHWM / VmRSS in KiB.
status_kib() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

field() {  # field NAME LINE
  sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" <<<"$2"
}

sink_grpc=$(free_port)
sink_http=$(free_port)
"$sink" --grpc-endpoint="127.0.0.1:$sink_grpc" --http-endpoint="127.0.0.1:$sink_http" --report-interval=100ms \
  >"$work/sink.out" 2>"$work/sink.err" &
pids+=($!)
wait_port "$sink_grpc"
wait_port "$sink_http"

endpoint_for() {  # endpoint_for PROTOCOL SIGNAL GRPC_PORT HTTP_PORT
  if [ "$1" = grpc ]; then echo "127.0.0.1:$3"; else echo "http://127.0.0.1:$4/v1/$2"; fi
}

run_loadgen() {  # run_loadgen PROTOCOL SIGNAL ENDPOINT -> summary line
  "$loadgen" --protocol="$1" --signal="$2" --endpoint="$3" --spans="$SPANS" --concurrency="$CONCURRENCY" \
    --duration="$DURATION" 2>>"$work/loadgen.err" | tail -n 1
}

rows=()
declare -A ceiling rates med

echo "load: $CONCURRENCY workers, $SPANS items per request, $DURATION per run; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
case " $QUEUES " in *" file "*)
  echo "file queue: file_storage in $store_base (file system $(df --output=fstype "$store_base" | tail -n 1), fsync off)" ;;
esac

# (1) The ceiling: loadgen straight into the sink.
for sig in $SIGNALS; do
  for proto in $PROTOCOLS; do
    s0=$(sink_items "$sig")
    line=$(run_loadgen "$proto" "$sig" "$(endpoint_for "$proto" "$sig" "$sink_grpc" "$sink_http")")
    sleep 0.3
    s1=$(sink_items "$sig")
    secs=$(field seconds "$line")
    rate=$(awk -v n=$((s1 - s0)) -v s="$secs" 'BEGIN {printf "%.0f", n / s}')
    ceiling[$sig/$proto]=$rate
    rows+=("direct|$sig|$proto|-|$(printf %.0f "$(field spans_per_s "$line")")|$rate|100%|-|-|-|$(field errors "$line")")
  done
done

# run_kescol SIGNAL PROTOCOL QUEUE REP: one run through a fresh kescol process (so that its peak
# memory belongs to one run); appends a row and the delivered rate to rates[SIGNAL/PROTOCOL/QUEUE].
run_kescol() {
  local sig=$1 proto=$2 queue=$3 tag=$1-$2-$3-$4
  local configs=(--config="file:$here/kescol.yaml")
  if [ "$queue" = file ]; then
    export KES_GW_STORE_DIR=$store_base/$tag
    mkdir -p "$KES_GW_STORE_DIR"
    configs+=(--config="file:$here/file-queue.yaml")
  fi
  export KES_GW_GRPC_ENDPOINT=127.0.0.1:$(free_port)
  export KES_GW_HTTP_ENDPOINT=127.0.0.1:$(free_port)
  export KES_GW_SINK_ENDPOINT=127.0.0.1:$sink_grpc
  export KES_GW_METRICS_PORT=$(free_port)
  "$kescol" "${configs[@]}" >"$work/kescol-$tag.out" 2>"$work/kescol-$tag.err" &
  local kpid=$!
  pids+=("$kpid")
  wait_port "${KES_GW_GRPC_ENDPOINT##*:}" || { cat "$work/kescol-$tag.err" >&2; exit 1; }
  wait_port "${KES_GW_HTTP_ENDPOINT##*:}" || { cat "$work/kescol-$tag.err" >&2; exit 1; }

  # Resident memory every half second while the load runs.
  (while kill -0 "$kpid" 2>/dev/null; do status_kib "$kpid" VmRSS || true; sleep 0.5; done) \
    >"$work/rss-$tag.txt" 2>/dev/null &
  local sampler=$!

  local c0 s0 line s1 c1 hwm prev cur
  c0=$(cpu_ticks "$kpid")
  s0=$(sink_items "$sig")
  line=$(run_loadgen "$proto" "$sig" \
    "$(endpoint_for "$proto" "$sig" "${KES_GW_GRPC_ENDPOINT##*:}" "${KES_GW_HTTP_ENDPOINT##*:}")")
  s1=$(sink_items "$sig")
  c1=$(cpu_ticks "$kpid")
  hwm=$(status_kib "$kpid" VmHWM)
  # Let the batch and the exporter's queue drain, then compare what arrived with what was
  # acknowledged to the generator.
  prev=-1
  for _ in $(seq 1 50); do
    cur=$(sink_items "$sig")
    [ "$cur" = "$prev" ] && break
    prev=$cur
    sleep 0.2
  done
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  kill "$kpid"
  wait "$kpid" 2>/dev/null || true
  if [ "$queue" = file ]; then rm -rf "$KES_GW_STORE_DIR"; fi

  local secs acked delivered lost rate pct cpu n mid last mem
  secs=$(field seconds "$line")
  acked=$(field spans "$line")
  delivered=$((s1 - s0))
  lost=$((acked - (prev - s0)))
  rate=$(awk -v n="$delivered" -v s="$secs" 'BEGIN {printf "%.0f", n / s}')
  pct=$(awk -v r="$rate" -v c="${ceiling[$sig/$proto]:-0}" 'BEGIN {if (c > 0) printf "%.0f%%", 100 * r / c; else print "-"}')
  cpu=$(awk -v t=$((c1 - c0)) -v hz="$clk_tck" -v n="$delivered" \
    'BEGIN {if (n > 0) printf "%.2f", (t / hz) / (n / 1e6); else print "-"}')
  n=$(wc -l <"$work/rss-$tag.txt")
  mid=$(sed -n "$(( (n + 1) / 2 ))p" "$work/rss-$tag.txt")
  last=$(tail -n 1 "$work/rss-$tag.txt")
  mem=$(awk -v h="$hwm" -v m="${mid:-0}" -v l="${last:-0}" 'BEGIN {printf "%.0f|%.0f/%.0f", h / 1024, m / 1024, l / 1024}')
  rows+=("kescol|$sig|$proto|$queue|$(printf %.0f "$(field spans_per_s "$line")")|$rate|$pct|$cpu|$mem|$(field errors "$line") lost=$lost")
  rates[$sig/$proto/$queue]+=" $rate"
}

median() {  # median NUMBER...
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# (2) Through kescol, every queue kind per protocol, the kinds alternating when repeated so that a
# change of the machine's load falls on both.
if [ ! -x "$kescol" ]; then
  echo "kescol is not built in $build: only the ceiling was measured" >&2
else
  for sig in $SIGNALS; do
    for proto in $PROTOCOLS; do
      for rep in $(seq 1 "$REPEAT"); do
        for queue in $QUEUES; do run_kescol "$sig" "$proto" "$queue" "$rep"; done
      done
    done
  done
fi

echo
# The protocol comes second and the CPU column names spans: scripts that read the table (traces
# rows only, or rows of both signals) find their columns where they always were.
printf '%-7s %-5s %-6s %-6s %12s %12s %8s %20s %12s %16s %s\n' path proto signal queue "acked/s" "delivered/s" \
  "of max" "cpu s/M spans|records" "peak RSS MiB" "RSS mid/end MiB" errors
for r in "${rows[@]}"; do
  IFS='|' read -r path sig proto queue acked rate pct cpu hwm midend errs <<<"$r"
  printf '%-7s %-5s %-6s %-6s %12s %12s %8s %20s %12s %16s %s\n' "$path" "$proto" "$sig" "$queue" "$acked" "$rate" \
    "$pct" "$cpu" "$hwm" "$midend" "$errs"
done
if [ ${#rates[@]} -gt 0 ]; then
  echo
  echo "median delivered items/s over $REPEAT run(s) per kind; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
  for sig in $SIGNALS; do
    for proto in $PROTOCOLS; do
      line="$sig $proto:"
      med=()
      for queue in $QUEUES; do
        # shellcheck disable=SC2086  # the rates are a list of numbers
        med[$queue]=$(median ${rates[$sig/$proto/$queue]})
        line+=" $queue=${med[$queue]}"
      done
      if [ -n "${med[memory]:-}" ] && [ -n "${med[file]:-}" ]; then
        line+=$(awk -v f="${med[file]}" -v m="${med[memory]}" 'BEGIN {if (m > 0) printf " file/memory=%.2f", f / m}')
      fi
      echo "$line"
    done
  done
fi
if [ -s "$work/loadgen.err" ] && grep -q "first error" "$work/loadgen.err"; then
  echo
  grep "first error" "$work/loadgen.err" | sort | uniq -c
fi
