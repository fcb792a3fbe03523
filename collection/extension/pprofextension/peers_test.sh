#!/usr/bin/env bash
# The profiling endpoint of a running kescol fetched with curl: the index, the command line and a
# one-second CPU profile; a second pprof instance fails the start. Google's pprof (google-perftools)
# reads a CPU profile of the loaded collector over HTTP, symbolised through the symbol page, and the
# profile written to `save_to_file`. A missing peer skips the test (77), or fails it under CI=true.
set -u
kescol=$1
# shellcheck source=../../../tools/testmain/peer.sh
. "$(dirname "$0")/../../../tools/testmain/peer.sh"
kes_require_peer curl pprof_peers
kes_require_peer google-pprof pprof_peers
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

# Load: OTLP/HTTP JSON exports for a few seconds.
span='{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b171","name":"x","startTimeUnixNano":"1","endTimeUnixNano":"2"}'
load() { # seconds
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    curl -s -o /dev/null -H 'Content-Type: application/json' \
      -d '{"resourceSpans":[{"scopeSpans":[{"spans":['"$span"']}]}]}' 127.0.0.1:$r/v1/traces
  done
}
# Every sample's stack runs through the collector's own threads, so a symbolised profile names
# kescol's functions.
symbolised() { grep -q '^Total: [1-9][0-9]* samples' $1 && grep -q ' kes::' $1; }
load 6 & loader=$!
HOME=$tmp timeout 120 google-pprof --text --seconds=3 "http://127.0.0.1:$p/debug/pprof/profile" >$tmp/remote.txt 2>$tmp/remote.err ||
  { cat $tmp/remote.err; fail "google-pprof over HTTP"; }
wait $loader
symbolised $tmp/remote.txt || { head -20 $tmp/remote.txt; fail "live profile not symbolised"; }
# google-pprof posts the addresses it symbolises; a body too large is refused.
head -c 2000000 /dev/zero | tr '\0' 'a' >$tmp/big
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @$tmp/big 127.0.0.1:$p/debug/pprof/symbol)" = 400 ] || fail "large symbol POST"
kill $pid; wait $pid; pid=

# The profile of the collector's whole run, written at shutdown, read with the binary.
sed "s|  pprof: {endpoint: 127.0.0.1:$p}|  pprof: {endpoint: 127.0.0.1:$p, save_to_file: $tmp/saved.prof}|" $tmp/c.yaml >$tmp/save.yaml
"$kescol" --config=file:$tmp/save.yaml >$tmp/log 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:$p/debug/pprof/ && break; sleep 0.1; done
load 3
kill $pid; wait $pid; pid=
HOME=$tmp timeout 120 google-pprof --text "$kescol" $tmp/saved.prof >$tmp/saved.txt 2>$tmp/saved.err ||
  { cat $tmp/saved.err; fail "google-pprof on the saved profile"; }
symbolised $tmp/saved.txt || { head -20 $tmp/saved.txt; fail "saved profile not symbolised"; }

# Two instances in one configuration: the second fails the start.
q=$(port)
sed -e "s|  pprof: {endpoint: 127.0.0.1:$p}|  pprof: {endpoint: 127.0.0.1:$p}\n  pprof/2: {endpoint: 127.0.0.1:$q}|" \
    -e "s|extensions: \[pprof\]|extensions: [pprof, pprof/2]|" $tmp/c.yaml >$tmp/two.yaml
"$kescol" --config=file:$tmp/two.yaml >$tmp/log 2>&1 && fail "two instances started"
grep -q "only a single pprof extension instance can be running per process" $tmp/log || fail "second instance message"
echo "pprof peers ok"
