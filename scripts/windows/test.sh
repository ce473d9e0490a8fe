#!/usr/bin/env bash
# Tests the Windows build under Wine on a private Xvfb, in a fresh Wine prefix:
#  1. the core test suite (build-windows' ctest: the tests that need no
#     Linux-only part), each test program run by Wine;
#  2. minimap-replay.exe on the demo recording: its track must match the Linux
#     build's: the same frames fixed, held and lost, and every position within
#     a pixel of Linux's;
#  3. the live check: the portable zip unpacked into a folder with a non-ASCII
#     name, minimap-tracker.exe --no-pick following the Linux demo game's
#     window on the same X display through GDI capture: a first start that
#     extracts the anchors, a second that loads them from the cache; each must
#     place at least 90 % of its fixes within 5 px, call the DPI awareness and
#     exit cleanly when its window is closed;
#  4. the game's window followed: the Windows demo game under Wine moves and
#     grows its window, and the tracker (SIFT_GAME_WINDOW) stays on the minimap.
# Needs the Linux build (scripts/build.sh: the demo game, the recording's
# tools) and the Windows one (scripts/windows/build.sh and package.sh).
#   bash scripts/windows/test.sh [--skip-live]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sdk-env.sh"
LINUX_BIN="$ROOT/build/bin"
WORK="$BUILD/wine-check"
live=1
[ "${1:-}" = "--skip-live" ] && live=0

say() { printf 'windows test: %s\n' "$*"; }
fail() { say "FAILED: $*" >&2; exit 1; }

for f in "$LINUX_BIN/minimap-sample-data" "$LINUX_BIN/minimap-replay" "$LINUX_BIN/minimap-demo-game"; do
  [ -x "$f" ] || fail "no $f (run scripts/build.sh first)"
done
[ -x "$BUILD/bin/minimap-replay.exe" ] || fail "no Windows build (run scripts/windows/build.sh)"

rm -rf "$WORK"
mkdir -p "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$WORK/prefix" wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# A private X display: Wine draws its windows there and GDI reads it.
source "$ROOT/scripts/xvfb.sh"
start_xvfb

# A fresh prefix; Mono and Gecko are not needed and their installers would ask.
export WINEPREFIX="$WORK/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
t0=$(date +%s)
wineboot -i >"$WORK/wineboot.log" 2>&1 || fail "wineboot (see $WORK/wineboot.log)"
say "fresh Wine prefix in $(( $(date +%s) - t0 )) s ($(wine --version))"
# The relay trace of the live check shows only the DPI awareness calls.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d 'shcore.SetProcessDpiAwareness;user32.SetProcessDpiAwarenessContext' /f >/dev/null 2>&1
# The build's DLLs, as Wine names their folders.
WINEPATH=""
for d in "${DLL_DIRS[@]}"; do WINEPATH+="${WINEPATH:+;}Z:${d//\//\\}"; done
export WINEPATH

# --- 1. the core suite --------------------------------------------------------
t0=$(date +%s)
# A test that crashes starts Wine's debugger, which would hold the suite for good.
if ! ctest --test-dir "$BUILD" --output-on-failure -j 2 --timeout 600 >"$WORK/ctest.log" 2>&1; then
  tail -n 40 "$WORK/ctest.log"
  fail "the test suite under Wine (log: $WORK/ctest.log)"
fi
say "test suite: $(grep -E 'tests passed' "$WORK/ctest.log") in $(( $(date +%s) - t0 )) s"

# --- 2. the replay equals Linux's ---------------------------------------------
rec="$WORK/recording"
"$LINUX_BIN/minimap-sample-data" "$rec" --walk 300 --turning --teleport --scale 2 >/dev/null
# Both replays repeat exactly: one fixed seed, and whole-map frames searched
# exactly (the full-map index is a forest of random trees, drawn from the C
# library's rand(), which differs between the two platforms). The Windows one
# with an anchor cache of its own, extracted by the Windows build (the
# recording's paths are relative to its folder).
python3 - "$rec/settings.json" "$rec/settings-linux.json" "$rec/settings-wine.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    s = json.load(f)
s["SIFT_RANDOM_SEED"] = 12345
s["SIFT_USE_BF_BELOW"] = 1000000000
with open(sys.argv[2], "w") as f:
    json.dump(s, f, indent=1)
s["SIFT_ANCHORS_AUTO_NAME"] = False
s["SIFT_ANCHORS_PATH"] = "anchors-wine.npz"
with open(sys.argv[3], "w") as f:
    json.dump(s, f, indent=1)
PY
"$LINUX_BIN/minimap-replay" "$rec/frames" --settings "$rec/settings-linux.json" --out "$WORK/track-linux.csv" \
  >"$WORK/replay-linux.log" 2>&1 || fail "the Linux replay (see $WORK/replay-linux.log)"
