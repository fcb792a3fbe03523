#!/usr/bin/env bash
# Runs chosen tests of a configured build again and again while stress-ng keeps CPUs busy, to show
# that they hold on a loaded machine. Stops at the first failure.
# Usage: tools/run-stress.sh <build dir> <ctest regex> [runs, default 20] [busy CPUs, default 4]
#   e.g. tools/run-stress.sh build-asan 'kes_e2e_overload' 20 4
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: run-stress.sh <build dir> <ctest regex> [runs] [busy CPUs]}
regex=${2:?usage: run-stress.sh <build dir> <ctest regex> [runs] [busy CPUs]}
runs=${3:-20}
cpus=${4:-4}
command -v stress-ng >/dev/null || { echo "stress-ng is not installed (tools/install-deps.sh)" >&2; exit 1; }
# Bounded even if this script is killed: one hour at most.
stress-ng --cpu "$cpus" --timeout 3600s >/dev/null 2>&1 &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT
(cd "$dir" && ctest --output-on-failure -R "$regex" -j 2 --repeat "until-fail:$runs")
