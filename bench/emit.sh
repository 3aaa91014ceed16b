#!/usr/bin/env bash
# A native Claude Code install next to cp -r, measured side by side in one
# run on a warm cache. Generates a kit of 200 skill folders (5 files each,
# about 4 MiB), then times
#   - zv: prepare (including the dry run the link checks need) and apply a
#     native install into a fresh Claude home, with ownership records;
#   - cp -r of the same skill folders into a fresh folder;
# round by round in one run, the order alternating (bench/sidebyside.py;
# medians, ratio of the medians, target <= 3x),
# and zv's peak memory with /usr/bin/time (target < 50 MiB). Then a Cursor
# global install of the 64 MiB kit bench/kitpkg.sh packages (30 skill
# folders of text and binary assets, 10 agents), from the kit's folder into
# a fresh Cursor home with its ownership index and digests, against
# tar xzf of that kit's package, side by side in one run (target <= 1.25x),
# and the same kit's OpenCode global install into a fresh configuration
# root against the same tar xzf (target <= 1.5x), its OMP global install
# into a fresh profile folder against the same tar xzf (target <= 1.5x), its
# Pi global install into a fresh profile against the same tar xzf
# (target <= 1.15x), and its Grok Build global install into a fresh
# GROK_HOME and its DSH global install into a fresh DSH_HOME, each against
# the same tar xzf (target <= 1.5x).
# Exits 1 when a target is missed or a run fails, 2 when a tool is missing.
# Usage: bench/emit.sh [build-dir] [rounds]   (the driver: scripts/build.sh
# --target=zv_emit_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-15}"
driver="$build/bench/zv_emit_bench"
bench_driver emit "$driver"
nskills=$(bench_n 200 5)
[ -x /usr/bin/time ] || { echo "emit: /usr/bin/time is needed" >&2; exit 2; }
bench_needs python3

bench_tmp
ln -s "$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")" "$tmp/driver"

python3 - "$tmp/kits/bench/skills" "$nskills" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
         for _ in range(3000)]
for i in range(int(sys.argv[2])):
    d = os.path.join(root, "s%03d" % i)
    os.makedirs(os.path.join(d, "refs"))
    open(os.path.join(d, "SKILL.md"), "w").write("---\nname: s%03d\n---\n" % i)
    for j in range(4):
        text = " ".join(rnd.choice(words) for _ in range(700)) + "\n"
        open(os.path.join(d, "refs", "r%d.md" % j), "w").write(text)
