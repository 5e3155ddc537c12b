#!/usr/bin/env bash
# Installs what is missing, builds the engine and its companion tools (sender and
# meter, in the same bin folder) and runs the engine on its defaults.
# Arguments are passed on to the engine (e.g. --pin 1234).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${WRENVOX_BUILD_DIR:-$root/build}

bash scripts/install-deps.sh
cmake -S . -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native" -j"$(nproc)" --target wrenvox-engine wrenvox-send wrenvox-meter >/dev/null
exec "$build/native/bin/wrenvox-engine" "$@"
