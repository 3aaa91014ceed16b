#!/usr/bin/env bash
# `zv init` of a fresh 10,000-file project next to `git add -A` of the same
# tree in a fresh repository, side by side in one run on a warm cache:
#   - zv: `zv init <tree> --no-interactive`, which walks the
#     managed roots, hashes every file and writes the ownership manifest
#     (and the script-audit snapshot and the registry entry);
#   - git: `git -C <copy> add -A` in a repository made afresh, which hashes
#     every file into the object store and writes the index.
# Before each timed run its state is removed again (.zolvane/ for zv, .git/
# re-created for git), untimed. Wall time round by round, the order
# alternating (bench/sidebyside.py; medians). Prints both and the ratio
# against the goal of at most 1x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/init.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup init "${1:-build}" "${2:-10}" git
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# 10,000 files of about 2 KiB below the managed roots: 100 kits of 80 files
# and 100 skills of 20 files, in nested folders.
# (smoke mode: 5 kits and 5 skills, 500 files).
parts=$(bench_n 100 5)
files=$((parts * 100))
python3 - "$tmp/tree" "$parts" <<'PY'
import os, sys
root, parts = sys.argv[1], int(sys.argv[2])
n = 0
def write(rel, i):
    global n
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(("line %d of file %s\n" % (i, rel)) * 64)
    n += 1
for k in range(parts):
    for j in range(80):
        write("kits/k%03d/part%d/file%02d.md" % (k, j % 4, j), j)
for s in range(parts):
    for j in range(20):
        write(".claude/skills/s%03d/ref/doc%02d.md" % (s, j), j)
assert n == parts * 100, n
PY
cp -a "$tmp/tree" "$tmp/gittree"

# One checked run of each first.
"$zv" init "$tmp/tree" --no-interactive > "$tmp/init.out"
grep -q "($files files tracked, $files newly adopted)" "$tmp/init.out" ||
  { echo "init: zv init did not track $files files:" >&2; cat "$tmp/init.out" >&2; exit 1; }
git init -q "$tmp/gittree" && git -C "$tmp/gittree" add -A
[ "$(git -C "$tmp/gittree" ls-files | wc -l)" -eq "$files" ] ||
  { echo "init: git add -A did not stage $files files" >&2; exit 1; }

zv_prep="rm -rf $tmp/tree/.zolvane"
zv_cmd="$zv init $tmp/tree --no-interactive"
git_prep="rm -rf $tmp/gittree/.git && git init -q $tmp/gittree"
git_cmd="git -C $tmp/gittree add -A"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 1 "$zv_prep" "$zv_cmd" "$git_prep" "$git_cmd" ||
  { echo "init: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if " init " in r["command"])
git = next(r for r in res if " add -A" in r["command"])
ratio = zv["median"] / git["median"]
print("zv init (10,000 files):        median %.1f ms (%d runs)" % (zv["median"] * 1e3, len(zv["times"])))
print("git add -A (the same files):   median %.1f ms (%d runs)" % (git["median"] * 1e3, len(git["times"])))
print("time ratio %.3fx (goal <= 1x)" % ratio)
sys.exit(0 if ratio <= 1.0 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
