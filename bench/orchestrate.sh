#!/usr/bin/env bash
# Cost of fingerprinting one owned tree of 20,000 files, side by side in one
# run: the warm walk (every file in the fingerprint cache) against
#   find <owned> -type f -printf '%s %T@ %C@ %i\n' | sort
# (the same look at every file, no content read) at most 1.5x, and the cold
# walk (every file read and hashed) against
#   find <owned> -type f -print0 | sort -z | xargs -0 sha256sum
# at most 1.2x. Exits 1 when either goal is missed.
# Usage: bench/orchestrate.sh [build-dir] [rounds]   (build first:
# scripts/build.sh --target=zv_orchestrate_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-15}"
driver="$build/bench/orchestrate/zv_orchestrate_bench"
bench_driver orchestrate "$driver"
bench_tmp

n=$(bench_n 20000 200)
python3 - "$tmp/ws/owned" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 200), "e%02d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(("line %d of file %d\n" % (i % 13, i)) * (1 + i % 40))
PY
mkdir -m 0700 "$tmp/run"
# Files written less than 2 s before a walk are never cached.
sleep 3
"$driver" warm "$tmp/run" "$tmp/ws" owned >/dev/null
warm=$("$driver" warm "$tmp/run" "$tmp/ws" owned)
case "$warm" in *" 0 hashed") ;; *) bench_die "the warm walk read files: $warm" ;; esac
printf 'tree: %s files\n' "$n"

owned="$tmp/ws/owned"
python3 bench/sidebyside.py "$tmp/warm.json" "$rounds" 2 \
  "" "$driver warm $tmp/run $tmp/ws owned" \
  "" "sh -c \"find $owned -type f -printf '%s %T@ %C@ %i\\n' | sort\""
echo "warm cache against find -printf | sort:"
warm_rc=0
python3 bench/ratio.py "$tmp/warm.json" 1.5 "zv warm" "find|sort" || warm_rc=1

python3 bench/sidebyside.py "$tmp/cold.json" "$rounds" 1 \
  "" "$driver cold $tmp/ws owned" \
  "" "sh -c \"find $owned -type f -print0 | sort -z | xargs -0 sha256sum\""
echo "cold against find | sort | xargs sha256sum:"
cold_rc=0
python3 bench/ratio.py "$tmp/cold.json" 1.2 "zv cold" "sha256sum" || cold_rc=1
[ "$warm_rc" = 0 ] && [ "$cold_rc" = 0 ]
