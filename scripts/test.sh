#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows targets, and runs
# every test: native first, then the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${WRENVOX_BUILD_DIR:-$root/build}
jobs=${WRENVOX_JOBS:-$(nproc)}

bash scripts/install-deps.sh --all

cleanup() {
  bash scripts/wine-session.sh stop "$build/wine-prefix" || true
  bash scripts/test-audio-server.sh stop "$build/audio-server" || true
}
trap cleanup EXIT

echo "[test] formatting"
bash scripts/check-format.sh

echo "[test] native build"
cmake -S . -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENVOX_WERROR=ON >/dev/null
cmake --build "$build/native" -j"$jobs"

echo "[test] Windows libraries"
bash scripts/build-windows-deps.sh "$build/windows-deps"

echo "[test] Windows build"
cmake -S . -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DWRENVOX_WINDOWS_DEPS="$build/windows-deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENVOX_WERROR=ON \
  -DWRENVOX_HOST_PROCESS_TESTS="$build/native/bin/process_tests" >/dev/null
cmake --build "$build/windows" -j"$jobs"

echo "[test] test audio server"
# A private PulseAudio server with the cable, for the sink tests of both builds
# (the Windows build reaches it through Wine's PulseAudio driver).
bash scripts/test-audio-server.sh start "$build/audio-server" >/dev/null
export WRENVOX_TEST_AUDIO_DIR="$build/audio-server"

echo "[test] native tests"
ctest --test-dir "$build/native" --output-on-failure -j"$jobs"

echo "[test] the README's commands"
WRENVOX_BUILD_DIR="$build" bash scripts/test-readme.sh

echo "[test] native tests with AddressSanitizer and UndefinedBehaviorSanitizer"
# Every report ends the process with an error (no recovery), so the test fails.
# The drift test is left to the optimised build above: it holds the latency to
# +-10 ms, a timing bound that the sanitizers' several-fold slowdown makes a
# measure of the machine's load rather than of the engine.
cmake -S . -B "$build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENVOX_WERROR=ON -DWRENVOX_SANITIZE=ON >/dev/null
cmake --build "$build/sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build/sanitize" --output-on-failure -j"$jobs" -E '^drift_test$'

echo "[test] fuzzing, ${WRENVOX_FUZZ_SECONDS:-15} s a target"
bash scripts/fuzz.sh "${WRENVOX_FUZZ_SECONDS:-15}"

echo "[test] chaos soak"
bash scripts/soak.sh "${WRENVOX_SOAK_SECONDS:-60}"

echo "[test] Windows tests under Wine"
export WINEPREFIX="$build/wine-prefix"
bash scripts/wine-session.sh start "$WINEPREFIX"
ctest --test-dir "$build/windows" --output-on-failure -j"$jobs"
