#!/usr/bin/env bash
# Applying a 3,000-file legacy install (the legacy product's home folder,
# 300 skills of ten files each) with `zv migrate --dry-run=false --yes`
# into a fresh product home, next to `cp -a` of the same folder, side by
# side in one run (bench/sidebyside.py; medians, the order alternating).
# Each zv run starts from an empty product home, so it plans, snapshots,
# journals and writes all 3,000 files every time. Prints both and the ratio
# against the goal of at most 4x. Exits 1 when the goal is missed (not in a
# smoke run) or a run fails, 2 when a tool is missing.
# Usage: bench/legacy-transition.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_args legacy-transition "${1:-build}" "${2:-10}"
zv="$build/zv"
[ -x "$zv" ] || { echo "legacy-transition: build zv first (scripts/build.sh --zv-only)" >&2; exit 2; }
bench_needs python3
skills=$(bench_n 300 5)

bench_tmp
home="$tmp/home"
mkdir -p "$home/proj"
for s in $(seq 1 "$skills"); do
  d="$home/.quillmere/skills/skill-$s"
  mkdir -p "$d/refs"
  printf -- '---\nname: qm:skill-%s\n---\nDo step %s.\n' "$s" "$s" > "$d/SKILL.md"
  for f in $(seq 1 9); do printf 'reference %s of skill %s\n' "$f" "$s" > "$d/refs/r$f.md"; done
done
files=$(find "$home/.quillmere" -type f | wc -l)

envs="env HOME=$home ZOLVANE_HOME=$home/.zolvane CLAUDE_CONFIG_DIR=$home/.claude CODEX_HOME=$home/.codex XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state CI=true"
# One run first: the apply must succeed and write every file.
(cd "$home/proj" && $envs "$zv" migrate --dry-run=false --yes >/dev/null 2>&1) ||
  { echo "legacy-transition: zv migrate failed" >&2; exit 1; }
got=$(find "$home/.zolvane/skills" -type f | wc -l)
[ "$got" = "$files" ] || { echo "legacy-transition: applied $got of $files files" >&2; exit 1; }

zv_prep="rm -rf $home/.zolvane"
zv_cmd="$envs sh -c 'cd $home/proj && exec $zv migrate --dry-run=false --yes'"
cp_prep="rm -rf $tmp/copy"
cp_cmd="cp -a $home/.quillmere $tmp/copy"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 1 "$zv_prep" "$zv_cmd" "$cp_prep" "$cp_cmd" ||
  { echo "legacy-transition: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$files" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
zv, cp = doc["results"][0]["median"], doc["results"][1]["median"]
ratio = zv / cp if cp > 0 else float("inf")
print(f"legacy-transition: {sys.argv[2]} files: zv migrate {zv*1000:.1f} ms, cp -a {cp*1000:.1f} ms, "
      f"ratio {ratio:.2f}x (goal <= 4x)")
# A smoke run (one round over a few files) checks that both sides run; the
# goal is for the full bench.
smoke = os.environ.get("ZV_BENCH_SMOKE") == "1"
sys.exit(0 if smoke or ratio <= 4.0 else 1)
PY
