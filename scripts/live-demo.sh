#!/usr/bin/env bash
# Runs the demo game and minimap-tracker side by side on a real screen:
#   live-demo.sh BIN_DIR MAPS_DIR OUT_DIR [SECONDS]
# MAPS_DIR holds logic.png, display.png and a settings.json pointing at them
# (with their anchor cache made already). Without a DISPLAY both run under a
# private Xvfb. Leaves in OUT_DIR: truth.csv (what the game showed),
# track.csv (the tracker's track log), tracker-window.png (a screenshot of
# the tracker window at the end) and tracker.log; prints the score and
# figures, and exits non-zero when fewer than 90 % of the fixes lie within
# 5 px of what the game showed.
# TRACKER_SETTINGS='{"KEY": value, ...}' adds settings for the tracker.
# With FEED_PORT=P the tracker also serves its live feed on port P; with
# FEED_LOAD=PATH_TO_feed_load and FEED_CLIENTS=N too, N clients that read and
# one that never reads follow it while the game runs; with FEED_ATTACK=1
# instead, scripts/feed_attack.py plays hostile clients against it (give the
# game SECONDS enough for its attacks: about 8 x FEED_ATTACK_SECONDS + 10).
# With WANDER=1 the game's window moves and then grows while it runs, and the
# tracker follows the window (SIFT_GAME_WINDOW); out/events.csv says when, and
# the score says how soon the tracker was back after each.
# With RECORDING=1, MAPS_DIR is a recording of minimap-sample-data (a map
# set's too: --layers) that the game plays; its anchor caches made already.
# With WINE_GAME=PATH_TO/minimap-demo-game.exe the game is that Windows build,
# run by Wine (with WINE_TRACKER, the two then see each other's windows).
# With WINE_TRACKER=PATH_TO/minimap-tracker.exe (a portable Windows copy), that
# program follows the game instead, under Wine through its GDI capture: its
# settings go to out/settings.json beside it (paths as Wine sees them, the
# anchor cache in its own out/), and it starts without --settings.
set -euo pipefail
bin=$(cd "$1" && pwd)
maps=$2
out=$3
secs=${4:-20}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/truth.csv "$out"/track.csv "$out"/live-settings.json "$out"/tracker-window.png \
  "$out"/events.csv

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  source "$here/xvfb.sh"
  start_xvfb
  echo "live-demo: running under Xvfb on $DISPLAY"
fi

# Paths as the game sees them: Wine's drive Z: is the machine's /.
z=""
game_cmd=("$bin/minimap-demo-game")
if [ -n "${WINE_GAME:-}" ]; then
  z="Z:"
  game_cmd=(wine "$WINE_GAME")
  maps=$(cd "$maps" && pwd)
  out=$(cd "$out" && pwd)
fi
game_args=()
[ -n "${WANDER:-}" ] && game_args+=(--wander "$z$out/events.csv")
[ -n "${RECORDING:-}" ] && game_args+=(--recording)
"${game_cmd[@]}" "$z$maps" --seconds "$secs" --truth "$z$out/truth.csv" \
  --settings-out "$z$out/live-settings.json" --track-log "$z$out/track.csv" \
  --screenshot "$z$out/tracker-window.png" "${game_args[@]}" &
game=$!
pids+=($game)
for _ in $(seq 200); do [ -e "$out/live-settings.json" ] && break; sleep 0.05; done
[ -e "$out/live-settings.json" ] || { echo "live-demo: the game did not start" >&2; exit 1; }

if [ -n "${FEED_PORT:-}" ]; then
  python3 - "$out/live-settings.json" "$FEED_PORT" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    s = json.load(f)
s["SIFT_FEED_PORT"] = port
with open(path, "w") as f:
    json.dump(s, f, ensure_ascii=False, indent=1)
PY
fi

# The demo never changes the player's kept minimap region.
python3 - "$out/live-settings.json" "${TRACKER_SETTINGS:-{\}}" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    s = json.load(f)
s["SIFT_REGION_REMEMBER"] = False
s.update(json.loads(sys.argv[2]))
with open(path, "w") as f:
    json.dump(s, f, ensure_ascii=False, indent=1)
PY

start_ms=$(date +%s%3N)
if [ -n "${WINE_TRACKER:-}" ]; then
  python3 - "$out/live-settings.json" "$(dirname "$WINE_TRACKER")/out/settings.json" <<'PY'
