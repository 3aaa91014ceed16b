#!/usr/bin/env bash
# Verifying a 10,000-event membership log (parse, chain links, replay rules
# and one strict Ed25519 check per event) against python3-cryptography
# verifying the same 10,000 signatures, side by side in one run. Prints both
# times and their ratio; the goal is a ratio of at most 0.5.
# Usage: bench/zvv1-membership.sh [path/to/zv_zvv1_bench] [events]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build/bench/zvv1/zv_zvv1_bench}"
events="${2:-$(bench_n 10000 100)}"
bench_driver zvv1-membership "$bench"
bench_tmp
"$bench" "$events" "$tmp/sigs.txt" > /dev/null
python3 bench/ed25519_sidebyside.py "$tmp/sigs.txt" verify_chain_s 0.5 VerifyMembershipChain \
  "$bench" "$events" -- parse_s "strict parse of the event texts"
