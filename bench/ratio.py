#!/usr/bin/env python3
"""Prints the outcome of a two-command side-by-side run (sidebyside.py's
OUT.json, zv's command first, the reference second): both medians with
their labels, the ratio against the goal and the spread of the per-round
ratios. Exits 1 when zv takes more than GOAL times the reference's time,
except in smoke mode (ZV_BENCH_SMOKE=1), where no goal is held to.

Usage: ratio.py OUT.json GOAL ZV_LABEL REF_LABEL
"""
import json
import os
import sys


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    doc = json.load(open(sys.argv[1]))
    goal = float(sys.argv[2])
    labels = sys.argv[3:5]
    zv, ref = doc["results"][0], doc["results"][1]
    width = max(len(l) for l in labels) + 1
    for label, r in zip(labels, (zv, ref)):
        print("%-*s median %.1f ms (%d runs)" % (width, label + ":", r["median"] * 1e3, len(r["times"])))
    ratio = zv["median"] / ref["median"]
    print("time ratio %.3fx (goal at most %gx)" % (ratio, goal))
    paired = sorted(doc["paired_ratios"][0])
    print("per-round time ratios: median %.3fx, middle half %.3fx-%.3fx"
          % (paired[len(paired) // 2], paired[len(paired) // 4], paired[(3 * len(paired)) // 4]))
    sys.exit(0 if ratio <= goal or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)


if __name__ == "__main__":
    main()
