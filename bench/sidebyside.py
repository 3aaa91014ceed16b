#!/usr/bin/env python3
"""Times two or more commands side by side: round by round, each command
once per round, the order alternating between rounds, so that a change in
machine load falls on all of them alike instead of on whichever hyperfine
happened to run second.

Usage: sidebyside.py OUT.json ROUNDS WARMUP PREP CMD [PREP CMD ...]

PREP runs through sh -c before each timed run and is not timed (an empty
PREP does nothing). CMD is split like a shell word list and run without a
shell. A failing PREP or CMD ends the script with status 1. OUT.json has
the shape of hyperfine's export: {"results": [{"command", "median",
"times"}]}, times in seconds, plus "paired_ratios": for each later command,
the first command's time over that command's time, round by round.
With ZV_BENCH_SMOKE=1 (bench/smoke.sh) one round runs, with no warm-up.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import time


def run(prep, argv):
    if prep:
        subprocess.run(["sh", "-c", prep], check=True)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    if len(sys.argv) < 6 or (len(sys.argv) - 4) % 2:
        sys.exit(__doc__)
    out, rounds, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if os.environ.get("ZV_BENCH_SMOKE") == "1":
        rounds, warmup = 1, 0
    pairs = [(sys.argv[i], sys.argv[i + 1]) for i in range(4, len(sys.argv), 2)]
    cmds = [(prep, shlex.split(cmd), cmd) for prep, cmd in pairs]
    times = [[] for _ in cmds]
    try:
        for r in range(warmup + rounds):
            order = list(range(len(cmds)))
            if r % 2:
                order.reverse()
            got = {}
            for i in order:
                prep, argv, _ = cmds[i]
                got[i] = run(prep, argv)
            if r >= warmup:
                for i, t in got.items():
                    times[i].append(t)
    except subprocess.CalledProcessError as e:
        print("sidebyside: a run failed: %s" % e, file=sys.stderr)
        sys.exit(1)
    results = [{"command": c[2], "median": statistics.median(t), "times": t}
               for c, t in zip(cmds, times)]
    paired = [[a / t for a, t in zip(times[0], times[i])] for i in range(1, len(cmds))]
    json.dump({"results": results, "paired_ratios": paired}, open(out, "w"))


if __name__ == "__main__":
    main()
