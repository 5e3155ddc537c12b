#!/usr/bin/env bash
# Cross-builds the Windows target's libraries from Debian's own source packages
# with the mingw-w64 toolchain, into PREFIX. A finished PREFIX is reused.
#   scripts/build-windows-deps.sh PREFIX
set -euo pipefail

prefix=$(realpath -m "${1:?usage: build-windows-deps.sh PREFIX}")
# One stamp per stage, so that a prefix from before a stage was added only gets
# the new stage built.
stamp="$prefix/.complete-v1"
stamp_tools="$prefix/.complete-tools-v1"
if [ -f "$stamp" ] && [ -f "$stamp_tools" ]; then
  echo "[deps] Windows libraries already built in $prefix"
  exit 0
fi

work="$prefix.src"
rm -rf "$work"
[ -f "$stamp" ] || rm -rf "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
jobs=${WRENVOX_JOBS:-$(nproc)}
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

if [ ! -f "$stamp" ]; then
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
fi

# The tools' libraries. libsndfile with its external codecs (FLAC, Ogg, Vorbis,
# Opus, MPEG) off: WAV, AIFF and the other built-in formats, no further libraries.
# dpkg-source applies Debian's patches, its security fixes among them.
echo "[deps] building libsndfile for Windows"
apt-get source --download-only libsndfile >/dev/null 2>&1 || {
  echo "[deps] ERROR: apt-get source libsndfile failed (is a deb-src entry configured? run scripts/install-deps.sh --all)" >&2
  exit 1
}
dpkg-source -x --no-check libsndfile_*.dsc libsndfile >/dev/null 2>&1 || {
  echo "[deps] ERROR: unpacking libsndfile's source package failed" >&2
  exit 1
}
(cd libsndfile && cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX \
   -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
   -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF \
   -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_REGTEST=OFF -DINSTALL_PKGCONFIG_MODULE=ON \
   >configure.log 2>&1 && cmake --build build -j"$jobs" >make.log 2>&1 && cmake --install build >install.log 2>&1) \
  || { echo "[deps] ERROR: libsndfile cross build failed; see $work/libsndfile/*.log" >&2; exit 1; }

# CLI11 is headers only and the same for every target: Debian's copy serves.
if [ ! -f /usr/include/CLI/CLI.hpp ]; then
  echo "[deps] ERROR: /usr/include/CLI/CLI.hpp missing (install libcli11-dev: scripts/install-deps.sh)" >&2
  exit 1
fi
mkdir -p "$prefix/include"
cp -r /usr/include/CLI "$prefix/include/"

touch "$stamp_tools"
rm -rf "$work"
echo "[deps] Windows libraries ready in $prefix"
