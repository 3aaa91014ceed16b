#!/usr/bin/env bash
# Installing a local kit of 200 skills into Claude Code and into Codex next
# to `ruler apply` writing the same 200 texts as rules, measured side by side
# in one run on a warm cache:
#   - zv: `zv kit install bench --target claude-code|codex --local
#     --kits-dir DIR --yes` into a fresh project and home each run (into
#     Claude Code with the skill store on and `--skills` naming every skill,
#     so the selection and the skill alias preflight are measured too);
#   - ruler (npm @intellectronica/ruler, pinned in tools/bench/package-lock.json,
#     installed there with `npm ci --ignore-scripts`): `ruler apply` in a fresh
#     copy of a project whose .ruler/ holds the 200 texts and whose ruler.toml
#     selects the claude and codex agents; against the Codex install it runs
#     as `ruler apply --agents codex`, so it writes Codex's texts only.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians), peak memory with /usr/bin/time -v
# (largest maximum resident set size over a few runs). Prints both, and the
# ratios against the targets: into Claude Code, time at most 0.1x and peak
# memory at most 0.2x of ruler's; into Codex, both at most 0.2x of ruler's
# Codex run. Exits 1 when a target is missed or a run fails, 2 when a tool is
# missing. Every home the programs look at points into a temporary folder.
# Usage: bench/kitinstall.sh [build-dir] [runs]
#
# A helper stays in the kit install only for what it buys there, measured with
# bench/kitinstall.sh's Claude Code install (200 skills; each variant run in
# the same alternating rounds on a shared machine, the figure the median over
# rounds of its time over the default's, then over five runs). Without the
# write-behind the install takes 1.41x as long (one lane 1.26x, two 1.08x, a
# fourth lane beside the three nothing: 1.00x); without the read-ahead 1.06x
# (1.00x-1.11x over eight runs; kept because without it as well the install
# took 1.08x-1.10x as long as before any of these removals); without the
# registrar 1.04x (0.94x-1.13x, the most under the lightest load). Measured as
# buying nothing there and removed: a helper warming the digest library up,
# the first journal written on a helper, the looks again at the written files
# side by side, the dry run's staging tree removed on a helper, and writes
# starting their bytes toward the disk before the commit's flush (medians
# 0.98x-1.06x).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup kitinstall "${1:-build}" "${2:-10}" /usr/bin/time

# ruler, at the version the lock file pins; kept between runs of this script
# (scripts/setup-bench-refs.sh).
refs="$repo/tools/bench"
ruler="$refs/node_modules/@intellectronica/ruler/dist/cli/index.js"
peer=1
if [ "$bench_smoke" = 1 ]; then
  # A smoke run takes the reference as the test command left it.
  if [ ! -f "$ruler" ] || ! command -v node >/dev/null; then
    echo "kitinstall: smoke: ruler is not installed, its side is left out" >&2
    peer=0
  fi
else
  command -v npm >/dev/null || { echo "kitinstall: node and npm are needed (scripts/setup-deps.sh)" >&2; exit 2; }
  ZV_REQUIRE_RUNTIMES=1 scripts/setup-bench-refs.sh || { echo "kitinstall: installing the reference tools failed" >&2; exit 2; }
fi
ruler_version=$([ "$peer" = 0 ] || node -p "require('$refs/node_modules/@intellectronica/ruler/package.json').version")
count=$(bench_n 200 5)

# The kit: 200 skill folders, each a SKILL.md with front matter and about
# 3 KiB of text. The ruler project gets the same 200 texts as rule files.
python3 bench/skillkit.py "$tmp/kits/bench" "$tmp/ruler/.ruler"
mkdir -p "$tmp/ruler/src"
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes;" \
  "ruler $ruler_version project: $(find "$tmp/ruler/.ruler" -name '*.md' | wc -l) rule files"
