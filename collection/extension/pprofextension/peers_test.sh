#!/usr/bin/env bash
# The profiling endpoint of a running kescol fetched with curl: the index, the command line and a
# one-second CPU profile; a second pprof instance fails the start. A missing curl skips the test
# (77), or fails it under CI=true.
set -u
kescol=$1
# shellcheck source=../../../tools/testmain/peer.sh
. "$(dirname "$0")/../../../tools/testmain/peer.sh"
kes_require_peer curl pprof_peers
tmp=$(mktemp -d); pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf $tmp' EXIT
port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
fail() { echo "FAIL: $*"; tail -5 $tmp/log; exit 1; }
p=$(port); r=$(port)
cat >$tmp/c.yaml <<Y
extensions:
  pprof: {endpoint: 127.0.0.1:$p}
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:$r}}}
exporters:
  debug: {}
service:
  extensions: [pprof]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], exporters: [debug]}
Y
"$kescol" --config=file:$tmp/c.yaml >$tmp/log 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:$p/debug/pprof/ && break; sleep 0.1; done
curl -sf 127.0.0.1:$p/debug/pprof/ | grep -q profile || fail "index"
curl -sf 127.0.0.1:$p/debug/pprof/cmdline | tr '\0' ' ' | grep -q -- "--config" || fail "cmdline"
curl -sf -o $tmp/cpu.prof "127.0.0.1:$p/debug/pprof/profile?seconds=1" || fail "profile"
[ "$(od -An -tu8 -N16 $tmp/cpu.prof | tr -s ' ')" = " 0 3" ] || fail "profile header: $(od -An -tu8 -N16 $tmp/cpu.prof)"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST 127.0.0.1:$p/debug/pprof/)" = 405 ] || fail "POST"
kill $pid; wait $pid; pid=

# Two instances in one configuration: the second fails the start.
q=$(port)
sed -e "s|  pprof: {endpoint: 127.0.0.1:$p}|  pprof: {endpoint: 127.0.0.1:$p}\n  pprof/2: {endpoint: 127.0.0.1:$q}|" \
    -e "s|extensions: \[pprof\]|extensions: [pprof, pprof/2]|" $tmp/c.yaml >$tmp/two.yaml
"$kescol" --config=file:$tmp/two.yaml >$tmp/log 2>&1 && fail "two instances started"
grep -q "only a single pprof extension instance can be running per process" $tmp/log || fail "second instance message"
echo "pprof peers ok"
