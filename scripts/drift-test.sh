#!/usr/bin/env bash
# The drift test through the real chain: for each sender clock error, a sender
# (wrenvox-send --clock-ppm) streams a click-marked tone into an engine that plays
# into a test audio server's cable, whose monitor is recorded and measured by
# drift_probe. The cases run side by side, each in a network namespace and
# /dev/shm of its own (the engine's ports and ring are fixed), with its own server.
#   scripts/drift-test.sh BIN_DIR [--warmup S] [--measure S] [--cases "PPM ..."] [--mode M] [--out DIR]
#                         [--windows-engine WIN_BIN_DIR --wine PREFIX]
# BIN_DIR holds the native sender and probe, and the engine unless the Windows one
# is asked for: it then runs under Wine in PREFIX (one case at a time: one prefix).
# The default is the short run for CI; the benchmark run is
#   scripts/drift-test.sh build/native/bin --measure 570 --out build/drift
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(realpath "${1:?usage: drift-test.sh BIN_DIR [--warmup S] [--measure S] [--cases \"PPM ...\"] [--mode M] [--out DIR]}")
shift
warmup=30 measure=15 mode=-1 out="" winbin="" wineprefix=""
cases="-5000 -1000 1000 5000"
while [ $# -gt 0 ]; do
  case "$1" in
    --warmup) warmup=$2 ;;
    --measure) measure=$2 ;;
    --cases) cases=$2 ;;
    --mode) mode=$2 ;;
    --out) out=$2 ;;
    --windows-engine) winbin=$(realpath "$2") ;;
    --wine) wineprefix=$(realpath -m "$2") ;;
    *) echo "drift-test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if ! unshare --net --mount true 2>/dev/null; then
  echo "[drift] skipped: the cases need network namespaces of their own (unshare --net --mount, as root)" >&2
  exit 77
fi
work=${out:-$(mktemp -d /tmp/wrenvox-drift.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")

# One case, inside its namespace: server, engine, probe; everything it started is
# stopped by its PID.
run_case() {
  local ppm=$1 dir=$2
  ip link set lo up
  mount -t tmpfs tmpfs /dev/shm
  bash "$root/scripts/test-audio-server.sh" start "$dir/audio" >/dev/null 2>"$dir/server.log"
  export PULSE_SERVER="unix:$dir/audio/pulse/native" PULSE_CLIENTCONFIG=/dev/null
  if [ -n "$winbin" ]; then
    export WINEPREFIX="$wineprefix"
    bash "$root/scripts/wine-session.sh" start "$WINEPREFIX" >/dev/null
    bash "$root/cmake/wine-run.sh" "$winbin/wrenvox-engine.exe" >"$dir/engine.out" 2>"$dir/engine.err" &
  else
    "$bin/wrenvox-engine" >"$dir/engine.out" 2>"$dir/engine.err" &
  fi
  local engine=$!
  for _ in $(seq 300); do
    grep -q "Entering main loop" "$dir/engine.out" 2>/dev/null && break
    sleep 0.1
  done
  local rc=0
  "$bin/drift_probe" --send "$bin/wrenvox-send" --ppm "$ppm" --warmup "$warmup" --measure "$measure" \
    --mode "$mode" >"$dir/result" 2>&1 || rc=$?
  kill -INT "$engine" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$engine" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$engine" 2>/dev/null || true
  wait "$engine" || true
  [ -n "$winbin" ] && bash "$root/scripts/wine-session.sh" stop "$WINEPREFIX"
  bash "$root/scripts/test-audio-server.sh" stop "$dir/audio" || true
  return $rc
}
export -f run_case
export root bin warmup measure mode winbin wineprefix

pids=()
failed=0
for ppm in $cases; do
  dir="$work/case$ppm"
  mkdir -p "$dir"
  unshare --net --mount bash -c "run_case $ppm '$dir'" &
  pids+=($!)
  # One Wine prefix serves one case at a time.
  if [ -n "$winbin" ]; then wait "${pids[-1]}" || failed=1; fi
done
if [ -z "$winbin" ]; then
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
fi
for ppm in $cases; do
  cat "$work/case$ppm/result" 2>/dev/null || echo "[drift] sender $ppm ppm: no result (see $work/case$ppm)"
done
[ -z "$out" ] && [ "$failed" = 0 ] && rm -rf "$work"
exit $failed
