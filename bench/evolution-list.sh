#!/usr/bin/env bash
# `zv skills evolution list --json` over 1,000 recorded skill evolution
# candidates next to sha256sum of the same record files, side by side in
# one run on a warm cache:
#   - zv: the listing, which reads candidate.json, overlay.json and
#     evidence.json of every record and verifies each against its candidate
#     ID, record digest, overlay digest and evidence digest;
#   - sha256sum over the same 3,000 files.
# The records are seeded by bench/evolution_seed.py. Wall time round by
# round, the order alternating (bench/sidebyside.py; medians). Prints both
# and the ratio against the goal of at most 1.5x. Exits 1 when the goal is
# missed or a run fails, 2 when a tool is missing.
# Usage: bench/evolution-list.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup evolution-list "${1:-build}" "${2:-20}" sha256sum
n=$(bench_n 1000 10)

python3 "$repo/bench/evolution_seed.py" "$ZOLVANE_HOME" "$n" | tr '\n' '\0' > "$tmp/files"
"$zv" skills evolution list --json > "$tmp/list.json" 2> "$tmp/list.err" || bench_die "the listing failed" "$tmp/list.err"
python3 - "$tmp/list.json" "$n" <<'PY' || bench_die "the listing did not verify every seeded record" "$tmp/list.json"
import json, sys
data = json.load(open(sys.argv[1]))["data"]
sys.exit(0 if len(data["candidates"]) == int(sys.argv[2]) and not data["unverified"] else 1)
PY
xargs -0 -a "$tmp/files" cat > /dev/null

bench_sidebyside "$runs" 3 "" "$zv skills evolution list --json" "" "xargs -0 -a $tmp/files sha256sum"
bench_ratio 1.5 "skills evolution list --json ($n candidates)" "sha256sum (the same files)"
