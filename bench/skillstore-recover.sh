#!/usr/bin/env bash
# The recovery a command runs over a skill store without journals, next to a
# `find` over the same store, in one run on a warm cache. Publishes 1,000
# small skill trees into a private home, then times
#   - the recovery a command runs after taking the kit lifecycle lock
#     (registered roots, staging clean-up, quarantine check, journal
#     listing, incomplete-entry sweep);
#   - find over the store folder;
# and prints the ratio (target: recovery <= 2x find).
# Usage: bench/skillstore-recover.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/skillstore/zv_skillstore_bench"
bench_driver skillstore-recover "$bench"
bench_needs hyperfine

tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
home="$tmp/home"
mkdir "$home"
entries=$("$bench" populate "$home" "$(bench_n 1000 20)")
echo "store: $entries entries, $(find "$home/store" | wc -l) names"

hyperfine -N $(bench_runs 3 20) --export-json "$tmp/h.json" \
  "$bench recover $home" "find $home/store" >/dev/null 2>&1

python3 - "$tmp/h.json" <<'PY'
import json, sys
r = [(x["command"], x["median"]) for x in json.load(open(sys.argv[1]))["results"]]
for (cmd, t), name in zip(r, ["zv recovery pass", "find"]):
    print(f"{name:18s} median {t*1e3:8.2f} ms")
print(f"ratio zv recovery / find: {r[0][1] / r[1][1]:.2f}x (target <= 2x)")
PY
