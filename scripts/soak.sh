#!/usr/bin/env bash
# A chaos soak of the native engine: a paired sender streams a known tone with loss,
# reordering and duplicates while other threads send garbage datagrams, churn and
# hold connections, guess PINs and flood lines (see tests/support/chaos.cpp for
# what is checked). Uses the engine's fixed ports and the ring's fixed name, so run
# it where nothing else does (scripts/isolated.sh gives it a namespace of its own).
#   bash scripts/soak.sh [SECONDS] [more wv-chaos options, e.g. --seed 7]
# The test command runs a short soak; `bash scripts/isolated.sh bash scripts/soak.sh 1200`
# runs twenty minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
build=${WRENVOX_SOAK_BUILD:-${WRENVOX_BUILD_DIR:-$root/build}/native}
for p in wrenvox-engine wv-chaos; do
  [ -x "$build/bin/$p" ] || { echo "[soak] $build/bin/$p is missing: build the native tree first" >&2; exit 1; }
done
echo "[soak] ${seconds} s against $build/bin/wrenvox-engine"
exec "$build/bin/wv-chaos" --engine "$build/bin/wrenvox-engine" --seconds "$seconds" "$@"
