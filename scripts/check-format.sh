#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes of
# it under .clang-format. Run `clang-format -i FILE...` to fix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "[format] ${#files[@]} files formatted as .clang-format says"
