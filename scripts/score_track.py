"""Compares a track written by minimap-replay with the truth of a sample recording.

usage: python3 scripts/score_track.py TRUTH.csv TRACK.csv

Prints the fixes among frames with a visible minimap, the error percentiles,
the wrong fixes (more than 40 px off, or on another map when both files name
each frame's map) and how many frames the tracker needed to fix again after
each loading screen or stretch of flat ground. Exits 1 when any fix is wrong.
"""
import csv
import math
import sys


def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def on_map(t, r):
    """False only when both rows name a map and the maps differ."""
    return not t.get("map") or not r.get("map") or t["map"] == r["map"]


def reacquisitions(truth, track):
    """Frames from the end of each black or flat run to the first correct fix."""
    out = []
    i = 0
    while i < len(truth):
        if truth[i]["kind"] not in ("black", "flat"):
            i += 1
            continue
        while i < len(truth) and truth[i]["kind"] in ("black", "flat"):
            i += 1
        start = i
        while i < len(truth) and truth[i]["kind"] == "normal":
            r, t = track[i], truth[i]
            if r["x"] != "" and r["inertial"] != "1" and on_map(t, r) and math.hypot(
                    float(r["x"]) - float(t["x"]), float(r["y"]) - float(t["y"])) <= 40.0:
                out.append(i - start)
                break
            i += 1
        else:
            if start < len(truth):
                out.append(None)  # never fixed again
    return out


def main(truth_path, track_path):
    truth = list(csv.DictReader(open(truth_path, newline="")))
    track = list(csv.DictReader(open(track_path, newline="")))
    if len(truth) != len(track):
        sys.exit(f"score_track: {len(truth)} truth rows but {len(track)} track rows")
    visible = close = wrong = wrong_map = 0
    errors = []
    per_map = {}
    for t, r in zip(truth, track):
        if t["kind"] != "normal":
            continue
        visible += 1
        seen = per_map.setdefault(t.get("map") or "-", [0, 0])
        seen[0] += 1
        if r["x"] == "" or r["inertial"] == "1":
            continue
        if not on_map(t, r):
            wrong_map += 1
            wrong += 1
            continue
        seen[1] += 1
        err = math.hypot(float(r["x"]) - float(t["x"]), float(r["y"]) - float(t["y"]))
        errors.append(err)
        close += err <= 3.0
        wrong += err > 40.0
    fixes = len(errors) + wrong_map
    share = 100.0 * close / visible if visible else 0.0
    fixed = 100.0 * fixes / visible if visible else 0.0
    print(f"score: {visible} frames with a visible minimap, {fixes} fixes ({fixed:.1f}%), "
          f"{close} within 3 px ({share:.1f}%), {wrong} more than 40 px off, "
          f"largest fix error {max(errors, default=0.0):.1f} px")
    if len(per_map) > 1 or wrong_map:
        print("maps: " + ", ".join(f"{m} {v[1]}/{v[0]} fixed" for m, v in per_map.items()) +
              f"; {wrong_map} fixes on the wrong map")
    print(f"errors: median {percentile(errors, 0.5):.2f} px, p95 {percentile(errors, 0.95):.2f} px; "
          f"frames to fix again after each loading screen or flat stretch: "
          f"{['never' if r is None else r for r in reacquisitions(truth, track)]}")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
