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
bench="${1:-build}/bench/zvv1/zv_membership_engine_bench"
events="${2:-$(bench_n 1000 50)}"
bench_driver membership_verify "$bench"
bench_pymodule cryptography
bench_tmp
"$bench" "$events" "$tmp/sigs.txt" > /dev/null
python3 bench/ed25519_sidebyside.py "$tmp/sigs.txt" engine_fetch_verify_store_s 1.2 \
  "fetch, verify and store" "$bench" "$events"
