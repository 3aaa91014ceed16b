#!/usr/bin/env bash
# Re-projecting a registry skill release already in the skill store into the
# project skills roots of Claude Code and Codex (a store-backed skills
# install: plan both roots, read and verify the 200 stored files, one
# journaled transaction writing both copies, receipts, lock and roots
# registry) next to `cp -a` of the same tree into two folders plus
# `sha256sum` of every file, side by side round by round in one run
# (bench/sidebyside.py; medians, ratio of the medians, target <= 2x).
# Exits 1 when the target is missed or a run fails, 2 when a tool is missing.
# Usage: bench/skillproject.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_skillproject_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-15}"
driver="$build/bench/zv_skillproject_bench"
bench_driver skillproject "$driver"
bench_needs python3
bench_needs sha256sum
nfiles=$(bench_n 200 10)
bench_tmp
ln -s "$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")" "$tmp/driver"

python3 - "$tmp/release" "$nfiles" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(11)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
         for _ in range(2000)]
os.makedirs(root)
open(os.path.join(root, "SKILL.md"), "w").write("---\nname: skill\n---\n# Bench skill\n")
for i in range(n - 1):
    d = os.path.join(root, "refs", "g%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    text = " ".join(rnd.choice(words) for _ in range(300)) + "\n"
    open(os.path.join(d, "r%03d.md" % i), "w").write(text)
PY
echo "release: $(find "$tmp/release" -type f | wc -l) files, $(du -sb "$tmp/release" | cut -f1) bytes"
"$tmp/driver" manifest "$tmp/release"

# The release goes into the store once, untimed; every timed run projects
# it into a fresh project.
mkdir -p "$tmp/home" "$tmp/seed"
"$tmp/driver" install "$tmp/release" "$tmp/home" "$tmp/seed" ||
  bench_die "the seeding install failed"

cat > "$tmp/ref.sh" <<SH
#!/bin/sh
set -e
cp -a "$tmp/release" "$tmp/cp/a"
cp -a "$tmp/release" "$tmp/cp/b"
find "$tmp/release" -type f -exec sha256sum {} + > /dev/null
SH
chmod +x "$tmp/ref.sh"

prep_zv="rm -rf $tmp/proj && mkdir -p $tmp/proj"
prep_cp="rm -rf $tmp/cp && mkdir -p $tmp/cp"
zv_cmd="$tmp/driver install $tmp/release $tmp/home $tmp/proj"
cp_cmd="$tmp/ref.sh"

# One checked run of each before anything is timed.
sh -c "$prep_zv" && $zv_cmd || bench_die "the driver failed"
sh -c "$prep_cp" && $cp_cmd || bench_die "the reference failed"
for rt in .claude/skills .agents/skills; do
  diff -r "$tmp/proj/$rt/skill" "$tmp/release" > /dev/null || bench_die "the $rt copy differs"
done

python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 2 "$prep_zv" "$zv_cmd" "$prep_cp" "$cp_cmd" ||
  bench_die "a timed run failed"

python3 - "$tmp/h.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
zv, ref = doc["results"][0], doc["results"][1]
ratio = zv["median"] / ref["median"] if ref["median"] > 0 else float("inf")
paired = sorted(doc["paired_ratios"][0])
print("zv re-projection into two runtimes: median %.1f ms   cp -a x2 + sha256sum: median %.1f ms"
      "   (%d rounds)   ratio %.2fx (target <= 2x)"
      % (zv["median"] * 1e3, ref["median"] * 1e3, len(zv["times"]), ratio))
if paired:
    print("per-round ratios (reference / zv): median %.2f" % paired[len(paired) // 2])
sys.exit(0 if ratio <= 2 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
