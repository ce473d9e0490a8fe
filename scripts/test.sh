#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and
# runs every test (one build, the whole suite).
# --sanitize: builds and runs the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer instead (scripts/test-sanitized.sh); .ci/run
# runs both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
if [ "${1:-}" = "--sanitize" ]; then
  exec bash scripts/test-sanitized.sh
fi
bash scripts/build.sh -DMMT_BUILD_TESTS=ON -DMMT_WERROR=ON
(cd build && ctest --output-on-failure -j"$(nproc 2>/dev/null || echo 2)" --timeout 900)
