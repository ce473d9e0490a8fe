#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and
# runs every test; then builds and runs the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitized.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
bash scripts/build.sh -DMMT_BUILD_TESTS=ON -DMMT_WERROR=ON
(cd build && ctest --output-on-failure -j"$(nproc 2>/dev/null || echo 2)" --timeout 900)
bash scripts/test-sanitized.sh