PY
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes"
cat "$tmp"/kits/bench/skills/*/SKILL.md > /dev/null

# One checked run of each before anything is timed: a failing run is never
# measured, and the trees must match.
prep="rm -rf $tmp/home $tmp/out $tmp/cp && mkdir -p $tmp/home $tmp/cp"
zv_cmd="$tmp/driver $tmp/kits $nskills $tmp/home $tmp/out"
cp_cmd="cp -r $tmp/kits/bench/skills $tmp/cp/skills"
sh -c "$prep"
$zv_cmd > /dev/null || { echo "emit: the driver failed" >&2; exit 1; }
$cp_cmd
diff -r "$tmp/home/skills" "$tmp/cp/skills" > /dev/null || { echo "emit: trees differ" >&2; exit 1; }

# Wall time: both commands round by round, ratio of the medians.
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 2 "$prep" "$zv_cmd" "$prep" "$cp_cmd" ||
  { echo "emit: a timed run failed" >&2; exit 1; }

# Peak memory: the largest maximum resident set size over a few runs.
: > "$tmp/zv.rss"
for i in $(seq "$(bench_n 3 1)"); do
  sh -c "$prep"
  /usr/bin/time -f "%M" -o "$tmp/t" $zv_cmd > /dev/null || { echo "emit: the driver failed" >&2; exit 1; }
  cat "$tmp/t" >> "$tmp/zv.rss"
done
diff -r "$tmp/home/skills" "$tmp/kits/bench/skills" > /dev/null || { echo "emit: trees differ" >&2; exit 1; }

if python3 - "$tmp/h.json" "$tmp/zv.rss" <<'PY'
import json, sys, os
res = json.load(open(sys.argv[1]))["results"]
zv = next(r for r in res if "/driver " in r["command"])
cp = next(r for r in res if r["command"].startswith("cp "))
z, c = zv["median"], cp["median"]
ratio = z / c if c > 0 else float("inf")
vals = [int(l) for l in open(sys.argv[2]) if l.strip()]
if not vals:
    sys.exit("emit: /usr/bin/time reported no peak memory")
peak = max(vals) / 1024
paired = sorted(json.load(open(sys.argv[1]))["paired_ratios"][0])
print("zv native install: median %.1f ms   cp -r: median %.1f ms   (%d rounds)   ratio %.2fx (target <= 3x)"
      % (z * 1e3, c * 1e3, len(zv["times"]), ratio))
print("per-round ratios: median %.2fx, middle half %.2fx-%.2fx"
      % (paired[len(paired) // 2], paired[len(paired) // 4], paired[(3 * len(paired)) // 4]))
print("zv peak memory: %.1f MiB (target < 50 MiB)" % peak)
sys.exit(0 if ratio <= 3 and peak < 50 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
then status=0; else status=1; fi

# The ratio of zv's median to tar's in a side-by-side run: label, target.
compare() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
label, target = sys.argv[2], float(sys.argv[3])
res = doc["results"]
zv = next(r for r in res if "/driver " in r["command"])
tar = next(r for r in res if r["command"].startswith("tar "))
ratio = zv["median"] / tar["median"] if tar["median"] > 0 else float("inf")
paired = sorted(doc["paired_ratios"][0])
print("zv %s global install: median %.1f ms   tar xzf: median %.1f ms   (%d rounds)   "
      "ratio %.2fx (target <= %gx)" % (label, zv["median"] * 1e3, tar["median"] * 1e3,
                                       len(zv["times"]), ratio, target))
if paired:
    print("per-round ratios: median %.2fx, middle half %.2fx-%.2fx"
          % (paired[len(paired) // 2], paired[len(paired) // 4], paired[(3 * len(paired)) // 4]))
sys.exit(0 if ratio <= target or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
}

# The Cursor install: the package's kit, as bench/kitpkg.sh builds it.
python3 bench/kit64.py "$tmp/pkg/bench-kit"
tar --format=gnu -czf "$tmp/kit.tar.gz" -C "$tmp/pkg" bench-kit
echo "cursor kit: $(find "$tmp/pkg" -type f | wc -l) files, $(du -sb "$tmp/pkg" | cut -f1) bytes;" \
  "package $(stat -c %s "$tmp/kit.tar.gz") bytes"
cat "$tmp/kit.tar.gz" "$tmp"/pkg/bench-kit/skills/*/* > /dev/null 2>&1 || true

