#!/usr/bin/env bash
# The health check of a running kescol against real peers: curl for the legacy endpoint and the
# component-status HTTP service, Python's grpcio for the grpc.health.v1 service (Check, Watch,
# List), and Node's @grpc/grpc-js with npm grpc-health-check (tools/e2e/npm/health_client.mjs: bearer
# authentication, many Watches, shutdown, recovery). Missing peers skip the test (77), or fail it
# under CI=true (tools/testmain/peer.sh).
set -u
kescol=$1
# shellcheck source=../../../tools/testmain/peer.sh
. "$(dirname "$0")/../../../tools/testmain/peer.sh"
kes_require_peer curl healthcheck_peers
/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1 || kes_missing_peer healthcheck_peers "python3-grpcio is not installed"
kes_require_peer node healthcheck_peers
npm_dir=$(cd "$(dirname "$0")/../../../tools/e2e/npm" && pwd)
[ -d "$npm_dir/node_modules/grpc-health-check" ] || kes_missing_peer healthcheck_peers "npm grpc-health-check is not installed (tools/install-deps.sh)"
tmp=$(mktemp -d)
port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf $tmp' EXIT
fail() { echo "FAIL: $*"; tail -5 $tmp/log; exit 1; }
run() { # config-file args...
  "$kescol" --config=file:$1 "${@:2}" >$tmp/log 2>&1 & pid=$!
}
wait_http() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done; fail "no answer from $1"; }
stop() { kill $pid; wait $pid; pid=; }

h=$(port); r=$(port)
cat >$tmp/legacy.yaml <<Y
extensions:
  health_check: {endpoint: 127.0.0.1:$h}
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:$r}}}
exporters:
  debug: {}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], exporters: [debug]}
Y
run $tmp/legacy.yaml
wait_http 127.0.0.1:$h/
out=$(curl -s -w ' %{http_code}' 127.0.0.1:$h/any/path)
case "$out" in *'"status":"Server available"'*' 200') ;; *) fail "legacy answer: $out" ;; esac
stop

g=$(port)
cat >$tmp/v2.yaml <<Y
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:$h, config: {enabled: true}}
    grpc: {endpoint: 127.0.0.1:$g}
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:$r}}}
exporters:
  debug: {}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], exporters: [debug]}
Y
run $tmp/v2.yaml --feature-gates=+extension.healthcheck.useComponentStatus
wait_http 127.0.0.1:$h/status
for _ in $(seq 50); do [ "$(curl -s -o /dev/null -w '%{http_code}' 127.0.0.1:$h/status)" = 200 ] && break; sleep 0.1; done
out=$(curl -s "127.0.0.1:$h/status?verbose")
case "$out" in *'"pipeline:traces"'*'"receiver:otlp"'*) ;; *) fail "verbose status: $out" ;; esac
[ "$(curl -s -o /dev/null -w '%{http_code}' "127.0.0.1:$h/status?pipeline=metrics")" = 404 ] || fail "unknown pipeline"
curl -s 127.0.0.1:$h/config | grep -q '"health_check"' || fail "config path"

/usr/bin/python3 - 127.0.0.1:$g <<'PY' || fail "grpc health"
import sys, grpc
ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=10)
# grpc.health.v1 messages by hand: HealthCheckRequest{service=1}, HealthCheckResponse{status=1}.
req = lambda s: b"\x0a" + bytes([len(s)]) + s.encode() if s else b""
status = lambda b: b[1] if len(b) >= 2 and b[0] == 0x08 else 0
check = ch.unary_unary("/grpc.health.v1.Health/Check")
watch = ch.unary_stream("/grpc.health.v1.Health/Watch")
lst = ch.unary_unary("/grpc.health.v1.Health/List")
for svc, want in [("", 1), ("traces", 1), ("extensions", 1)]:
    got = status(check(req(svc), timeout=5))
    assert got == want, (svc, got)
try:
    check(req("metrics"), timeout=5); raise SystemExit("metrics found")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.NOT_FOUND and e.details() == "Service not found.", e
try:
    lst(b"", timeout=5); raise SystemExit("List answered")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.UNIMPLEMENTED and e.details() == "method List not implemented", e
stream = watch(req("metrics"), timeout=5)
assert status(next(stream)) == 3  # SERVICE_UNKNOWN
stream.cancel()
stream = watch(req("traces"), timeout=5)
assert status(next(stream)) == 1
stream.cancel()
print("grpc health ok")
PY
stop

# Node's gRPC client behind bearer authentication: answers, many Watches, and the Watches' end when
# the collector stops.
cat >$tmp/auth.yaml <<Y
extensions:
  bearertokenauth: {token: "health-s3cret"}
  health_check:
    grpc:
      endpoint: 127.0.0.1:$g
      auth: {authenticator: bearertokenauth}
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:$r}}}
exporters:
  debug: {}
service:
  extensions: [bearertokenauth, health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], exporters: [debug]}
Y
run $tmp/auth.yaml --feature-gates=+extension.healthcheck.useComponentStatus
mkfifo $tmp/in
node "$npm_dir/health_client.mjs" serve 127.0.0.1:$g health-s3cret <$tmp/in >$tmp/node.log 2>&1 & node_pid=$!
exec 3>$tmp/in
for _ in $(seq 300); do grep -q READY $tmp/node.log && break; kill -0 $node_pid 2>/dev/null || break; sleep 0.1; done
grep -q READY $tmp/node.log || { exec 3>&-; wait $node_pid; cat $tmp/node.log; fail "grpc-js health client"; }
stop
exec 3>&-
wait $node_pid || { cat $tmp/node.log; fail "grpc-js health client at shutdown"; }
echo "grpc-js health: $(tr '\n' ' ' <$tmp/node.log)"

# A pipeline in a lasting recoverable error (a memory limiter that always refuses reports one):
# SERVING until the recovery duration has passed, NOT_SERVING after.
cat >$tmp/recovery.yaml <<Y
extensions:
  health_check:
    grpc: {endpoint: 127.0.0.1:$g}
    component_health: {include_recoverable_errors: true, recovery_duration: 2s}
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:$r}}}
processors:
  memory_limiter: {check_interval: 100ms, limit_mib: 2, spike_limit_mib: 1}
exporters:
  debug: {}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], processors: [memory_limiter], exporters: [debug]}
Y
run $tmp/recovery.yaml --feature-gates=+extension.healthcheck.useComponentStatus
node "$npm_dir/health_client.mjs" recovery 127.0.0.1:$g >$tmp/node.log 2>&1 </dev/null || { cat $tmp/node.log; fail "grpc-js recovery"; }
echo "grpc-js recovery: $(cat $tmp/node.log)"
stop
echo "health check peers ok"
