#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time, starting
# from the committed seed corpus; fails on the first crash, leak or sanitizer report.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The test command runs every target for a few seconds; for a long run give hours,
# e.g. `bash scripts/fuzz.sh 14400 control_fuzz` (four hours), or several targets
# at once in separate shells. New inputs are kept in build/fuzz/corpus/TARGET, so a
# later run goes on from there; a crashing input is written to build/fuzz/crashes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-20}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(packet_fuzz jitter_fuzz control_fuzz mode_fuzz receive_fuzz)
  [ -f fuzz/wav_fuzz.cpp ] && targets+=(wav_fuzz)
fi
build=${WRENVOX_BUILD_DIR:-$root/build}/fuzz
jobs=${WRENVOX_JOBS:-$(nproc)}

# The fuzz build is optional: without clang it is skipped, saying so.
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "[fuzz] SKIPPED: clang is not installed, so the fuzz targets cannot be built;" \
       "install it with: apt-get install clang libclang-rt-14-dev (or scripts/install-deps.sh --all)" >&2
  exit 0
fi

echo "[fuzz] building ${targets[*]}"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWRENVOX_FUZZ=ON -DWRENVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "fuzz/corpus/$t"
  echo "[fuzz] $t for ${seconds} s"
  # -rss_limit_mb bounds memory per input; -timeout fails an input that hangs.
  if ! "$build/bin/$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 >"$build/$t.log" 2>&1; then
    tail -n 60 "$build/$t.log" >&2
    echo "[fuzz] $t failed; the input is in $build/crashes/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$t.log" | sed "s/^/[fuzz] $t: /" || true
done
echo "[fuzz] no failures"
