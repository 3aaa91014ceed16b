#!/usr/bin/env bash
# Resolving a personal kit that extends a kit of 200 skills (20 MiB) with
# 10 overlays, next to `find <kit> -type f -exec sha256sum {} +` over the
# same kit, side by side in one run on a warm cache:
#   - zv: one whole resolution (kit loaded, every skill read and hashed,
#     the overlays compiled and applied, the plan's digests) through
#     bench/personalkit's driver;
#   - find with sha256sum over the kit's files.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/personalkit.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_args personalkit "${1:-build}" "${2:-20}"
driver="$build/bench/personalkit/zv_personalkit_bench"
bench_driver personalkit "$driver"
bench_needs python3 sha256sum

skills=$(bench_n 200 4)
bytes=$(bench_n 20971520 65536)
overlays=$(bench_n 10 2)

bench_tmp
"$driver" seed "$tmp/w" "$skills" "$bytes" "$overlays"
kit="$tmp/w/kits/big"
"$driver" resolve "$tmp/w" "$overlays" | grep -q "^$skills packages sha256:" ||
  { echo "personalkit: the resolution did not give $skills packages" >&2; exit 1; }
find "$kit" -type f -exec cat {} + > /dev/null  # warm the page cache

zv_cmd="$driver resolve $tmp/w $overlays"
sha_cmd="find $kit -type f -exec sha256sum {} +"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 3 "" "$zv_cmd" "" "$sha_cmd" ||
  { echo "personalkit: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$skills" "$overlays" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if " resolve " in r["command"])
sh = next(r for r in res if "sha256sum" in r["command"])
ratio = zv["median"] / sh["median"]
print("personal kit resolution (%s skills, %s overlays): median %.1f ms (%d runs)" % (sys.argv[2], sys.argv[3], zv["median"] * 1e3, len(zv["times"])))
print("find -exec sha256sum (the same kit):          median %.1f ms (%d runs)" % (sh["median"] * 1e3, len(sh["times"])))
print("time ratio %.3fx (goal <= 2x)" % ratio)
sys.exit(0 if ratio <= 2 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
