#!/usr/bin/env bash
# Cross-builds the Windows target's libraries from Debian's own source packages
# with the mingw-w64 toolchain, into PREFIX. A finished PREFIX is reused.
#   scripts/build-windows-deps.sh PREFIX
set -euo pipefail

prefix=$(realpath -m "${1:?usage: build-windows-deps.sh PREFIX}")
stamp="$prefix/.complete-v1"
if [ -f "$stamp" ]; then
  echo "[deps] Windows libraries already built in $prefix"
  exit 0
fi

work="$prefix.src"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
jobs=$(nproc)
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib

unpack() {
  apt-get source --download-only "$1" >/dev/null 2>&1 || {
    echo "[deps] ERROR: apt-get source $1 failed (is a deb-src entry configured? run scripts/install-deps.sh --all)" >&2
    exit 1
  }
  local tarball
  tarball=$(ls "$1"_*.orig.tar.* | head -n 1)
  mkdir "$1"
  tar -xf "$tarball" -C "$1" --strip-components=1
}

echo "[deps] building libopus for Windows"
unpack opus
(cd opus && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
   --disable-doc --disable-extra-programs >configure.log 2>&1 && make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) \
  || { echo "[deps] ERROR: libopus cross build failed; see $work/opus/*.log" >&2; exit 1; }

echo "[deps] building libsamplerate for Windows"
unpack libsamplerate
(cd libsamplerate && cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC \
   -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
   -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON \
   >configure.log 2>&1 && cmake --build build -j"$jobs" >make.log 2>&1 && cmake --install build >install.log 2>&1) \
  || { echo "[deps] ERROR: libsamplerate cross build failed; see $work/libsamplerate/*.log" >&2; exit 1; }

touch "$stamp"
rm -rf "$work"
echo "[deps] Windows libraries ready in $prefix"
