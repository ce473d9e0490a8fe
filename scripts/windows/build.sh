#!/usr/bin/env bash
# Cross-builds the whole project for 64-bit Windows into build-windows/ (a
# packaged build: run-time folders beside the executable), with the libraries
# of scripts/windows/build-sdk.sh. Extra arguments go to CMake.
# Without Qt in the SDK it builds the core, the tools and their tests only.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sdk-env.sh"

if [ ! -e "$SDK/stamps/opencv" ]; then
  echo "windows build: no MinGW SDK in $SDK (run scripts/windows/build-sdk.sh first)" >&2
  exit 1
fi
with_qt=ON
if [ ! -e "$SDK/stamps/qtbase" ]; then
  with_qt=OFF
  echo "windows build: the SDK has no Qt yet; building the core, the tools and their tests"
fi

# pkg-config (libzip) must see the SDK's files only, never the build machine's.
export PKG_CONFIG_LIBDIR="$SDK/lib/pkgconfig"
unset PKG_CONFIG_PATH
t0=$(date +%s)
cmake -G Ninja -S "$ROOT" -B "$ROOT/build-windows" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DMMT_WINDOWS_SDK="$SDK" -DCMAKE_BUILD_TYPE=Release -DMMT_PACKAGED=ON \
  -DMMT_WITH_QT="$with_qt" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DMMT_TEST_CACHE_DIR="$ROOT/build-windows/test-cache" "$@"
cmake --build "$ROOT/build-windows" -j "$(nproc)"
echo "windows build: done in $(( $(date +%s) - t0 )) s: $ROOT/build-windows/bin"
