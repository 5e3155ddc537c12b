#!/usr/bin/env bash
# The loss measurements through the real chain, longer than CI runs them: the
# sender's tone with independent delays (--jitter 40 and 80, modes 1 and 2), a
# 500 ms stop, through the engine into the test audio server's cable, recorded
# from its monitor; and the FEC comparison. Prints the "[ figures ]" lines.
#   bash scripts/measure-loss.sh             native, 60 s per case
#   bash scripts/measure-loss.sh --wine 30   also the Windows build under Wine, 30 s per case
# Expects the builds of scripts/test.sh in build/ (WRENVOX_BUILD_DIR elsewhere).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${WRENVOX_BUILD_DIR:-$root/build}
with_wine=0
if [ "${1:-}" = "--wine" ]; then with_wine=1; shift; fi
seconds=${1:-60}
filter='CableLoss*:LossProcess*'

if [ "${WRENVOX_ISOLATED:-}" != 1 ]; then
  # The engine's ports and the ring's name are fixed: a namespace of its own.
  exec env WRENVOX_ISOLATED=1 bash scripts/isolated.sh bash "$0" "$@"
fi

audio=$build/audio-server
cleanup() {
  [ "$with_wine" = 1 ] && bash scripts/wine-session.sh stop "$build/wine-prefix" >/dev/null 2>&1 || true
  bash scripts/test-audio-server.sh stop "$audio" >/dev/null 2>&1 || true
}
trap cleanup EXIT
bash scripts/test-audio-server.sh start "$audio" >/dev/null
export WRENVOX_TEST_AUDIO_DIR=$audio WRENVOX_LOSS_SECONDS=$seconds

echo "[measure] native, $seconds s per case"
"$build/native/bin/audio_test" --gtest_filter='LossRecovery.Fec*' | grep figures
"$build/native/bin/process_tests" --bin-dir "$build/native/bin" --gtest_filter="$filter" | grep -E 'figures|FAILED'

if [ "$with_wine" = 1 ]; then
  echo "[measure] Windows build under Wine, $seconds s per case"
  export WINEPREFIX=$build/wine-prefix
  bash scripts/wine-session.sh start "$WINEPREFIX" >/dev/null
  "$build/native/bin/process_tests" --wine "$root/cmake/wine-run.sh" --bin-dir "$build/windows/bin" \
    --gtest_filter="$filter" | grep -E 'figures|FAILED'
fi
