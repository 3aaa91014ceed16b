#!/usr/bin/env bash
# Applying a personal kit of 200 skills (a kit of 200 skills, 10 of them
# overlaid) into the global Claude Code skills root through the skill store:
# resolve, compose, stage every composed tree into the store, project it and
# write lock and receipts in one journaled transaction. Next to it, `cp -r`
# of the same composed trees into a fresh folder followed by `sync -f` on
# it, side by side round by round in one run (bench/sidebyside.py; medians,
# ratio of the medians, target <= 3x). Each zv round starts from an empty
# store and skills root, each cp round from an empty folder. A second apply
# of the unchanged kit must write nothing: the script checks that no file
# below the home changed and times it beside the first. All of it runs at
# idle and again with every core kept busy by the bench's own background
# load (bench/lib.sh), each round held to the same target.
# Exits 1 when the target is missed, a run fails or the re-apply writes;
# 2 when a tool is missing.
# Usage: bench/skillkit-apply.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-10}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
zv="$build/zv"
bench_driver skillkit-apply "$zv"
bench_needs python3
bench_needs sync
skills=$(bench_n 200 4)
overlays=$(bench_n 10 2)
bench_tmp

export HOME="$tmp/home" ZOLVANE_HOME="$tmp/zh" ZOLVANE_SKILL_STORE=1 ZOLVANE_KITS_DIR="$tmp/kits"
export ZOLVANE_SKILL_OVERLAYS=1 CODEX_HOME="$tmp/home/.codex" NO_COLOR=1
mkdir -p "$HOME" "$ZOLVANE_HOME"

python3 - "$tmp/kits" "$skills" "$overlays" "$ZOLVANE_HOME/kits/personal/mine" <<'PY'
import os, random, sys
kits, n, over, pk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
         for _ in range(2000)]
def text(k):
    return " ".join(rnd.choice(words) for _ in range(k)) + "\n"
root = os.path.join(kits, "big")
lines = []
for i in range(n):
    name = "zv-s%03d" % i
    d = os.path.join(root, "skills", name)
    os.makedirs(os.path.join(d, "refs"))
    open(os.path.join(d, "SKILL.md"), "w").write("---\nname: %s\n---\n# %s\n%s" % (name, name, text(200)))
    for j in range(4):
        open(os.path.join(d, "refs", "r%d.md" % j), "w").write(text(300))
    lines.append("    - {name: %s, path: skills/%s/}\n" % (name, name))
open(os.path.join(root, "kit.yaml"), "w").write(
    'name: big\nversion: "1.0.0"\ndescription: bench\nexports:\n  skills:\n' + "".join(lines))
os.makedirs(pk)
m = "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: big\n    version: 1.0.0\n"
if over:
    m += "overlays:\n"
for i in range(over):
    m += '  - identity: "@zolvane/s%03d"\n    dir: overlays/s%03d\n' % (i, i)
    f = os.path.join(pk, "overlays", "s%03d" % i, "files")
    os.makedirs(f)
    open(os.path.join(f, "extra.md"), "w").write(text(50))
open(os.path.join(pk, "personal-kit.yaml"), "w").write(m)
PY

# The composed trees, for the reference: the kit's skills with the
# overlays' files added.
mkdir -p "$tmp/composed"
cp -r "$tmp/kits/big/skills/." "$tmp/composed/"
for o in "$ZOLVANE_HOME"/kits/personal/mine/overlays/*; do
  [ -d "$o" ] || continue
  cp -r "$o/files/." "$tmp/composed/zv-$(basename "$o")/"
done
echo "composed: $(find "$tmp/composed" -type f | wc -l) files, $(du -sb "$tmp/composed" | cut -f1) bytes"

"$zv" skills kit apply mine --scope global --dry-run >/dev/null || bench_die "the dry run failed"

cat > "$tmp/zv-reset.sh" <<SH
rm -rf "$ZOLVANE_HOME/store" "$ZOLVANE_HOME/state" "$HOME/.claude"
SH
cat > "$tmp/ref.sh" <<SH
#!/bin/sh
set -e
cp -r "$tmp/composed" "$tmp/copy"
sync -f "$tmp/copy"
SH
chmod +x "$tmp/ref.sh"
# One measurement: the first apply side by side with its reference, the
# re-apply checked to write nothing, then timed.
measure() {
  python3 bench/sidebyside.py "$tmp/first.json" "$rounds" 1 \
    "sh $tmp/zv-reset.sh" "$zv skills kit apply mine --scope global" \
    "rm -rf $tmp/copy" "$tmp/ref.sh" || bench_die "a timed run failed"

  # The kit is applied now; a second apply must change nothing on disk.
  find "$ZOLVANE_HOME" "$HOME" -type f -exec sha256sum {} + | sort > "$tmp/before.txt"
  "$zv" skills kit apply mine --scope global > "$tmp/again.txt" || bench_die "the re-apply failed"
  grep -q "nothing to change" "$tmp/again.txt" || bench_die "the re-apply planned changes" "$tmp/again.txt"
  find "$ZOLVANE_HOME" "$HOME" -type f -exec sha256sum {} + | sort > "$tmp/after.txt"
  cmp -s "$tmp/before.txt" "$tmp/after.txt" || { diff "$tmp/before.txt" "$tmp/after.txt" >&2; bench_die "the re-apply wrote files"; }
  python3 bench/sidebyside.py "$tmp/again.json" "$rounds" 1 \
    "" "$zv skills kit apply mine --scope global" \
    "rm -rf $tmp/copy" "$tmp/ref.sh" || bench_die "a timed re-apply failed"

  python3 - "$tmp/first.json" "$tmp/again.json" "$skills" <<'PY'
import json, os, sys
def medians(path):
    res = json.load(open(path))["results"]
    zv = next(r for r in res if " apply " in r["command"])
    ref = next(r for r in res if r["command"].endswith("ref.sh"))
    return zv["median"], ref["median"], len(zv["times"])
zv, ref, n = medians(sys.argv[1])
again, ref2, _ = medians(sys.argv[2])
ratio = zv / ref
print("zv skills kit apply (%s skills, first apply): median %.1f ms (%d rounds)" % (sys.argv[3], zv * 1e3, n))
print("cp -r + sync -f (the composed trees):       median %.1f ms" % (ref * 1e3))
print("zv skills kit apply, no change (writes nothing): median %.1f ms (%.3fx of cp -r + sync -f)" % (again * 1e3, again / ref2))
print("time ratio %.3fx (goal <= 3x)" % ratio)
sys.exit(0 if ratio <= 3 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
}

rc=0
echo "== idle"
measure || rc=1
echo "== under load ($(nproc) busy loops)"
bench_load_start
measure || rc=1
bench_load_stop
exit $rc