cprep="rm -rf $tmp/cursor $tmp/zhome $tmp/tar && mkdir -p $tmp/cursor $tmp/zhome $tmp/tar"
cz_cmd="$tmp/driver cursor $tmp/pkg bench-kit $tmp/cursor $tmp/zhome"
tar_cmd="tar xzf $tmp/kit.tar.gz -C $tmp/tar"
sh -c "$cprep"
$cz_cmd > /dev/null || { echo "emit: the Cursor install failed" >&2; exit 1; }
$tar_cmd
for s in "$tmp"/pkg/bench-kit/skills/*; do
  diff -r "$s" "$tmp/cursor/.cursor/skills/zv-$(basename "$s")" > /dev/null ||
    { echo "emit: Cursor skill $(basename "$s") differs from the kit" >&2; exit 1; }
done
diff -r "$tmp/pkg/bench-kit/agents" "$tmp/cursor/.cursor/agents" > /dev/null ||
  { echo "emit: Cursor agents differ from the kit" >&2; exit 1; }
[ -f "$tmp/zhome/adapters/cursor/bench-kit/cursor-ownership.json" ] ||
  { echo "emit: no Cursor ownership index" >&2; exit 1; }
crounds=$(( rounds < 7 ? rounds : 7 ))
python3 bench/sidebyside.py "$tmp/c.json" "$crounds" 1 "$cprep" "$cz_cmd" "$cprep" "$tar_cmd" ||
  { echo "emit: a timed Cursor run failed" >&2; exit 1; }
if compare "$tmp/c.json" Cursor 1.25
then :; else status=1; fi

# The OpenCode global install of the same kit.
oprep="rm -rf $tmp/opencode $tmp/ohome $tmp/tar && mkdir -p $tmp/opencode $tmp/ohome $tmp/tar"
oz_cmd="$tmp/driver opencode $tmp/pkg bench-kit $tmp/opencode $tmp/ohome"
sh -c "$oprep"
$oz_cmd > /dev/null || { echo "emit: the OpenCode install failed" >&2; exit 1; }
for s in "$tmp"/pkg/bench-kit/skills/*; do
  # SKILL.md gets OpenCode's front matter; every other file is the kit's.
  diff -r -x SKILL.md "$s" "$tmp/opencode/skills/zv-$(basename "$s")" > /dev/null ||
    { echo "emit: OpenCode skill $(basename "$s") differs from the kit" >&2; exit 1; }
done
[ "$(ls "$tmp/opencode/agents" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/agents" | wc -l)" ] ||
  { echo "emit: OpenCode agents missing" >&2; exit 1; }
[ -f "$tmp/ohome/adapters/opencode/bench-kit/opencode-ownership.json" ] ||
  { echo "emit: no OpenCode ownership index" >&2; exit 1; }
python3 bench/sidebyside.py "$tmp/o.json" "$crounds" 1 "$oprep" "$oz_cmd" "$oprep" "$tar_cmd" ||
  { echo "emit: a timed OpenCode run failed" >&2; exit 1; }
if compare "$tmp/o.json" OpenCode 1.5
then :; else status=1; fi

# The OMP global install of the same kit.
mprep="rm -rf $tmp/omp $tmp/mhome $tmp/tar && mkdir -p $tmp/omp $tmp/mhome $tmp/tar"
mz_cmd="$tmp/driver omp $tmp/pkg bench-kit $tmp/omp $tmp/mhome"
sh -c "$mprep"
$mz_cmd > /dev/null || { echo "emit: the OMP install failed" >&2; exit 1; }
[ "$(ls "$tmp/omp/skills" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/skills" | wc -l)" ] ||
  { echo "emit: OMP skills missing" >&2; exit 1; }
[ "$(ls "$tmp/omp/agents" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/agents" | wc -l)" ] ||
  { echo "emit: OMP agents missing" >&2; exit 1; }
[ -f "$tmp/mhome/adapters/omp/bench-kit/omp-ownership.json" ] ||
  { echo "emit: no OMP ownership index" >&2; exit 1; }
python3 bench/sidebyside.py "$tmp/m.json" "$crounds" 1 "$mprep" "$mz_cmd" "$mprep" "$tar_cmd" ||
  { echo "emit: a timed OMP run failed" >&2; exit 1; }
if compare "$tmp/m.json" OMP 1.5
then :; else status=1; fi

# The Pi global install of the same kit.
pprep="rm -rf $tmp/piprof $tmp/phome $tmp/tar && mkdir -p $tmp/piprof $tmp/phome $tmp/tar"
pz_cmd="$tmp/driver pi $tmp/pkg bench-kit $tmp/piprof $tmp/phome"
sh -c "$pprep"
$pz_cmd > /dev/null || { echo "emit: the Pi install failed" >&2; exit 1; }
[ "$(ls "$tmp/piprof/skills" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/skills" | wc -l)" ] ||
  { echo "emit: Pi skills missing" >&2; exit 1; }
[ "$(ls "$tmp/piprof/agents" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/agents" | wc -l)" ] ||
  { echo "emit: Pi agents missing" >&2; exit 1; }
[ -f "$tmp/piprof/extensions/zolvane-hooks-bench-kit/.zolvane/native-skill-paths.json" ] ||
  { echo "emit: no Pi ownership index" >&2; exit 1; }
python3 bench/sidebyside.py "$tmp/p.json" "$crounds" 1 "$pprep" "$pz_cmd" "$pprep" "$tar_cmd" ||
  { echo "emit: a timed Pi run failed" >&2; exit 1; }
if compare "$tmp/p.json" Pi 1.15
then :; else status=1; fi

# The Grok Build and DSH global installs of the same kit: Grok Build takes
# the skills and agents natively, DSH the skills (agents become sidecars).
for rt in grok dsh; do
  rprep="rm -rf $tmp/$rt $tmp/${rt}home $tmp/tar && mkdir -p $tmp/$rt $tmp/${rt}home $tmp/tar"
  rz_cmd="$tmp/driver $rt $tmp/pkg bench-kit $tmp/$rt $tmp/${rt}home"
  sh -c "$rprep"
  $rz_cmd > /dev/null || { echo "emit: the $rt install failed" >&2; exit 1; }
  [ "$(ls "$tmp/$rt/skills" | wc -l)" = "$(ls "$tmp/pkg/bench-kit/skills" | wc -l)" ] ||
    { echo "emit: $rt skills missing" >&2; exit 1; }
  [ -f "$tmp/${rt}home/adapters/$rt/bench-kit/$rt-ownership.json" ] ||
    { echo "emit: no $rt ownership index" >&2; exit 1; }
  python3 bench/sidebyside.py "$tmp/$rt.json" "$crounds" 1 "$rprep" "$rz_cmd" "$rprep" "$tar_cmd" ||
    { echo "emit: a timed $rt run failed" >&2; exit 1; }
  label=$([ "$rt" = grok ] && echo "Grok Build" || echo DSH)
  if compare "$tmp/$rt.json" "$label" 1.5
  then :; else status=1; fi
done
exit $status
