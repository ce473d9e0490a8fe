#!/usr/bin/env bash
# Installs, builds and runs the tracker on the bundled sample data:
#  1. derives a 4096 x 3072 logic map and a restyled display map from the
#     bundled world map, and records a 300-frame walk of a turning minimap
#     with a loading screen and a teleport halfway (frames with known truth);
#  2. first start: extracts the anchors and writes the anchor cache file;
#  3. replays the recording through the tracker (a warm start from the cache)
#     and scores the track against the truth.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DMMT_BUILD_TESTS=OFF -DMMT_BUILD_BENCHMARKS=OFF
demo=build/demo
rm -rf "$demo/frames" "$demo"/sift_anchors_*.npz
./build/tools/minimap-sample-data "$demo" --walk 300 --turning --teleport --scale 2
echo "== first start: the anchors are extracted and cached"
./build/tools/minimap-anchors --settings "$demo/settings.json"
echo "== tracking the recorded walk (start-up from the anchor cache)"
./build/tools/minimap-replay "$demo/frames" --settings "$demo/settings.json" --out "$demo/track.csv"
python3 scripts/score_track.py "$demo/truth.csv" "$demo/track.csv"
echo "== the track is in $demo/track.csv"
