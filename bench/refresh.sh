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
. "$(dirname "$0")/lib.sh"
bench_setup refresh "${1:-build}" "${2:-10}"
peer=1
bench_peer rsync || peer=0
count=$(bench_n 200 5)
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
[ "$peer" = 0 ] || rsync -a --delete --checksum "$tmp/kits/kit200/skills/" "$tmp/mirror/"

zv_cmd="$zv kit refresh kit200 --kits-dir $tmp/kits --no-backup --yes"
rsync_cmd="rsync -a --delete --checksum $tmp/kits/kit200/skills/ $tmp/mirror/"

# One checked run before anything is timed: the unchanged refresh keeps
# every skill and removes nothing.
$zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err" ||
  bench_die "zv kit refresh failed:" "$tmp/zv.err"
got=$(find "$proj/.claude/skills" -name SKILL.md | wc -l)
[ "$got" -eq "$count" ] || bench_die "$got of the $count skills after the refresh"
[ "$peer" = 1 ] || exit 0

bench_sidebyside "$runs" 2 "" "$zv_cmd" "" "$rsync_cmd"

bench_ratio 1.5 "zv kit refresh (200 skills, unchanged, project)" \
  "rsync -a --delete --checksum of the same tree"
