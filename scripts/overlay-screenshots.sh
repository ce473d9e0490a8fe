#!/usr/bin/env bash
# Screenshots of the tracker window's views for the README, taken from the
# live demo (the demo game and the tracker on a private Xvfb):
#   overlay-screenshots.sh BIN_DIR DEMO_DIR DOCS_DIR
# DEMO_DIR is what scripts/demo.sh made (maps, settings, anchor cache).
# Writes DOCS_DIR/tracker-{north-up,heading-up,markers,opacity}.png; the last
# on an X server of its own with a window manager and a compositor (openbox,
# xcompmgr) and a colourful picture in a viewer window below the tracker
# (ImageMagick's display).
set -euo pipefail
bin=$1
demo=$2
docs=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$docs"

# Markers on a grid over the map, three categories, so that some are in view
# and the nearest others at the window's edge wherever the walk goes.
python3 - "$demo/display.png" "$work/markers.csv" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(24)
w, h = struct.unpack(">II", head[16:24])
names = [("宝箱", "chest"), ("瞭望塔", "tower"), ("营地", "camp")]
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write("x,y,label,category\n")
    k = 0
    for y in range(250, h, 500):
        for x in range(250, w, 500):
            label, cat = names[k % 3]
            out.write(f"{x},{y},{label} {k},{cat}\n")
            k += 1
PY

shoot() {
  local name=$1 settings=$2
  TRACKER_SETTINGS=$settings bash "$here/live-demo.sh" "$bin" "$demo" "$work/$name" 14 >/dev/null
  cp "$work/$name/tracker-window.png" "$docs/tracker-$name.png"
  echo "overlay-screenshots: $docs/tracker-$name.png"
}
[ -n "${ONLY_OPACITY:-}" ] || shoot north-up '{"SIFT_VIEW_STATUS": true, "SIFT_VIEW_ARROW": true}'
[ -n "${ONLY_OPACITY:-}" ] || shoot heading-up '{"SIFT_VIEW_STATUS": true, "SIFT_VIEW_MODE": "heading-up"}'
[ -n "${ONLY_OPACITY:-}" ] || shoot markers "{\"SIFT_VIEW_STATUS\": true, \"SIFT_VIEW_ZOOM\": 2, \"SIFT_MARKERS_PATH\": \"$work/markers.csv\"}"

# Opacity 0.6 over a busy picture, composed as a player's desktop shows it.
shoot_opacity() {
  (
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
    unset DISPLAY
    source "$here/xvfb.sh"
    start_xvfb
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    xcompmgr >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
    display -seed 7 -size 640x560 -geometry +1280+20 plasma:fractal &
    pids+=($!)
    sleep 2
    shoot opacity '{"SIFT_VIEW_STATUS": true, "SIFT_VIEW_ARROW": true, "SIFT_WINDOW_OPACITY": 0.6}'
  )
}
for tool in openbox xcompmgr display; do
  command -v "$tool" >/dev/null || { echo "overlay-screenshots: no $tool: opacity not pictured"; exit 0; }
done
shoot_opacity
