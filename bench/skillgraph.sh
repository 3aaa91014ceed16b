#!/usr/bin/env bash
# `zv skills graph --json --heuristic` over a local kit of 200 skills next
# to `cat` of the same 200 SKILL.md files, side by side in one run on a warm
# cache. Each skill has about 3 KiB of text (bench/skillkit.py), and here
# also front matter workflow lists, a Workflow Position section and /zv-
# mentions of its neighbours, so every kind of relation is read. Wall time
# round by round, the order alternating (bench/sidebyside.py; medians).
# Prints both and the ratio against the goal of at most 1.5x cat. Exits 1
# when the goal is missed or a run fails, 2 when a tool is missing. Every
# home the programs look at points into a temporary folder.
# Usage: bench/skillgraph.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup skillgraph "${1:-build}" "${2:-30}"

python3 bench/skillkit.py "$tmp/kits/bench"
python3 - "$tmp/kits/bench/skills" <<'PY'
import os, sys
root = sys.argv[1]
names = sorted(os.listdir(root))
for i, name in enumerate(names):
    path = os.path.join(root, name, "SKILL.md")
    text = open(path).read()
    prev, nxt = names[i - 1], names[(i + 1) % len(names)]
    head, body = text[4:].split("\n---\n", 1)
    head += "\nmetadata:\n  workflow:\n    follows: [%s]\n" % prev
    body += ("\n## Workflow Position\n- Typically follows: `/zv:%s`\n- Typically precedes: %s and none\n"
             "\nSee /zv-%s and /zv-%s.\n" % (prev, nxt, prev, nxt))
    open(path, "w").write("---\n" + head + "\n---\n" + body)
PY
find "$tmp/kits/bench/skills" -name SKILL.md -print0 | sort -z > "$tmp/files"
nfiles=$(tr -cd '\0' < "$tmp/files" | wc -c)
echo "kit: $nfiles skills, $(xargs -0 -a "$tmp/files" cat | wc -c) bytes of SKILL.md"

export ZOLVANE_KITS_DIR="$tmp/kits"
zv_cmd="$zv skills graph --json --heuristic"
cat_cmd="xargs -0 -a $tmp/files cat"
# One checked run before anything is timed: every skill a node, and the
# edges each one states.
$zv_cmd > "$tmp/graph.json" 2> "$tmp/graph.err" || bench_die "zv skills graph failed:" "$tmp/graph.err"
python3 - "$tmp/graph.json" "$nfiles" <<'PY' || bench_die "the graph is not the one the kit states" "$tmp/graph.json"
import json, sys
data = json.load(open(sys.argv[1]))["data"]
n = int(sys.argv[2])
kinds = {}
for e in data["edges"]:
    kinds[e["kind"]] = kinds.get(e["kind"], 0) + 1
ok = len(data["nodes"]) == n and kinds.get("typically_follows") == n and kinds.get("typically_precedes") == n \
    and kinds.get("related", 0) >= n and not data["warnings"]
print("graph: %d nodes, %s" % (len(data["nodes"]), kinds))
sys.exit(0 if ok else 1)
PY
$cat_cmd > /dev/null || bench_die "cat failed"

bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$cat_cmd"
bench_ratio 1.5 "zv skills graph ($nfiles skills)" "cat (the same SKILL.md files)"
