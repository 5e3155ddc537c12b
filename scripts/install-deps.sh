#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is there.
#   scripts/install-deps.sh          native build and run
#   scripts/install-deps.sh --all    also the Windows cross build, Wine and the test audio server
set -euo pipefail

want_all=0
[ "${1:-}" = "--all" ] && want_all=1

pkgs=(cmake make g++ pkg-config googletest libopus-dev libpulse-dev libsamplerate0-dev libsndfile1-dev libcli11-dev)
if [ "$want_all" = 1 ]; then
  pkgs+=(wine wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
         binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev pulseaudio pulseaudio-utils
         dpkg-dev xz-utils clang libclang-rt-14-dev clang-format)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "[deps] all packages present"
fi

# The Windows build compiles Debian's own source packages, so apt needs a source entry.
# It is derived from the machine's own binary entry for the main suite, never typed in.
if [ "$want_all" = 1 ] && ! apt-get source --print-uris opus >/dev/null 2>&1; then
  src=/etc/apt/sources.list.d/wrenvox-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk -v RS= -v ORS='\n\n' '/(^|\n)Types:.*deb/ && !/security/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee "$src" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep -v security | sed 's/^deb /deb-src /' \
      | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/wrenvox-deb-src.list >/dev/null
  fi
  echo "[deps] added a source entry for Debian's source packages"
  "${sudo_cmd[@]}" apt-get update -qq
fi
