#!/usr/bin/env bash
# Builds every libFuzzer target (clang) and runs them within one shared budget (seconds, default
# 300): at most one target per CPU at a time (KES_FUZZ_JOBS), each for its share of the budget
# (at least 20 s). Any input taking over a second, or a crash, fails the run. Running every target
# at once would give each a fraction of a CPU, and a one-second input limit measured on the wall
# clock then fails targets that are merely starved.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-300}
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
jobs_max=${KES_FUZZ_JOBS:-$(nproc)}
n=${#paths[@]}
waves=$(((n + jobs_max - 1) / jobs_max))
secs=$((budget / waves))
[ "$secs" -ge 20 ] || secs=20
echo "fuzz: $n targets, $jobs_max at a time, $secs s each"
run_one() {  # run_one PATH: runs the target, leaves its exit code in build-fuzz/<target>.rc
  local p=$1 t
  t=$(basename "$p")
  mkdir -p "build-fuzz/corpus/$t"
  local seeds=() dict=() src
  # A target may keep seed inputs and a dictionary beside its source.
  src=$(dirname "$p")
  [ -d "$src/${t}_corpus" ] && seeds+=("$PWD/$src/${t}_corpus")
  [ -f "$src/$t.dict" ] && dict=("-dict=$PWD/$src/$t.dict")
  local rc=0
  (cd build-fuzz && "./$p" -max_total_time="$secs" -timeout=1 -rss_limit_mb=2048 -max_len=65536 \
     -artifact_prefix="$PWD/$t-" "${dict[@]}" "corpus/$t" "${seeds[@]}" > "$t.log" 2>&1) || rc=$?
  echo "$rc" > "build-fuzz/$t.rc"
}
for p in "${paths[@]}"; do
  rm -f "build-fuzz/$(basename "$p").rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$p" &
done
wait
failed=0
for p in "${paths[@]}"; do
  t=$(basename "$p")
  if [ "$(cat "build-fuzz/$t.rc" 2>/dev/null || echo 1)" = 0 ]; then
    echo "fuzz: $t: $(tail -1 "build-fuzz/$t.log")"
  else
    tail -60 "build-fuzz/$t.log"
    echo "fuzz: $t failed"
    failed=1
  fi
done
exit $failed
