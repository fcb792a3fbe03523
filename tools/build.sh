#!/usr/bin/env bash
# Configures and builds kescol. Usage: tools/build.sh <build dir> [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kescol-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Paths relative to the checkout, so another clone of the repository hits the same cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${KES_BUILD_TYPE:-RelWithDebInfo} "$@"
fi
cmake --build "$dir" -j "$(nproc)"
