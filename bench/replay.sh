#!/usr/bin/env bash
# One pull of a 2,000-entry change log over 1,000 items into an empty sync
# state (page verification with one strict Ed25519 check per record, replay,
# the state digest and log head at every position, item heads stored),
# against python3-cryptography verifying the same 2,000 record signatures,
# side by side in one run. Prints both times and their ratio; the goal is a
# ratio of at most 2.
# Usage: bench/replay.sh [build-dir] [entries] [items]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build}/bench/replay/zv_replay_bench"
entries="${2:-$(bench_n 2000 40)}"
items="${3:-$(bench_n 1000 20)}"
bench_driver replay "$bench"
bench_pymodule cryptography
bench_tmp
"$bench" "$entries" "$items" "$tmp/sigs.txt" > /dev/null
python3 bench/ed25519_sidebyside.py "$tmp/sigs.txt" replay_s 2 "zv pull and replay" \
  "$bench" "$entries" "$items"
