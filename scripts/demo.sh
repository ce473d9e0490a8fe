#!/usr/bin/env bash
# Installs, builds and runs the main job on the bundled sample data: derives a
# 4096 x 3072 logic map and a restyled display map from the bundled world map,
# prepares the anchors (first run: extraction and cache write), then starts
# again from the anchor cache file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DMMT_BUILD_TESTS=OFF -DMMT_BUILD_BENCHMARKS=OFF
demo=build/demo
if [ ! -f "$demo/logic.png" ]; then
  ./build/tools/minimap-sample-data "$demo"
fi
rm -f "$demo"/sift_anchors_*.npz
echo "== first start: anchors are extracted and cached"
./build/tools/minimap-anchors --settings "$demo/settings.json"
echo "== second start: anchors come from the cache file"
./build/tools/minimap-anchors --settings "$demo/settings.json"