import json, sys
src, dst = sys.argv[1], sys.argv[2]
with open(src) as f:
    s = json.load(f)
# The anchor cache goes to the portable copy's own out/ folder.
s.pop("SIFT_ANCHORS_PATH", None)
s.pop("SIFT_ANCHORS_AUTO_NAME", None)
for k, v in s.items():
    if isinstance(v, str) and v.startswith("/"):
        s[k] = "Z:" + v  # Wine's drive for the machine's /
with open(dst, "w", encoding="utf-8") as f:
    json.dump(s, f, ensure_ascii=False, indent=1)
PY
  # Wine's relay trace shows the calls its RelayInclude setting names (the
  # DPI awareness call, for scripts/windows/test.sh).
  (cd "$(dirname "$WINE_TRACKER")" &&
    exec env WINEDEBUG=-all,+relay wine "$WINE_TRACKER" --no-pick) >"$out/tracker.log" 2>&1 &
else
  "$bin/minimap-tracker" --no-pick --settings "$out/live-settings.json" >"$out/tracker.log" 2>&1 &
fi
tracker=$!
pids+=($tracker)
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$tracker/stat" 2>/dev/null || echo 0; }
# The UI thread is the process's first thread: the window, its draws and Qt's
# painting, without the frame steps of the tracking thread.
ui_ticks() { awk '{print $14 + $15}' "/proc/$tracker/task/$tracker/stat" 2>/dev/null || echo 0; }
# CPU time while following (all threads), from the first position on: the
# start-up's map loading and index build are not part of it.
for _ in $(seq 400); do [ -s "$out/track.csv" ] && [ "$(wc -l <"$out/track.csv")" -ge 3 ] && break; sleep 0.05; done
follow_ticks=$(cpu_ticks)
follow_ui_ticks=$(ui_ticks)
follow_ms=$(date +%s%3N)
if [ -n "${FEED_CLIENTS:-}" ]; then
  "$FEED_LOAD" "$FEED_PORT" "$FEED_CLIENTS" $((secs - 4)) &
  pids+=($!)
fi
if [ -n "${FEED_ATTACK:-}" ]; then
  python3 "$here/feed_attack.py" --port "$FEED_PORT" --pid "$tracker" \
    --seconds "${FEED_ATTACK_SECONDS:-6}" ${FEED_ATTACK_ONLY:+--only "$FEED_ATTACK_ONLY"} | tee "$out/feed-attack.txt" &
  pids+=($!)
fi
wait "$game"
follow_ticks=$(( $(cpu_ticks) - follow_ticks ))
follow_ui_ticks=$(( $(ui_ticks) - follow_ui_ticks ))
follow_ms=$(( $(date +%s%3N) - follow_ms ))
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$tracker/status" 2>/dev/null || echo "?")
first_ms=$(awk -F, 'NR == 2 {print $1}' "$out/track.csv" 2>/dev/null || true)
rate=$(awk -F, -v from="$first_ms" 'NR > 1 && $1 > from {n++; last = $1} END {if (n > 1) printf "%.1f", (n - 1) * 1000 / (last - from)}' "$out/track.csv")

close_ms=$(date +%s%3N)
"$bin/x-close-window" "SIFT 双地图跟点" 5 || kill "$tracker"
status=0
wait "$tracker" || status=$?
exit_ms=$(( $(date +%s%3N) - close_ms ))

ui_permille=$(( follow_ui_ticks * 1000 * 1000 / ticks / (follow_ms > 0 ? follow_ms : 1) ))
echo "live-demo: while following, the tracker used $(( follow_ticks * 1000 * 100 / ticks / (follow_ms > 0 ? follow_ms : 1) ))% of one core (${follow_ms} ms; its UI thread $((ui_permille / 10)).$((ui_permille % 10))%), ${rate} results per second; resident ${rss_kb} kB"
[ -n "$first_ms" ] && echo "live-demo: first position handed off $(( first_ms - start_ms )) ms after the tracker started"
echo "live-demo: tracker exited with status $status ${exit_ms} ms after its window was asked to close"
events=()
[ -n "${WANDER:-}" ] && events=(--events "$out/events.csv")
python3 "$here/score_live.py" "$out/truth.csv" "$out/track.csv" "${events[@]}"
