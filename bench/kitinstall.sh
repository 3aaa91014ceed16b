#!/usr/bin/env bash
# Installing a local kit of 200 skills into Claude Code next to `ruler apply`
# writing the same 200 texts as rules for Claude Code and Codex, measured side
# by side in one run on a warm cache:
#   - zv: `zv kit install bench --target claude-code --local --kits-dir DIR
#     --yes` into a fresh project and home each run;
#   - ruler (npm @intellectronica/ruler, pinned in tools/bench/package-lock.json,
#     installed there with `npm ci --ignore-scripts`): `ruler apply` in a fresh
#     copy of a project whose .ruler/ holds the 200 texts and whose ruler.toml
#     selects the claude and codex agents.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians), peak memory with /usr/bin/time -v
# (largest maximum resident set size over a few runs). Prints both, and the
# ratios against the targets: time at most 0.1x and peak memory at most 0.2x
# of ruler's. Exits 1 when a target is missed or a run fails, 2 when a tool is
# missing. Every home the programs look at points into a temporary folder.
# Usage: bench/kitinstall.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build="${1:-build}"
runs="${2:-10}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
zv="$build/zv"
[ -x "$zv" ] || { echo "kitinstall: build zv first (scripts/build.sh)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "kitinstall: /usr/bin/time is needed (scripts/setup-deps.sh)" >&2; exit 2; }
command -v npm >/dev/null || { echo "kitinstall: node and npm are needed (scripts/setup-deps.sh)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "kitinstall: python3 is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run="$tmp/run"
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$run"

# ruler, at the version the lock file pins; kept between runs of this script.
refs="$repo/tools/bench"
ruler="$refs/node_modules/@intellectronica/ruler/dist/cli/index.js"
stamp="$refs/node_modules/.zv-lock.sha256"
want=$(sha256sum "$refs/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$ruler" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "kitinstall: installing ruler into tools/bench/node_modules"
  (cd "$refs" && npm_config_cache="$tmp/npm-cache" npm_config_update_notifier=false npm ci --ignore-scripts --no-audit --no-fund \
    --loglevel=error >/dev/null) || { echo "kitinstall: npm ci of ruler failed" >&2; exit 2; }
  echo "$want" > "$stamp"
fi
ruler_version=$(node -p "require('$refs/node_modules/@intellectronica/ruler/package.json').version")

# The kit: 200 skill folders, each a SKILL.md with front matter and about
# 3 KiB of text. The ruler project gets the same 200 texts as rule files.
python3 bench/skillkit.py "$tmp/kits/bench" "$tmp/ruler/.ruler"
mkdir -p "$tmp/ruler/src"
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes;" \
  "ruler $ruler_version project: $(find "$tmp/ruler/.ruler" -name '*.md' | wc -l) rule files"
cat "$tmp"/kits/bench/skills/*/SKILL.md "$tmp"/ruler/.ruler/*.md > /dev/null

zv_cmd="env -C $run/proj $zv kit install bench --target claude-code --local --kits-dir $tmp/kits --yes"
ruler_cmd="env -C $run/proj node $ruler apply"
zv_prep="rm -rf $run && mkdir -p $HOME $run/proj"
ruler_prep="rm -rf $run && mkdir -p $HOME && cp -a $tmp/ruler $run/proj"

# One checked run of each before anything is timed: a failing run is never
# measured.
sh -c "$zv_prep"
if ! $zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  if grep -q "not available in this build" "$tmp/zv.err"; then
    echo "kitinstall: this zv build cannot install a kit into Claude Code yet:" >&2
  else
    echo "kitinstall: zv kit install failed:" >&2
  fi
  cat "$tmp/zv.err" >&2
  exit 1
fi
got=$(find "$run/proj/.claude/skills" -name SKILL.md 2>/dev/null | wc -l)
[ "$got" -eq 200 ] || { echo "kitinstall: zv wrote $got of the 200 skills" >&2; exit 1; }
diff -r "$tmp/kits/bench/skills" "$run/proj/.claude/skills" > /dev/null ||
  { echo "kitinstall: zv's skill files differ from the kit's" >&2; exit 1; }

sh -c "$ruler_prep"
if ! $ruler_cmd > "$tmp/ruler.out" 2> "$tmp/ruler.err"; then
  echo "kitinstall: ruler apply failed:" >&2
  cat "$tmp/ruler.out" "$tmp/ruler.err" >&2
  exit 1
fi
for f in CLAUDE.md AGENTS.md; do
  n=$(grep -c '^name: s[0-9][0-9][0-9]$' "$run/proj/$f" 2>/dev/null || true)
  [ "$n" -eq 200 ] || { echo "kitinstall: ruler's $f holds $n of the 200 texts" >&2; exit 1; }
done

python3 bench/sidebyside.py "$tmp/h.json" "$runs" 2 "$zv_prep" "$zv_cmd" "$ruler_prep" "$ruler_cmd" ||
  { echo "kitinstall: a timed run failed" >&2; exit 1; }

# Peak memory: the largest maximum resident set size over a few runs each.
: > "$tmp/zv.rss"
: > "$tmp/ruler.rss"
for i in 1 2 3 4 5; do
  sh -c "$zv_prep"
  /usr/bin/time -v -o "$tmp/t" $zv_cmd > /dev/null 2> "$tmp/err" ||
    { echo "kitinstall: zv kit install failed under /usr/bin/time:" >&2; cat "$tmp/err" >&2; exit 1; }
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/t" >> "$tmp/zv.rss"
  sh -c "$ruler_prep"
  /usr/bin/time -v -o "$tmp/t" $ruler_cmd > /dev/null 2> "$tmp/err" ||
    { echo "kitinstall: ruler apply failed under /usr/bin/time:" >&2; cat "$tmp/err" >&2; exit 1; }
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/t" >> "$tmp/ruler.rss"
done

python3 - "$tmp/h.json" "$tmp/zv.rss" "$tmp/ruler.rss" "$ruler_version" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
zv = next(r for r in res if "kit install" in r["command"])
ru = next(r for r in res if " apply" in r["command"])
def peak(p):
    vals = [int(l) for l in open(p) if l.strip()]
    if not vals:
        sys.exit("kitinstall: /usr/bin/time reported no peak memory")
    return max(vals)
zm, rm = peak(sys.argv[2]), peak(sys.argv[3])
zt, rt = zv["median"], ru["median"]
time_ratio, mem_ratio = zt / rt, zm / rm
print("zv kit install (200 skills, claude-code, project): median %.1f ms (%d runs), peak %.1f MiB"
      % (zt * 1e3, len(zv["times"]), zm / 1024))
print("ruler %s apply (200 rules, claude + codex):      median %.1f ms (%d runs), peak %.1f MiB"
      % (sys.argv[4], rt * 1e3, len(ru["times"]), rm / 1024))
print("time ratio %.3fx (target <= 0.1x)   peak memory ratio %.3fx (target <= 0.2x)"
      % (time_ratio, mem_ratio))
paired = sorted(json.load(open(sys.argv[1]))["paired_ratios"][0])
print("per-round time ratios: median %.3fx, middle half %.3fx-%.3fx"
      % (paired[len(paired) // 2], paired[len(paired) // 4], paired[(3 * len(paired)) // 4]))
sys.exit(0 if time_ratio <= 0.1 and mem_ratio <= 0.2 else 1)
PY
