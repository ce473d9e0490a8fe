#!/usr/bin/env python3
"""Scores a live track log (minimap-tracker's SIFT_TRACK_LOG_PATH) against the
truth log of minimap-demo-game, joined by wall-clock time.

A fix handed off at time t was captured during its frame step, which began
after the previous hand-off, so it is compared with every frame the game
showed since the previous hand-off (and at least during the preceding
--window milliseconds), and the nearest one counts.

usage: score_live.py TRUTH.csv TRACK.csv [--px 5] [--bar 0.9] [--window 300]
                     [--events EVENTS.csv]
Exit status 1 when fewer than --bar of the scored fixes lie within --px.
--events (minimap-demo-game --wander): for each event (the game window moved
or resized), how long until the next fix within --px, and the fixes within
--px before and after it.
"""
import argparse
import bisect
import csv
import math
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("track")
    ap.add_argument("--px", type=float, default=5.0)
    ap.add_argument("--bar", type=float, default=0.9)
    ap.add_argument("--window", type=float, default=300.0)
    ap.add_argument("--events")
    a = ap.parse_args()

    # A map set's truth names each frame's map: a fix on another map is wrong.
    truth = [(int(r["unix_ms"]), float(r["x"]), float(r["y"]), r["kind"], r.get("map"))
             for r in csv.DictReader(open(a.truth))]
    times = [t[0] for t in truth]
    rows = list(csv.DictReader(open(a.track)))
    fixes = scored = within = wrong = wrong_map = 0
    scored_at = []  # (hand-off time, error) of each scored fix
    worst = 0.0
    previous = None
    for r in rows:
        t = int(r["unix_ms"])
        since = min(t - a.window, previous) if previous is not None else t - a.window
        previous = t
        if not r["x"] or r["inertial"] == "1":
            continue
        fixes += 1
        lo = bisect.bisect_left(times, since)
        hi = bisect.bisect_right(times, t)
        shown = [f for f in truth[lo:hi] if f[3] == "normal"]
        if not shown:
            continue
        same = [f for f in shown if not f[4] or f[4] == r.get("map")]
        if not same:
            wrong_map += 1
            wrong += 1
            scored += 1
            continue
        x, y = float(r["x"]), float(r["y"])
        err = min(math.hypot(x - f[1], y - f[2]) for f in same)
        scored_at.append((t, err))
        scored += 1
        within += err <= a.px
        wrong += err > 40
        worst = max(worst, err)
    visible = sum(1 for f in truth if f[3] == "normal")
    share = within / scored if scored else 0.0
    print(f"live score: {len(rows)} hand-offs, {fixes} fixes, {scored} scored, "
          f"{within} within {a.px:g} px ({100 * share:.1f}%), {wrong} more than 40 px off, "
          f"largest error {worst:.1f} px; the game showed {visible} minimap frames")
    if any(f[4] for f in truth):
        print(f"live score: {wrong_map} fixes on another map than the game showed; maps shown: "
              + ", ".join(sorted({f[4] for f in truth if f[4]})))
    if a.events:
        events = list(csv.DictReader(open(a.events)))
        bounds = [int(e["unix_ms"]) for e in events] + [math.inf]
        start = -math.inf
        for e, end in zip(events, bounds[1:]):
            t0 = int(e["unix_ms"])
            before = [err for t, err in scored_at if start <= t < t0]
            after = [err for t, err in scored_at if t0 <= t < end]
            back = next((t - t0 for t, err in scored_at if t >= t0 and err <= a.px), None)
            print(f"after the window {e['event']} ({e['width']}x{e['height']}): "
                  f"next fix within {a.px:g} px "
                  f"{'never' if back is None else f'{back} ms later'}; within {a.px:g} px "
                  f"{sum(x <= a.px for x in before)}/{len(before)} before, "
                  f"{sum(x <= a.px for x in after)}/{len(after)} after")
            start = t0
    return 0 if scored and share >= a.bar else 1


if __name__ == "__main__":
    sys.exit(main())