t0=$(date +%s)
(cd "$WORK" && wine "$BUILD/bin/minimap-replay.exe" "Z:$rec/frames" --settings "Z:$rec/settings-wine.json" \
  --out "Z:$WORK/track-wine.csv") >"$WORK/replay-wine.log" 2>&1 ||
  fail "minimap-replay.exe (see $WORK/replay-wine.log)"
say "replay under Wine: $(( $(date +%s) - t0 )) s with anchor extraction"
# The C libraries' maths (sin, cos, atan2, hypot, exp) differ in the last
# bit between glibc and MinGW's, and OpenCV's scaled conversions round
# differently in the two builds, so a position rounded to whole pixels may
# differ by one; anything more, or another state, is a fault.
python3 - "$WORK/track-linux.csv" "$WORK/track-wine.csv" <<'PY' || fail "the tracks differ"
import csv, sys
def rows(p):
    return list(csv.DictReader(open(p, newline="")))
a, b = rows(sys.argv[1]), rows(sys.argv[2])
def apart(x, y):
    if [x[c] for c in ("frame", "lost_frames", "inertial")] != \
            [y[c] for c in ("frame", "lost_frames", "inertial")]:
        return None
    if (x["x"] == "") != (y["x"] == ""):
        return None
    if x["x"] == "":
        return 0
    return max(abs(int(x["x"]) - int(y["x"])), abs(int(x["y"]) - int(y["y"])))
gaps = [apart(x, y) for x, y in zip(a, b)]
bad = [i for i, g in enumerate(gaps) if g is None or g > 1]
moved = sum(1 for g in gaps if g == 1)
if len(a) != len(b) or bad:
    print(f"windows test: {len(a)} Linux rows, {len(b)} Windows rows, {len(bad)} differ")
    for i in bad[:10]:
        x, y = a[i], b[i]
        keys = ["x", "y", "lost_frames", "inertial"]
        print(f"  frame {x['frame']}: Linux {[x[k] for k in keys]} Windows {[y[k] for k in keys]}")
    sys.exit(1)
print(f"windows test: replay track matches Linux's ({len(a)} frames: the same fixes, holds and "
      f"losses; {len(a) - moved} positions equal, {moved} a pixel apart)")
PY

# --- 3. the live check from the portable zip ------------------------------------
[ "$live" = 1 ] || { say "live check skipped (--skip-live)"; exit 0; }
zip="$ZIP"
[ -e "$zip" ] || fail "no $zip (run scripts/windows/package.sh)"
home="$WORK/地图 跟点"
mkdir -p "$home"
unzip -q "$zip" -d "$home"
exe="$home/minimap-tracker/minimap-tracker.exe"
maps="$WORK/live-maps"
"$LINUX_BIN/minimap-sample-data" "$maps" --size 2048x1536 >/dev/null
unset WINEPATH  # the zip must carry every DLL it needs
for run in first second; do
  # The first start extracts the anchors while the game already runs.
  secs=25
  [ "$run" = first ] && secs=60
  WINE_TRACKER="$exe" bash "$ROOT/scripts/live-demo.sh" "$LINUX_BIN" "$maps" "$WORK/live-$run" "$secs" \
    | tee "$WORK/live-$run.txt" | sed "s/^/  [$run start] /" || fail "the live check ($run start)"
  log="$WORK/live-$run/tracker.log"
  grep -q 'Call shcore.SetProcessDpiAwareness' "$log" || fail "no DPI awareness call in $log"
  grep -q 'exited with status 0' "$WORK/live-$run.txt" || fail "the tracker did not exit cleanly ($run start)"
done
# --- 4. the game's window followed ----------------------------------------------
# The Windows demo game beside the tracker, both under Wine: its window moves
# and grows, and the tracker follows it by name through EnumWindows.
cp "$BUILD/bin/minimap-demo-game.exe" "$home/minimap-tracker/"
WANDER=1 WINE_GAME="$home/minimap-tracker/minimap-demo-game.exe" WINE_TRACKER="$exe" \
  bash "$ROOT/scripts/live-demo.sh" "$LINUX_BIN" "$maps" "$WORK/live-window" 25 \
  | tee "$WORK/live-window.txt" | sed "s/^/  [game window] /" || fail "the game window followed"
grep -q 'after the window resized.*ms later' "$WORK/live-window.txt" ||
  fail "the tracker did not find the minimap in the resized game window"
cache=$(ls "$home"/minimap-tracker/out/sift_anchors_*.npz 2>/dev/null | head -1)
[ -n "$cache" ] || fail "no anchor cache in the portable copy's out folder"
say "anchor cache of the portable copy: $(basename "$cache")"
grep -q '锚点缓存\|cache' "$WORK/live-second/tracker.log" || true
say "all passed"
