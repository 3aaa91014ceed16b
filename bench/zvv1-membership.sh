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
[ -x "$bench" ] || { echo "zvv1-membership: build first (cmake --build build --target zv_zvv1_bench)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The two sides take turns, three times each, and the best time of each
# stands, so a passing load on a shared machine blurs them alike.
"$bench" "$events" "$tmp/sigs.txt" > "$tmp/cpp.txt"
for _ in 1 2; do "$bench" "$events" >> "$tmp/cpp.txt"; done
python3 - "$tmp/sigs.txt" "$tmp/cpp.txt" "$bench" "$events" <<'PY'
import subprocess, sys, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
rows = [line.split() for line in open(sys.argv[1])]
data = [(bytes.fromhex(p), bytes.fromhex(s), bytes.fromhex(m)) for p, s, m in rows]
def cpp_best(text, key):
    return min(float(line.split()[1]) for line in text.splitlines() if line.startswith(key + " "))

cpp_text = open(sys.argv[2]).read()
best = 1e9
for _ in range(3):
    cpp_text += subprocess.run([sys.argv[3], sys.argv[4]], capture_output=True, text=True, check=True).stdout
    keys = {}
    t0 = time.perf_counter()
    for pub, sig, msg in data:
        k = keys.get(pub)
        if k is None:
            k = keys[pub] = Ed25519PublicKey.from_public_bytes(pub)
        k.verify(sig, msg)
    best = min(best, time.perf_counter() - t0)
chain = cpp_best(cpp_text, "verify_chain_s")
print("events %d" % len(data))
print("zvv1_parse_s %.4f (strict parse of the event texts, not in the ratio)" % cpp_best(cpp_text, "parse_s"))
print("zvv1_verify_chain_s %.4f" % chain)
print("python_verify_s %.4f" % best)
print("ratio %.2f (VerifyMembershipChain / python3-cryptography verify; goal <= 0.5)" % (chain / best))
PY
