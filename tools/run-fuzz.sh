#!/usr/bin/env bash
# Builds every libFuzzer target (clang) and runs them all at once, each for a bounded time
# (seconds, default 60). Any input taking over a second, or a crash, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kescol-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKES_FUZZ=ON -DKES_BUILD_TESTS=OFF -DKES_BUILD_BENCH=OFF >/dev/null
fi
# Every executable target with "fuzz" in its name is a fuzz target.
mapfile -t paths < <(ninja -C build-fuzz -t targets all | sed -n 's/^\([^ ]*fuzz[^ /]*\): CXX_EXECUTABLE_LINKER.*/\1/p')
if [ "${#paths[@]}" -eq 0 ]; then
  echo "fuzz: no targets found" >&2
  exit 1
fi
ninja -C build-fuzz -j "$(nproc)" "${paths[@]}"
mkdir -p build-fuzz/corpus
pids=()
for p in "${paths[@]}"; do
  t=$(basename "$p")
  mkdir -p "build-fuzz/corpus/$t"
  seeds=()
  # A target may keep seed inputs and a dictionary beside its source.
  src=$(dirname "$p")
  [ -d "$src/${t}_corpus" ] && seeds+=("$PWD/$src/${t}_corpus")
  dict=()
  [ -f "$src/$t.dict" ] && dict=("-dict=$PWD/$src/$t.dict")
  (cd build-fuzz && "./$p" -max_total_time="$secs" -timeout=1 -rss_limit_mb=2048 -max_len=65536 \
     -artifact_prefix="$PWD/$t-" "${dict[@]}" "corpus/$t" "${seeds[@]}" > "$t.log" 2>&1) &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  t=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $t: $(tail -1 "build-fuzz/$t.log")"
  else
    tail -60 "build-fuzz/$t.log"
    echo "fuzz: $t failed"
    failed=1
  fi
done
exit $failed
