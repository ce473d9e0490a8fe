#!/usr/bin/env bash
# Builds the installable Debian package into build-package/ (a packaged
# build: run-time folders beside the executable, or the user's cache and
# config folders where that is not writable) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DMMT_PACKAGED=ON \
  -DMMT_BUILD_TESTS=OFF -DMMT_BUILD_BENCHMARKS=OFF
cmake --build build-package -j"$(nproc 2>/dev/null || echo 2)"
(cd build-package && cpack -G DEB)
ls -1 "$PWD"/build-package/*.deb
