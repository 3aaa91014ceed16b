#!/usr/bin/env bash
# The sync engine's path over a 1,000-event membership log (fetched page by
# page through the engine's transport, verified from the trust anchor and
# stored in a fresh sync.db, as a pull does it) against python3-cryptography
# verifying the same 1,000 signatures, side by side in one run. Prints both
# times and their ratio; the goal is a ratio of at most 1.2.
# Usage: bench/membership_verify.sh [build-dir] [events]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/zvv1/zv_membership_engine_bench"
events="${2:-$(bench_n 1000 50)}"
[ -x "$bench" ] || { echo "membership_verify: build first (cmake --build build --target zv_membership_engine_bench)" >&2; exit 2; }
python3 -c 'import cryptography' 2>/dev/null || { echo "membership_verify: python3-cryptography is needed" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" "$events" "$tmp/sigs.txt" > /dev/null
python3 bench/ed25519_sidebyside.py "$tmp/sigs.txt" engine_fetch_verify_store_s 1.2 \
  "fetch, verify and store" "$bench" "$events"
