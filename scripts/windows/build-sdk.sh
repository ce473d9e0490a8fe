#!/usr/bin/env bash
# Builds the libraries the Windows program needs, for x86_64-w64-mingw32
# (posix threads), from Debian 12's source packages at the versions of the
# Linux build. Installs into a cache folder named after those versions, so a
# second run finds everything done; an interrupted run resumes at the step it
# stopped in (each build folder is kept, each finished step leaves a stamp).
#
#   bash scripts/windows/build-sdk.sh [--prefix DIR]
#
# Prints the SDK folder on its last line. Logs: DIR/logs/<step>.log.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sdk-env.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) MMT_WINDOWS_SDK="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "build-sdk: unknown argument: $1" >&2; exit 2 ;;
  esac
done
SDK="$MMT_WINDOWS_SDK"

JOBS="$(nproc)"
TOOLCHAIN="$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

mkdir -p "$SDK"/{logs,stamps,downloads,src,build}
started=$(date +%s)

say() { printf 'build-sdk: %s\n' "$*"; }

# step NAME FUNCTION: runs FUNCTION once, logging to logs/NAME.log.
step() {
  local name="$1" fn="$2"
  if [ -e "$SDK/stamps/$name" ]; then
    say "$name: done before ($(cat "$SDK/stamps/$name"))"
    return 0
  fi
  local t0; t0=$(date +%s)
  say "$name: building (log: $SDK/logs/$name.log)"
  # In the background so that errexit holds inside FUNCTION (bash ignores
  # it in anything run as an if's condition).
  "$fn" >>"$SDK/logs/$name.log" 2>&1 &
  if ! wait $!; then
    say "$name: FAILED; the end of its log:"
    tail -n 30 "$SDK/logs/$name.log" | sed 's/^/  | /'
    exit 1
  fi
  echo "$(( $(date +%s) - t0 )) s" >"$SDK/stamps/$name"
  say "$name: done in $(cat "$SDK/stamps/$name")"
}

install_packages() {
  local list=/etc/apt/sources.list.d/minimap-tracker-bookworm-src.sources
  if ! grep -rqs '^\(Types: *deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    $SUDO tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $SUDO apt-get update
  # The host Qt gives the build-machine tools (moc, rcc, uic) a Qt cross
  # build needs; it must be the same version as the Qt built here.
  $SUDO apt-get install -y --no-install-recommends \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    libz-mingw-w64-dev nlohmann-json3-dev \
    cmake ninja-build nasm pkg-config dpkg-dev xz-utils ca-certificates \
    qt6-base-dev qt6-base-dev-tools qt6-l10n-tools \
    wine wine64 xvfb xauth zip unzip
}

# fetch SRCPKG UPSTREAM: unpacks the Debian source of SRCPKG whose version
# starts with UPSTREAM into src/SRCPKG (Debian's patches applied).
fetch() {
  local pkg="$1" upstream="$2" v got=""
  [ -d "$SDK/src/$pkg" ] && return 0
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p'); do
    case "${v#*:}" in "$upstream"*) ;; *) continue ;; esac
    if (cd "$SDK/downloads" && apt-get source --download-only "$pkg=$v"); then
      got="$v"
      break
    fi
  done
  if [ -z "$got" ]; then
    echo "no source of $pkg $upstream* could be downloaded (apt-cache showsrc $pkg lists:" \
      "$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | tr '\n' ' '))"
    return 1
  fi
  local dsc="$SDK/downloads/${pkg}_${got#*:}.dsc"
  rm -rf "$SDK/src/$pkg.partial"
  dpkg-source --no-check -x "$dsc" "$SDK/src/$pkg.partial"
  mv "$SDK/src/$pkg.partial" "$SDK/src/$pkg"
  echo "$pkg $got" >>"$SDK/VERSIONS"
}

cmake_cross() {  # cmake_cross NAME SOURCE [ARGS…]: configure, build, install.
  local name="$1" srcdir="$2"; shift 2
  cmake -G Ninja -S "$srcdir" -B "$SDK/build/$name" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DMMT_WINDOWS_SDK="$SDK" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SDK" "$@"
  cmake --build "$SDK/build/$name" -j "$JOBS"
  cmake --install "$SDK/build/$name"
}

MINGW_ZLIB=(-DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
            -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a)

build_libpng() {
  fetch libpng1.6 1.6.39
  cmake_cross libpng "$SDK/src/libpng1.6" "${MINGW_ZLIB[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_libjpeg() {
  fetch libjpeg-turbo 2.1.5
  cmake_cross libjpeg "$SDK/src/libjpeg-turbo" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON
}

