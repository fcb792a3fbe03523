#!/usr/bin/env bash
# Loads every zPage in headless Chromium against a running page server and checks that the rendered
# DOM holds each page's heading and no injected markup. With a kescol binary it then runs the
# collector on 127.0.0.1 with the zpages extension and its own traces on, sends it one span over
# OTLP/HTTP and checks that /debug/tracez shows the spans of that request, then stops the collector
# with SIGTERM and checks that it exits cleanly. Without chromium it is skipped (exit 77), and fails
# under CI=true (tools/testmain/peer.sh).
# Usage: browser_test.sh <page server binary> [<kescol binary>]
set -u
server=${1:?usage: browser_test.sh <page server binary> [<kescol binary>]}
kescol=${2:-}

# shellcheck source=../../../tools/testmain/peer.sh
. "$(dirname "$0")/../../../tools/testmain/peer.sh"
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || kes_missing_peer kes_zpagesextension_browser_test "chromium is not installed"

work=$(mktemp -d)
server_pid=
kescol_pid=
stop() {  # stop <pid>: SIGTERM, then SIGKILL after 30 s
  local pid=$1
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  [ -n "$server_pid" ] && stop "$server_pid"
  [ -n "$kescol_pid" ] && stop "$kescol_pid"
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
fail() {
  failed=$((failed + 1))
  echo "FAIL $*"
}

# check <address> <path> <text the DOM must hold>...: loads the page (again, up to 3 times, while a
# text is missing: spans reach the page when their requests have ended) and counts one result.
check() {
  local addr=$1 path=$2
  shift 2
  local dom="$work/dom.html" missing=
  for _ in 1 2 3; do
    timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
      --disable-component-update --disable-sync --user-data-dir="$work/profile" \
      --dump-dom "http://$addr$path" >"$dom" 2>"$work/browser.err"
    missing=
    for want in "$@"; do
      grep -qF -- "$want" "$dom" || missing=$want
    done
    if grep -qF -- "<script>alert" "$dom" || grep -qF -- "<b>collector" "$dom"; then
      missing="no injected markup"
      break
    fi
    [ -z "$missing" ] && break
    sleep 0.5
  done
  if [ -z "$missing" ]; then
    passed=$((passed + 1))
  else
    fail "$path: want $missing"
    head -c 2000 "$dom"
    echo
  fi
}

# ---- the page server -----------------------------------------------------------------------------

"$server" 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
addr=
for _ in $(seq 1 300); do
  addr=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$addr" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "the page server did not start:"
  cat "$work/server.err"
  exit 1
fi

# path|text the DOM must hold
checks=(
  "/debug/tracez|<h1>Trace Spans</h1>"
  "/debug/tracez|&lt;script&gt;alert(1)&lt;/script&gt;"
  "/debug/servicez|<h2>Service kescol</h2>"
  "/debug/servicez|&lt;b&gt;collector&lt;/b&gt;"
  "/debug/pipelinez|<h2>builtPipelines</h2>"
  "/debug/extensionz|<h2>Extensions</h2>"
  "/debug/featurez|<h2>Feature Gates</h2>"
  "/debug/expvarz|\"cmdline\""
)
for c in "${checks[@]}"; do
  check "$addr" "${c%%|*}" "${c#*|}"
done
stop "$server_pid"
server_pid=

# ---- the collector -------------------------------------------------------------------------------

if [ -n "$kescol" ]; then
  if [ ! -x "$kescol" ]; then
    fail "kescol binary not built: $kescol"
  elif ! command -v curl >/dev/null; then
    fail "curl not found"
  else
    python=$(command -v /usr/bin/python3 || command -v python3)
    # Two free loopback ports, held together so that they differ.
    read -r zpages_port otlp_port < <("$python" -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
    cat >"$work/kescol.yaml" <<EOF
receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:$otlp_port
exporters:
  debug: {}
extensions:
  zpages:
    endpoint: 127.0.0.1:$zpages_port
service:
  extensions: [zpages]
  telemetry:
    metrics:
      level: none
    traces:
      processors:
        - simple:
            exporter:
              console: {}
  pipelines:
    traces:
      receivers: [otlp]
      exporters: [debug]
EOF
    "$kescol" --config "$work/kescol.yaml" </dev/null >"$work/kescol.out" 2>"$work/kescol.err" &
    kescol_pid=$!
    zaddr=127.0.0.1:$zpages_port
    ready=
    for _ in $(seq 1 300); do
      if curl -sf --noproxy '*' -m 5 -o /dev/null "http://$zaddr/debug/servicez"; then
        ready=1
        break
      fi
      kill -0 "$kescol_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$ready" ]; then
      fail "kescol did not serve its zPages:"
      tail -n 20 "$work/kescol.err"
    else
      span='{"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10",
        "spanId":"0102030405060708","name":"browser-test","kind":1,
        "startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000001000000000"}]}]}]}'
      if ! curl -sf --noproxy '*' -m 30 -o /dev/null -X POST -H 'Content-Type: application/json' \
        --data-binary "$span" "http://127.0.0.1:$otlp_port/v1/traces"; then
        fail "the OTLP/HTTP receiver refused the span"
      fi
      check "$zaddr" "/debug/tracez" "<h1>Trace Spans</h1>" ">receiver/otlp/TraceDataReceived<" \
        ">POST /v1/traces<" ">GET /debug/servicez<" \
        'href="?zspanname=receiver%2Fotlp%2FTraceDataReceived&amp;ztype=1&amp;zlatencybucket='
      check "$zaddr" "/debug/servicez" "<h2>Service kescol</h2>"
      kill "$kescol_pid"
      status=
      for _ in $(seq 1 600); do
        if ! kill -0 "$kescol_pid" 2>/dev/null; then
          wait "$kescol_pid"
          status=$?
          break
        fi
        sleep 0.1
      done
      if [ -z "$status" ]; then
        fail "kescol did not stop within 60 s of SIGTERM"
      else
        kescol_pid=
        if [ "$status" -eq 0 ] && grep -qF "Unregistered zPages span processor on tracer provider" "$work/kescol.err"
        then
          passed=$((passed + 1))
        else
          fail "kescol exited with $status or did not unregister its zPages span processor:"
          tail -n 20 "$work/kescol.err"
        fi
      fi
    fi
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
