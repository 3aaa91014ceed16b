#!/usr/bin/env bash
# Verifying a signed 4,096-file release manifest (about 550 KB) as the
# registry client does (canonical form, every member, the tree digest and
# the Ed25519 signature) against Python reading the same bytes with
# json.loads and writing them back with a canonical json.dumps, side by
# side in one run (bench/sidebyside.py). Prints both times and their
# ratio; the goal is at most 0.5x. Exits 1 when the goal is missed or a run
# fails, 2 when the build is missing.
# Usage: bench/vendra-verify.sh [build-dir] [rounds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup vendra-verify "${1:-build}" "${2:-20}"
bench="$(dirname "$zv")/bench/vendra/zv_vendra_verify_bench"
bench_driver vendra-verify "$bench"

bytes=$("$bench" gen "$tmp" "$(bench_n 4096 64)")
echo "manifest: $bytes bytes"
digest=$("$bench" verify "$tmp") || bench_die "the manifest does not verify"
echo "manifest digest: $digest"

cat > "$tmp/roundtrip.py" <<'PY'
import json, sys
doc = json.loads(open(sys.argv[1], "rb").read())
json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
PY

echo "machine load: $(uptime | sed 's/.*load average/load average/')"
bench_sidebyside "$runs" 2 "" "$bench verify $tmp" "" "python3 $tmp/roundtrip.py $tmp/manifest.json"
bench_ratio 0.5 "verify" "python3 json.loads + json.dumps"
