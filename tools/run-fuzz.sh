#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kescol-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKES_FUZZ=ON -DKES_BUILD_TESTS=OFF -DKES_BUILD_BENCH=OFF >/dev/null
fi
targets="$(sed -n 's/^add_executable(\(fuzz_[a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt) kes_confmap_fuzz_yaml kes_confmap_fuzz_expand"
cmake --build build-fuzz -j "$(nproc)" --target $targets
mkdir -p build-fuzz/corpus
for t in $targets; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "fuzz: $t for ${secs}s"
  bin=$(find build-fuzz -name "$t" -type f -perm -u+x | head -1)
  if ! "$bin" -max_total_time="$secs" -max_len=65536 "build-fuzz/corpus/$t" > "build-fuzz/$t.log" 2>&1; then
    tail -60 "build-fuzz/$t.log"
    echo "fuzz: $t failed"
    exit 1
  fi
  tail -1 "build-fuzz/$t.log"
done
