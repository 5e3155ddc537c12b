#!/usr/bin/env bash
# Runs the commands that README.md gives for trying the programs, as printed, from
# the repository root, so that they stay true; a command that runs until Ctrl+C
# gets one once it has shown that it works. Fails when README.md no longer has one
# of them. Needs the native build (scripts/run.sh makes it) and the engine's ports;
# the microphone line needs the test audio server (WRENVOX_TEST_AUDIO_DIR).
#   scripts/test-readme.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ -n "${WRENVOX_BUILD_DIR:-}" ] && [ "$(realpath -m "$WRENVOX_BUILD_DIR")" != "$root/build" ]; then
  echo "[readme] skipped: the README's paths are those of the default build folder, not $WRENVOX_BUILD_DIR"
  exit 0
fi
work=$(mktemp -d)
declare -A pids=()

cleanup() {
  for name in "${!pids[@]}"; do kill -KILL -- "-${pids[$name]}" 2>/dev/null || true; done
  rm -f tone.wav
  rm -rf "$work"
}
trap cleanup EXIT
[ ! -e tone.wav ] || { echo "[readme] ERROR: tone.wav exists in $root; the file example would overwrite it" >&2; exit 1; }

fail() {
  echo "[readme] FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
in_readme() { grep -qF -- "$1" README.md || fail "README.md no longer shows: $1"; }

# Starts a README command in a process group of its own, output kept under `name`.
start() {  # name command [shown]: `shown` is the README's form when it differs
  in_readme "${3:-$2}"
  echo "[readme] $2"
  setsid bash -c "$2" >"$work/$1.out" 2>"$work/$1.err" </dev/null &
  pids[$1]=$!
}
wait_for() {  # name text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$work/$1.out" "$work/$1.err" && return 0
    kill -0 "${pids[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$work/$1.out" "$work/$1.err" || fail "$1 did not show \"$2\""
}
# Ctrl+C for the whole group, then its exit code must be 0.
stop() {  # name
  local rc=0
  kill -INT -- "-${pids[$1]}" 2>/dev/null || true
  timeout 20 tail --pid="${pids[$1]}" -f /dev/null || fail "$1 did not end on Ctrl+C"
  wait "${pids[$1]}" || rc=$?
  unset "pids[$1]"
  [ "$rc" = 0 ] || fail "$1 ended with exit code $rc"
}
finish() {  # name seconds: waits for a command that ends by itself
  local rc=0
  timeout "$2" tail --pid="${pids[$1]}" -f /dev/null || fail "$1 did not end within $2 s"
  wait "${pids[$1]}" || rc=$?
  unset "pids[$1]"
  [ "$rc" = 0 ] || fail "$1 ended with exit code $rc"
}
run() {  # command: one that ends by itself
  in_readme "$1"
  echo "[readme] $1"
  bash -c "$1" >"$work/run.out" 2>&1 </dev/null || fail "exit code $? from: $1"
}

if [ -n "${WRENVOX_TEST_AUDIO_DIR:-}" ]; then
  export PULSE_SERVER="unix:$WRENVOX_TEST_AUDIO_DIR/pulse/native" PULSE_CLIENTCONFIG=/dev/null
fi

# Building by hand (the build is there already, so these only check that they work).
run "bash scripts/install-deps.sh"
run "cmake -S . -B build/native"
run "cmake --build build/native -j"

# The quick start and the three terminals.
start engine "bash scripts/run.sh"
wait_for engine "[engine] Pipeline ready. Entering main loop." 300
start meter "build/native/bin/wrenvox-meter"
wait_for meter "[meter] Attached to the ring" 10
start tone "build/native/bin/wrenvox-send --tone 440"
wait_for tone "[send] Paired with the engine" 10
sleep 1
stop tone
stop meter

start record "build/native/bin/wrenvox-meter --record tone.wav --seconds 3"
wait_for record "[meter] Attached to the ring" 10
start tone "build/native/bin/wrenvox-send --tone 440"
finish record 30
stop tone
grep -qF "Recorded 144000 frames (3.00 s) to tone.wav" "$work/record.out" || fail "the recording is not 3 s"
start file "build/native/bin/wrenvox-send tone.wav --loop"
wait_for file "[send] Paired with the engine" 10
sleep 4  # past the end of the file: the loop goes on
kill -0 "${pids[file]}" 2>/dev/null || fail "the looped file ended"
stop file

if [ -n "${WRENVOX_TEST_AUDIO_DIR:-}" ]; then
  run "pactl list short sources"
  # Any source but the cable's own monitor stands in for the microphone.
  source=$(awk '$2 != "cable.monitor" { print $2; exit }' "$work/run.out")
  [ -n "$source" ] || fail "the test audio server lists no source"
  start mic "parec -d $source --format=s16le --rate=48000 --channels=2 | build/native/bin/wrenvox-send --stdin" \
    "parec -d <source> --format=s16le --rate=48000 --channels=2 | build/native/bin/wrenvox-send --stdin"
  wait_for mic "[send] Streaming to" 10
  sleep 1
  stop mic
else
  echo "[readme] skipping the microphone line: no WRENVOX_TEST_AUDIO_DIR"
fi
stop engine

# Pairing.
start engine "bash scripts/run.sh --pin 1234"
wait_for engine "[engine] PIN pairing enabled" 120
wait_for engine "[engine] Pipeline ready. Entering main loop." 10
start tone "WRENVOX_PIN=1234 build/native/bin/wrenvox-send --tone 440"
wait_for tone "[send] Paired with the engine" 10
stop tone
stop engine
for cmd in "build/native/bin/wrenvox-engine --pin 2468" "WRENVOX_PIN=2468 build/native/bin/wrenvox-engine"; do
  start engine "$cmd"
  wait_for engine "[engine] PIN pairing enabled" 10
  wait_for engine "[engine] Pipeline ready. Entering main loop." 10
  stop engine
done
run "build/native/bin/wrenvox-engine --help"
grep -q "^Usage: wrenvox-engine" "$work/run.out" || fail "no usage from --help"

# Installing: the three programs and nothing else.
in_readme 'cmake --install build/native --prefix "$HOME/.local"'
echo '[readme] cmake --install build/native --prefix "$HOME/.local"'
HOME="$work/home" bash -c 'cmake --install build/native --prefix "$HOME/.local"' >"$work/install.out" 2>&1 \
  || fail "cmake --install failed"
installed=$(cd "$work/home/.local" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/wrenvox-engine ./bin/wrenvox-meter ./bin/wrenvox-send " ] \
  || fail "cmake --install put there: $installed"
echo "[readme] every command works as printed"
