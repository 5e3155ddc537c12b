#!/usr/bin/env bash
# The end-to-end benchmark: builds what it needs, then streams a fixed Opus stream
# into the engine and into a decode-only receiver, in a network namespace and
# /dev/shm of its own (scripts/isolated.sh), and prints the table of figures.
#   bash scripts/bench.sh                    native engine
#   bash scripts/bench.sh --wine             also the Windows build under Wine
#   bash scripts/bench.sh --wine-only        the Windows build under Wine alone
#   bash scripts/bench.sh -- --seconds 10    options for the driver (wv-e2e-bench)
# WRENVOX_JOBS limits the build's parallelism. Results: build/bench/results*.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${WRENVOX_BUILD_DIR:-$root/build}
jobs=${WRENVOX_JOBS:-$(nproc)}
with_wine=0
with_native=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    --wine) with_wine=1; shift ;;
    --wine-only) with_wine=1; with_native=0; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--wine | --wine-only] [-- DRIVER-OPTIONS]" >&2; exit 2 ;;
  esac
done

# --all also for the native run: the audio server with the cable is among its packages.
bash scripts/install-deps.sh --all

echo "[bench] native build"
cmake -S . -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native" -j"$jobs" --target wrenvox-engine wv-bench-baseline wv-e2e-bench wv-alloc-counter
bin=$build/native/bin
out=$build/bench
mkdir -p "$out"

if [ "$with_wine" = 1 ]; then
  echo "[bench] Windows build"
  bash scripts/build-windows-deps.sh "$build/windows-deps"
  cmake -S . -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DWRENVOX_WINDOWS_DEPS="$build/windows-deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build/windows" -j"$jobs" --target wrenvox-engine wv-bench-baseline
fi

# The ports and the ring's name are fixed: a namespace of its own keeps the run
# apart from anything else on the machine, and makes the kernel's UDP drop counter
# count this run's sockets only. It needs root (unshare).
run=(bash scripts/isolated.sh)
if [ "$(id -u)" != 0 ]; then
  echo "[bench] WARN: not root, so not isolated: nothing else may use ports 47810/47811, and the drop counter is the machine's" >&2
  run=()
fi

# Natively, rounds with the cable of a private audio server as well, for what the
# sink and its drift control cost.
audio=$build/bench-audio-server
[ "$with_native" = 0 ] || "${run[@]}" bash -c '
  audio=$1; shift
  trap "bash scripts/test-audio-server.sh stop \"$audio\" >/dev/null" EXIT
  bash scripts/test-audio-server.sh start "$audio" >/dev/null
  "$@" --cable-server "unix:$audio/pulse/native"' native-bench "$audio" \
  "$bin/wv-e2e-bench" --engine "$bin/wrenvox-engine" --baseline "$bin/wv-bench-baseline" \
  --alloc-shim "$bin/libwv-alloc-counter.so" --out "$out" "$@"

if [ "$with_wine" = 1 ]; then
  wbin=$build/windows/bin
  export WINEPREFIX="$build/wine-prefix"
  "${run[@]}" bash -c '
    trap "bash scripts/wine-session.sh stop \"$WINEPREFIX\" >/dev/null" EXIT
    bash scripts/wine-session.sh start "$WINEPREFIX" >/dev/null
    "$@"' wine-bench "$bin/wv-e2e-bench" --wine "$root/cmake/wine-run.sh" \
      --engine "$wbin/wrenvox-engine.exe" --baseline "$wbin/wv-bench-baseline.exe" --out "$out" "$@"
fi