build_libzip() {
  fetch libzip 1.7.3
  # A DLL: libzip's header marks its functions dllimport unless told otherwise.
  cmake_cross libzip "$SDK/src/libzip" "${MINGW_ZLIB[@]}" \
    -DBUILD_SHARED_LIBS=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_googletest() {
  fetch googletest 1.12.1
  cmake_cross googletest "$SDK/src/googletest" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_nlohmann_json() {
  # Header-only: Debian's headers and CMake package, copied so that the
  # cross build never searches the build machine's /usr/include.
  mkdir -p "$SDK/include" "$SDK/share/cmake"
  cp -a /usr/include/nlohmann "$SDK/include/"
  cp -a /usr/share/cmake/nlohmann_json "$SDK/share/cmake/"
  sed -i "s|/usr/include|$SDK/include|g" "$SDK"/share/cmake/nlohmann_json/*.cmake
}

build_opencv() {
  fetch opencv 4.6.0
  # OpenCV looks for pthread.h only on UNIX; MinGW's posix threads have it, and
  # without it parallel_for_ would run on one thread.
  local off=()
  local w
  for w in TIFF WEBP OPENJPEG JASPER OPENEXR IPP ITT PROTOBUF FFMPEG MSMF DSHOW OBSENSOR \
    ADE EIGEN LAPACK QUIRC VTK GTK WIN32UI OPENCL 1394 GSTREAMER IMGCODEC_HDR \
    IMGCODEC_SUNRASTER IMGCODEC_PXM IMGCODEC_PFM TBB OPENMP VA VA_INTEL; do
    off+=("-DWITH_$w=OFF")
  done
  cmake_cross opencv "$SDK/src/opencv" "${MINGW_ZLIB[@]}" "${off[@]}" \
    -DBUILD_LIST=core,imgproc,imgcodecs,features2d,flann,calib3d,videoio \
    -DBUILD_SHARED_LIBS=OFF -DWITH_PNG=ON -DWITH_JPEG=ON \
    -DWITH_PTHREADS_PF=ON -DHAVE_PTHREAD=1 \
    -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF \
    -DPNG_LIBRARY="$SDK/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$SDK/include" \
    -DJPEG_LIBRARY="$SDK/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$SDK/include" \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF \
    -DOPENCV_GENERATE_PKGCONFIG=OFF -DCV_TRACE=OFF -DOPENCV_ENABLE_NONFREE=OFF \
    -DOPENCV_SKIP_VISIBILITY_HIDDEN=OFF -DENABLE_PRECOMPILED_HEADERS=OFF
}

build_qtbase() {
  fetch qt6-base 6.4.2
  # Only what the program shows and serves: Core, Gui, Widgets, Network.
  # Debian's source leaves out the WinTab header the Windows plugin's tablet
  # support needs; the program has no use for tablets. Without OpenGL the
  # Windows plugin still asks for dynamic GL unless told not to.
  cmake -G Ninja -S "$SDK/src/qt6-base" -B "$SDK/build/qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DMMT_WINDOWS_SDK="$SDK" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SDK/qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DBUILD_WITH_PCH=OFF \
    -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF \
    -DFEATURE_system_zlib=ON "${MINGW_ZLIB[@]}" \
    -DFEATURE_system_png=ON -DPNG_LIBRARY="$SDK/lib/libpng16.a" \
    -DPNG_PNG_INCLUDE_DIR="$SDK/include" \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_doubleconversion=OFF
  cmake --build "$SDK/build/qtbase" -j "$JOBS"
  cmake --install "$SDK/build/qtbase"
}

build_qtwebsockets() {
  if ! fetch qt6-websockets 6.4.2; then
    # The feed is left out of the Windows build rather than the whole SDK
    # failing; build.sh says so too.
    echo "qt6-websockets: no source; the Windows program is built without its position feed"
    touch "$SDK/qtwebsockets.missing"
    return 0
  fi
  rm -f "$SDK/qtwebsockets.missing"
  "$SDK/qt/bin/qt-cmake" -G Ninja -S "$SDK/src/qt6-websockets" -B "$SDK/build/qtwebsockets" \
    -DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  cmake --build "$SDK/build/qtwebsockets" -j "$JOBS"
  cmake --install "$SDK/build/qtwebsockets"
}

step packages install_packages
step libpng build_libpng
step libjpeg build_libjpeg
step libzip build_libzip
step googletest build_googletest
step nlohmann-json build_nlohmann_json
step opencv build_opencv
step qtbase build_qtbase
step qtwebsockets build_qtwebsockets

if [ -e "$SDK/qtwebsockets.missing" ]; then
  say "note: Qt WebSockets' source could not be downloaded; see $SDK/logs/qtwebsockets.log"
fi
say "SDK complete in $(( $(date +%s) - started )) s this run; size $(du -sh --exclude=build --exclude=src --exclude=downloads "$SDK" | cut -f1)"
echo "$SDK"
