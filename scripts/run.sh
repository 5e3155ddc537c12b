#!/usr/bin/env bash
# Installs what is missing, builds the engine and its companion tools (sender and
# meter, in the same bin folder) and runs the engine on its defaults.
# Arguments are passed on to the engine (e.g. --pin 1234).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${WRENVOX_BUILD_DIR:-$root/build}

bash scripts/install-deps.sh
echo "[run] configuring the build in $build/native"
cmake -S . -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# CMake's own progress lines, so that a first build (some 20 s) is not silent.
echo "[run] building wrenvox-engine, wrenvox-send and wrenvox-meter"
cmake --build "$build/native" -j"${WRENVOX_JOBS:-$(nproc)}" --target wrenvox-engine wrenvox-send wrenvox-meter
echo "[run] starting the engine (stop it with Ctrl+C)"
exec "$build/native/bin/wrenvox-engine" "$@"
