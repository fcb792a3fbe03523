#!/usr/bin/env bash
# Installs what is needed, builds kescol and runs its main job on the default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh build -DKES_BUILD_TESTS=OFF -DKES_BUILD_BENCH=OFF
if [ -x build/cmd/kescol/kescol ]; then
  exec build/cmd/kescol/kescol --config config/default.yaml "$@"
fi
# The command does not exist yet: run the data-model smoke check instead.
exec build/tools/smoke/kes_smoke "$@"
