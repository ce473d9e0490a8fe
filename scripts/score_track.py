"""Compares a track written by minimap-replay with the truth of a sample recording.

usage: python3 scripts/score_track.py TRUTH.csv TRACK.csv
"""
import csv
import math
import sys


def main(truth_path, track_path):
    truth = list(csv.DictReader(open(truth_path, newline="")))
    track = list(csv.DictReader(open(track_path, newline="")))
    if len(truth) != len(track):
        sys.exit(f"score_track: {len(truth)} truth rows but {len(track)} track rows")
    visible = fixes = close = wrong = 0
    worst = 0.0
    for t, r in zip(truth, track):
        if t["kind"] != "normal":
            continue
        visible += 1
        if r["x"] == "" or r["inertial"] == "1":
            continue
        fixes += 1
        err = math.hypot(float(r["x"]) - float(t["x"]), float(r["y"]) - float(t["y"]))
        worst = max(worst, err)
        close += err <= 3.0
        wrong += err > 40.0
    share = 100.0 * close / visible if visible else 0.0
    print(f"score: {visible} frames with a visible minimap, {fixes} fixes, "
          f"{close} within 3 px ({share:.1f}%), {wrong} more than 40 px off, "
          f"largest fix error {worst:.1f} px")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
