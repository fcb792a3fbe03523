#!/usr/bin/env bash
# Loads every zPage in headless Chromium against a running page server and checks that the rendered
# DOM holds each page's heading and no injected markup. Exits 77 (skipped) when chromium is absent.
# Usage: browser_test.sh <page server binary>
set -u
server=${1:?usage: browser_test.sh <page server binary>}

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "chromium not found: skipped"
  exit 77
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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

passed=0
failed=0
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
for check in "${checks[@]}"; do
  path=${check%%|*}
  want=${check#*|}
  dom="$work/dom.html"
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/profile" \
    --dump-dom "http://$addr$path" >"$dom" 2>"$work/browser.err"
  if grep -qF -- "$want" "$dom" && ! grep -qF -- "<script>alert" "$dom" && ! grep -qF -- "<b>collector" "$dom"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $path: want $want"
    head -c 2000 "$dom"
    echo
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
