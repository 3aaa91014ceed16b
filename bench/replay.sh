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
build="${1:-build}"
bench="$build/bench/replay/zv_replay_bench"
entries="${2:-$(bench_n 2000 40)}"
items="${3:-$(bench_n 1000 20)}"
[ -x "$bench" ] || { echo "replay: build first (cmake --build build --target zv_replay_bench)" >&2; exit 2; }
python3 -c 'import cryptography' 2>/dev/null || { echo "replay: python3 cryptography is not installed" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" "$entries" "$items" "$tmp/sigs.txt" > "$tmp/zv.txt"
python3 - "$tmp/sigs.txt" "$tmp/zv.txt" "$bench" "$entries" "$items" <<'PY'
import subprocess, sys, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
rows = [line.split() for line in open(sys.argv[1])]
data = [(bytes.fromhex(p), bytes.fromhex(s), bytes.fromhex(m)) for p, s, m in rows]
zv_text = open(sys.argv[2]).read()
# The two sides take turns, three times each, and the best time of each
# stands, so a passing load on a shared machine blurs them alike.
best = 1e9
for _ in range(3):
    zv_text += subprocess.run(sys.argv[3:6], capture_output=True, text=True, check=True).stdout
    keys = {}
    t0 = time.perf_counter()
    for pub, sig, msg in data:
        k = keys.get(pub)
        if k is None:
            k = keys[pub] = Ed25519PublicKey.from_public_bytes(pub)
        k.verify(sig, msg)
    best = min(best, time.perf_counter() - t0)
replay = min(float(l.split()[1]) for l in zv_text.splitlines() if l.startswith("replay_s "))
print("entries %d items %s" % (len(data), sys.argv[5]))
print("zv_replay_s %.4f" % replay)
print("python_verify_s %.4f" % best)
print("ratio %.2f (zv pull and replay / python3-cryptography verify; goal <= 2)" % (replay / best))
PY
