#!/usr/bin/env bash
# Skill tree digest next to sha256sum, measured in one run on a warm cache.
# Generates a tree of 4,096 files holding 256 MiB, then times
#   - zv's tree digest (walk, hashing on several threads, manifest, digest);
#   - sha256sum over the same files (coreutils, one process);
# checks that the digest equals one built from sha256sum's own output, and
# prints the ratio (target >= 4x). It also times Build over 4,096 entries
# against the time of hashing them (target < 5%).
# Usage: bench/skilltree.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/skilltree/zv_skilltree_bench"
bench_driver skilltree "$bench"
bench_needs hyperfine

bench_tmp
tree="$tmp/tree"
mkdir "$tree"
"$bench" gen "$tree" "$(bench_n 4096 64)" "$(bench_n 268435456 1048576)"
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "tree: $files files, $bytes bytes"
cat $(find "$tree" -type f) > /dev/null  # warm the page cache

# The same digest from sha256sum's output: proves both hashed the same bytes.
ours=$("$bench" digest "$tree")
theirs=$(
  cd "$tree"
  { printf 'zolvane.skill-tree/v1\n'
    find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r p; do
      perm=$(stat -c %a -- "$p")
      if [ $(( 0$perm & 0111 )) -ne 0 ]; then m=100755; else m=100644; fi
      printf '%s %s %s %s\n' "$m" "$(sha256sum < "$p" | cut -d' ' -f1)" "$(stat -c %s -- "$p")" "$p"
    done
  } | sha256sum | sed 's/^\([0-9a-f]*\).*/sha256:\1/')
echo "digest: $ours"
[ "$ours" = "$theirs" ] || { echo "skilltree: digest differs from sha256sum's: $theirs" >&2; exit 1; }

find "$tree" -type f -print0 > "$tmp/list"
hyperfine -N $(bench_runs 2 10) --export-json "$tmp/h.json" \
  "$bench digest $tree" "$bench digest $tree 0" "xargs -0 -a $tmp/list sha256sum" >/dev/null 2>&1
build_ms=$("$bench" build "$(bench_n 4096 64)" "$(bench_n 31 1)")

python3 - "$tmp/h.json" "$build_ms" "$bytes" <<'PY'
import json, sys
r = [(x["command"], x["median"]) for x in json.load(open(sys.argv[1]))["results"]]
names = ["zv digest (threads)", "zv digest (one thread)", "sha256sum"]
for (cmd, t), name in zip(r, names):
    print(f"{name:24s} median {t*1e3:8.1f} ms  {int(sys.argv[3])/t/2**20:7.0f} MiB/s")
sha = r[2][1]
print(f"ratio sha256sum / zv digest: {sha / r[0][1]:.1f}x (target >= 4x)")
print(f"ratio sha256sum / zv digest on one thread: {sha / r[1][1]:.1f}x")
build = float(sys.argv[2]) / 1e3
print(f"Build of 4096 entries: {build*1e3:.2f} ms = {100*build/r[0][1]:.1f}% of the threaded digest,"
      f" {100*build/r[1][1]:.1f}% of hashing on one thread (target < 5%)")
PY
