#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: packages already present are left as they are.
# --tests adds what only the tests use (a headless browser for the feed page).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

PACKAGES=(
  build-essential cmake ninja-build lld pkg-config ca-certificates
  libopencv-dev
  qt6-base-dev libgl-dev qt6-websockets-dev
  libzip-dev zlib1g-dev
  nlohmann-json3-dev
  libx11-dev libxext-dev libxrandr-dev libxcb1-dev
  qt6-qpa-plugins fonts-dejavu-core fonts-wqy-microhei qt6-l10n-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy
  xvfb xauth xdotool
  g++-mingw-w64-x86-64-posix
)

if [ "${1:-}" = "--tests" ]; then
  # A window manager and a compositor for the tracker window's tests, and xev
  # (x11-utils), which reports the clicks a window below it receives.
  PACKAGES+=(chromium openbox xcompmgr x11-utils)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
