#!/usr/bin/env bash
# Installs, builds and runs the tracker on the bundled sample data:
#  1. derives a 4096 x 3072 logic map and a restyled display map from the
#     bundled world map;
#  2. first start: extracts the anchors and writes the anchor cache file;
#  3. the live demo: a small game window shows a moving, turning minimap
#     (with a loading screen and teleport, and a menu panel over it for a
#     while) and minimap-tracker --no-pick follows it from the screen for
#     about 20 seconds. Without a display both run under Xvfb; with one, both
#     windows appear. The track log, a screenshot of the tracker window and
#     the score against the truth are left in build/demo/live;
#  4. a recorded walk replayed through the same frame step (minimap-replay),
#     scored frame by frame;
#  5. a world of two maps (an overworld and an underground that shares some
#     of its ground): a walk goes down through a loading screen and back up,
#     and the tracker switches maps by itself (routes drawn per map).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DMMT_BUILD_TESTS=OFF -DMMT_BUILD_BENCHMARKS=OFF
bin=build/bin
demo=build/demo
rm -rf "$demo/frames" "$demo"/sift_anchors_*.npz "$demo"/sift_anchors_*.kdforest "$demo/live" "$demo/layers"
"$bin/minimap-sample-data" "$demo" --walk 300 --turning --teleport --scale 2
echo "== first start: the anchors are extracted and cached"
"$bin/minimap-anchors" --settings "$demo/settings.json"
echo "== live: the demo game and minimap-tracker --no-pick on the screen"
bash scripts/live-demo.sh "$bin" "$demo" "$demo/live" 20
echo "== the track log is $demo/live/track.csv, the tracker window $demo/live/tracker-window.png"
echo "== replay: the recorded walk through the same frame step"
"$bin/minimap-replay" "$demo/frames" --settings "$demo/settings.json" --out "$demo/track.csv" \
  --plot "$demo/route.png"
python3 scripts/score_track.py "$demo/truth.csv" "$demo/track.csv"
echo "== two maps: overworld, a loading screen, the underground, and back"
"$bin/minimap-sample-data" "$demo/layers" --layers --walk 300 --turning --scale 2
"$bin/minimap-replay" "$demo/layers/frames" --settings "$demo/layers/settings.json" \
  --out "$demo/layers/track.csv" --plot "$demo/layers/route.png"
python3 scripts/score_track.py "$demo/layers/truth.csv" "$demo/layers/track.csv"
