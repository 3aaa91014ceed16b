#!/usr/bin/env bash
# Verifying a stored skill tree next to sha256sum over its files, in one run
# on a warm cache. Generates a tree of 4,096 files holding 256 MiB, stores it
# in a private skill store, then times
#   - zv's verification of the stored entry (manifest read, tree walk with
#     hashing on several threads, digest, comparison, unlisted-entry check);
#   - sha256sum over the same stored files (coreutils, one process);
# and prints the ratio (target >= 4x).
# Usage: bench/skillstore-verify.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/skillstore/zv_skillstore_bench"
gen="$build/bench/skilltree/zv_skilltree_bench"
[ -x "$bench" ] && [ -x "$gen" ] || { echo "skillstore-verify: build first (scripts/build.sh)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "skillstore-verify: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
tree="$tmp/tree"
home="$tmp/home"
mkdir "$tree" "$home"
"$gen" gen "$tree" "$(bench_n 4096 64)" "$(bench_n 268435456 1048576)"
digest=$("$bench" store "$home" "$tree")
stored="$home/store/sha256/${digest#sha256:}"
files=$(find "$stored" -type f | wc -l)
bytes=$(find "$stored" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "stored entry $digest: $files files, $bytes bytes"
find "$stored" -type f -print0 > "$tmp/list"
xargs -0 -a "$tmp/list" cat > /dev/null  # warm the page cache

hyperfine -N $(bench_runs 2 10) --export-json "$tmp/h.json" \
  "$bench verify $home $digest" "xargs -0 -a $tmp/list sha256sum" >/dev/null 2>&1

python3 - "$tmp/h.json" "$bytes" <<'PY'
import json, sys
r = [(x["command"], x["median"]) for x in json.load(open(sys.argv[1]))["results"]]
size = int(sys.argv[2])
for (cmd, t), name in zip(r, ["zv verify (threads)", "sha256sum"]):
    print(f"{name:20s} median {t*1e3:8.1f} ms  {size/t/2**20:7.0f} MiB/s")
print(f"ratio sha256sum / zv verify: {r[1][1] / r[0][1]:.1f}x (target >= 4x)")
PY
