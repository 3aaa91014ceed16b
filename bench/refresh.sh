#!/usr/bin/env bash
# Refreshing an unchanged kit of 200 skills next to `rsync -a --delete
# --checksum` of the same skill tree, side by side in one run:
#   - zv: `zv kit refresh kit200 --kits-dir DIR --yes` in a project that
#     holds the kit already: every file is written again, the earlier
#     install's records are read and reconciled (nothing is stale), the
#     ownership index and the install manifest are written anew, no
#     snapshot (--no-backup, as rsync takes none);
#   - rsync: the kit's skills folder onto a copy already in place, every
#     file compared by checksum, extras deleted.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal (zv at most 1.5x of
# rsync's time). Exits 1 when the goal is missed or a run fails, 2 when a
# tool is missing. Every home the programs look at points into a temporary
# folder.
# Usage: bench/refresh.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build="${1:-build}"
runs="${2:-10}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
zv="$build/zv"
[ -x "$zv" ] || { echo "refresh: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v rsync >/dev/null || { echo "refresh: rsync is needed (scripts/setup-deps.sh)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "refresh: python3 is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run="$tmp/run"
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$run"
unset ZOLVANE_KITS_DIR

python3 bench/skillkit.py "$tmp/kits/kit200"
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes"
proj="$tmp/proj"
mkdir -p "$proj" "$tmp/mirror"
cd "$proj"

# The install the refresh starts from, and the mirror rsync starts from.
if ! "$zv" kit install kit200 --target claude-code --local --kits-dir "$tmp/kits" --yes \
    > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  echo "refresh: zv kit install failed:" >&2
  cat "$tmp/zv.err" >&2
  exit 1
fi
rsync -a --delete --checksum "$tmp/kits/kit200/skills/" "$tmp/mirror/"

zv_cmd="$zv kit refresh kit200 --kits-dir $tmp/kits --no-backup --yes"
rsync_cmd="rsync -a --delete --checksum $tmp/kits/kit200/skills/ $tmp/mirror/"

# One checked run before anything is timed: the unchanged refresh keeps
# every skill and removes nothing.
if ! $zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  echo "refresh: zv kit refresh failed:" >&2
  cat "$tmp/zv.err" >&2
  exit 1
fi
got=$(find "$proj/.claude/skills" -name SKILL.md | wc -l)
[ "$got" -eq 200 ] || { echo "refresh: $got of the 200 skills after the refresh" >&2; exit 1; }

python3 "$repo/bench/sidebyside.py" "$tmp/h.json" "$runs" 2 "" "$zv_cmd" "" "$rsync_cmd" ||
  { echo "refresh: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
zv = next(r for r in res if " kit refresh " in r["command"])
rs = next(r for r in res if r["command"].startswith("rsync "))
ratio = zv["median"] / rs["median"]
print("zv kit refresh (200 skills, unchanged, project): median %.1f ms" % (zv["median"] * 1000))
print("rsync -a --delete --checksum of the same tree:   median %.1f ms" % (rs["median"] * 1000))
print("time %.2fx of rsync (goal at most 1.5x)" % ratio)
sys.exit(0 if ratio <= 1.5 else 1)
PY
