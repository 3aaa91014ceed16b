#!/usr/bin/env bash
# The confirmed `zv kit uninstall` of a user-level native Claude Code
# install of the 200-skill kit, next to what a careful hand would do with
# the same files, side by side in one run on a warm cache:
#   - zv: `zv kit uninstall bench --global --yes --json`: the plan (every
#     recorded file hashed), the lifecycle lock, the pre-uninstall snapshot,
#     the byte-for-byte rollback journal, each removal proven again through
#     no-follow handles, the commit and the empty-folder clean-up;
#   - cp + rm: `cp -a` of the same files into a backup folder, then `rm -r`
#     of them.
# Before each timed run the installed state is put back from a copy (not
# timed). Wall time round by round, the order alternating
# (bench/sidebyside.py; medians). Prints both and the ratio against the
# goal of at most 2x. Exits 1 when the goal is missed or a run fails, 2
# when a tool is missing. Every home the programs look at points into a
# temporary folder.
# Usage: bench/kituninstall-yes.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup kituninstall-yes "${1:-build}" "${2:-10}"
bench_global_kit_install
cp -a "$run" "$tmp/installed"

restore="rm -rf $run $tmp/backup && cp -a $tmp/installed $run && mkdir -p $tmp/backup"
zv_cmd="sh -c 'cd $run/proj && $zv kit uninstall bench --global --yes --json >/dev/null'"
cp_cmd="sh -c 'cd / && xargs -0 -a $tmp/files cp -a --parents -t $tmp/backup && xargs -0 -a $tmp/files rm -r'"

# One checked run before anything is timed: every file goes, and the
# restore command is printed.
sh -c "$restore"
(cd "$run/proj" && "$zv" kit uninstall bench --global --yes --json) > "$tmp/run.json" 2> "$tmp/run.err" ||
  bench_die "the confirmed run failed:" "$tmp/run.err"
python3 - "$tmp/run.json" "$tmp/files" <<'PY' || exit 1
import json, os, sys
d = json.load(open(sys.argv[1]))["data"]
left = [p for p in open(sys.argv[2], "rb").read().decode().split("\0") if p and os.path.exists(p)]
if left or d["dryRun"] or not d.get("recovery"):
    sys.exit("kituninstall-yes: %d files left, dryRun %s, recovery %s" % (len(left), d["dryRun"], d.get("recovery")))
PY

bench_sidebyside "$runs" 2 "$restore" "$zv_cmd" "$restore" "$cp_cmd"

bench_ratio 2 "zv kit uninstall --yes ($nfiles files)" "cp -a to a backup, then rm -r"
