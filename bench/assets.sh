#!/usr/bin/env bash
# `zv agents list` over a kits folder of 200 kits (five agent files each,
# with front matter) next to reading the same files' first 4096 bytes with
# find and head, side by side in one run on a warm cache:
#   - zv: `zv agents list --json`, which lists every kit's agents folder,
#     reads each file's front matter and merges the empty install root;
#   - find ... | xargs head -c 4096 over the same agent files.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/assets.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup assets "${1:-build}" "${2:-20}" find xargs head
kits="$tmp/kits"
nkits=$(bench_n 200 5)
python3 - "$kits" "$nkits" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
body = "You review the change in front of you and report what breaks.\n" * 40
for k in range(n):
    d = os.path.join(root, "kit%03d" % k, "agents")
    os.makedirs(d)
    for a in range(5):
        with open(os.path.join(d, "agent%d.md" % a), "w") as f:
            f.write("---\nname: agent%d\ndescription: Agent %d of kit %d\n"
                    "tools: Read, Grep, Edit\nmodel: sonnet\ntags: [review, code]\n---\n%s"
                    % (a, a, k, body))
PY
export ZOLVANE_KITS_DIR="$kits" ZOLVANE_PLUGIN_DIR="$run/plugins"
zv_cmd="$zv agents list --json"
ref_cmd="sh -c 'find $kits -name \"*.md\" -print0 | xargs -0 head -q -c 4096'"
# One checked run of each before anything is timed.
$zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err" || bench_die "zv agents list failed:" "$tmp/zv.err"
got=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]["agents"]))' "$tmp/zv.out")
[ "$got" = $((nkits * 5)) ] || bench_die "zv agents list found $got agents, not $((nkits * 5))"
sh -c "find $kits -name '*.md' -print0 | xargs -0 head -q -c 4096" > /dev/null
bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$ref_cmd"
bench_ratio 2 "zv agents list ($got agents)" "find | xargs head -c 4096"
