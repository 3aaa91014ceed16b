#!/usr/bin/env bash
# The dry run of `zv kit uninstall` over a user-level native Claude Code
# install of the 200-skill kit, next to sha256sum hashing the same files,
# side by side in one run on a warm cache:
#   - zv: `zv kit uninstall bench --global --json`, which reads the install's
#     ownership records, hashes every recorded file and every file of its
#     lifecycle folder, and prints the plan (exit 3: a dry run);
#   - sha256sum over the same files (the recorded native files and the
#     lifecycle folder's files, found once, beforehand).
# Both run through sh, which also checks the dry run's exit status. Wall
# time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 1.5x
# sha256sum. Exits 1 when the goal is missed or a run fails, 2 when a tool
# is missing. Every home the programs look at points into a temporary
# folder.
# Usage: bench/kituninstall.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup kituninstall "${1:-build}" "${2:-20}" sha256sum
bench_global_kit_install
xargs -0 -a "$tmp/files" cat > /dev/null

zv_cmd="sh -c 'cd $run/proj && $zv kit uninstall bench --global --json >/dev/null; [ \$? -eq 3 ]'"
sha_cmd="sh -c 'xargs -0 -a $tmp/files sha256sum >/dev/null'"
# One checked run before anything is timed: the plan removes every file.
set +e
(cd "$run/proj" && "$zv" kit uninstall bench --global --json) > "$tmp/plan.json" 2> "$tmp/plan.err"
rc=$?
set -e
[ "$rc" -eq 3 ] || bench_die "the dry run exited $rc:" "$tmp/plan.err"
python3 - "$tmp/plan.json" "$nfiles" <<'PY' || exit 1
import json, sys
d = json.load(open(sys.argv[1]))["data"]
removed = len(d["removedPaths"] or [])
if removed < int(sys.argv[2]) - 2 or d["preservedPaths"]:
    sys.exit("kituninstall: the plan removes %d of %s files and preserves %s"
             % (removed, sys.argv[2], d["preservedPaths"]))
PY

bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$sha_cmd"

bench_ratio 1.5 "zv kit uninstall dry run ($nfiles files)" "sha256sum (the same files)"