cat "$tmp"/kits/bench/skills/*/SKILL.md "$tmp"/ruler/.ruler/*.md > /dev/null

# The Claude Code install runs with the skill store on and every skill
# named, so the skill selection and the skill alias preflight are in its path.
all_skills=$(ls "$tmp/kits/bench/skills" | paste -sd, -)
zv_cmd="env -C $run/proj ZOLVANE_SKILL_STORE=1 $zv kit install bench --target claude-code --local --kits-dir $tmp/kits --skills $all_skills --yes"
zvx_cmd="env -C $run/proj $zv kit install bench --target codex --local --kits-dir $tmp/kits --yes"
ruler_cmd="env -C $run/proj node $ruler apply"
rulerx_cmd="env -C $run/proj node $ruler apply --agents codex"
zv_prep="rm -rf $run && mkdir -p $HOME $run/proj"
ruler_prep="rm -rf $run && mkdir -p $HOME && cp -a $tmp/ruler $run/proj"

# One checked run of each before anything is timed: a failing run is never
# measured.
zv_check() {  # command, skills folder it writes
  sh -c "$zv_prep"
  if ! $1 > "$tmp/zv.out" 2> "$tmp/zv.err"; then
    if grep -q "not available in this build" "$tmp/zv.err"; then
      echo "kitinstall: this zv build cannot install this kit yet:" >&2
    else
      echo "kitinstall: zv kit install failed:" >&2
    fi
    cat "$tmp/zv.err" >&2
    exit 1
  fi
  got=$(find "$2" -name SKILL.md 2>/dev/null | wc -l)
  [ "$got" -eq "$count" ] || { echo "kitinstall: zv wrote $got of the $count skills into $2" >&2; exit 1; }
  diff -r "$tmp/kits/bench/skills" "$2" > /dev/null ||
    { echo "kitinstall: zv's skill files in $2 differ from the kit's" >&2; exit 1; }
}
zv_check "$zv_cmd" "$run/proj/.claude/skills"
zv_check "$zvx_cmd" "$run/proj/.agents/skills"
[ "$peer" = 1 ] || exit 0

ruler_check() {  # command, files that must hold the 200 texts
  local cmd=$1
  shift
  sh -c "$ruler_prep"
  if ! $cmd > "$tmp/ruler.out" 2> "$tmp/ruler.err"; then
    echo "kitinstall: ruler apply failed:" >&2
    cat "$tmp/ruler.out" "$tmp/ruler.err" >&2
    exit 1
  fi
  for f in "$@"; do
    n=$(grep -c '^name: s[0-9][0-9][0-9]$' "$run/proj/$f" 2>/dev/null || true)
    [ "$n" -eq "$count" ] || { echo "kitinstall: ruler's $f holds $n of the $count texts" >&2; exit 1; }
  done
}
ruler_check "$ruler_cmd" CLAUDE.md AGENTS.md
ruler_check "$rulerx_cmd" AGENTS.md

python3 bench/sidebyside.py "$tmp/h.json" "$runs" 2 "$zv_prep" "$zv_cmd" "$ruler_prep" "$ruler_cmd" \
  "$zv_prep" "$zvx_cmd" "$ruler_prep" "$rulerx_cmd" ||
  { echo "kitinstall: a timed run failed" >&2; exit 1; }

# Peak memory: the largest maximum resident set size over a few runs each.
peak() {  # name, prep, command
  : > "$tmp/$1.rss"
  for i in $(seq "$(bench_n 5 1)"); do
    sh -c "$2"
    /usr/bin/time -v -o "$tmp/t" $3 > /dev/null 2> "$tmp/err" ||
      { echo "kitinstall: $1 failed under /usr/bin/time:" >&2; cat "$tmp/err" >&2; exit 1; }
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/t" >> "$tmp/$1.rss"
  done
}
peak zv "$zv_prep" "$zv_cmd"
peak ruler "$ruler_prep" "$ruler_cmd"
peak zvx "$zv_prep" "$zvx_cmd"
peak rulerx "$ruler_prep" "$rulerx_cmd"

python3 - "$tmp" "$ruler_version" <<'PY'
import json, os, sys
tmp, version = sys.argv[1], sys.argv[2]
doc = json.load(open(os.path.join(tmp, "h.json")))
res = doc["results"]
def result(part):
    return next(r for r in res if r["command"].endswith(part))
def peak(name):
    vals = [int(l) for l in open(os.path.join(tmp, name + ".rss")) if l.strip()]
    if not vals:
        sys.exit("kitinstall: /usr/bin/time reported no peak memory")
    return max(vals)
ok = True
rows = [("claude-code", "zv", "ruler", "--target claude-code --local",
         "apply", "claude + codex", 0.1, 0.2),
        ("codex", "zvx", "rulerx", "--target codex --local", "apply --agents codex", "codex", 0.2, 0.2)]
for target, zname, rname, zpart, rpart, ragents, tgoal, mgoal in rows:
    zv = next(r for r in res if zpart in r["command"])
    ru = result(rpart)
    zm, rm = peak(zname), peak(rname)
    zt, rt = zv["median"], ru["median"]
    time_ratio, mem_ratio = zt / rt, zm / rm
    print("zv kit install (200 skills, %s, project): median %.1f ms (%d runs), peak %.1f MiB"
          % (target, zt * 1e3, len(zv["times"]), zm / 1024))
    print("ruler %s %s (200 rules, %s): median %.1f ms (%d runs), peak %.1f MiB"
          % (version, rpart, ragents, rt * 1e3, len(ru["times"]), rm / 1024))
    print("%s: time ratio %.3fx (target <= %.1fx)   peak memory ratio %.3fx (target <= %.1fx)"
          % (target, time_ratio, tgoal, mem_ratio, mgoal))
    paired = sorted(a / b for a, b in zip(zv["times"], ru["times"]))
    print("%s: per-round time ratios: median %.3fx, middle half %.3fx-%.3fx"
          % (target, paired[len(paired) // 2], paired[len(paired) // 4],
             paired[(3 * len(paired)) // 4]))
    ok = ok and time_ratio <= tgoal and mem_ratio <= mgoal
sys.exit(0 if ok or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
