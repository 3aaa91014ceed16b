#!/usr/bin/env bash
# Identifying the calling agent when its program is a 300 MB file: the first
# time (the fingerprint cache empty) beside `openssl dgst -sha256` of the same
# file, and once cached beside `git --version`. Every command is started by
# the same agent process (a copy of bash named claude, padded to 300 MB), so
# each side pays the same start-up. Targets: at most 1.15x and at most 2x.
# Usage: bench/secrets-identify.sh [path/to/zv_secrets_identify_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="$(realpath "${1:-build/bench/secrets/zv_secrets_identify_bench}")"
bench_driver secrets-identify "$bench"
bench_tmp
export HOME="$tmp" ZOLVANE_HOME="$tmp/zolvane"
agent="$tmp/agent/claude"
mkdir -p "$tmp/agent"
cp /bin/bash "$agent"
head -c $(($(bench_n 300 1) * 1024 * 1024)) /dev/urandom >> "$agent"  # an ELF runs with bytes after its segments
chmod 755 "$agent"
cat "$agent" > /dev/null
cache="$ZOLVANE_HOME/secrets/caller-fingerprints.json"
"$agent" -c "$bench; true" | grep -q "^claude sha256:" || { echo "secrets-identify: the agent was not identified" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/first.json" 7 1 \
  "rm -f '$cache'" "$agent -c '$bench >/dev/null; true'" \
  "" "$agent -c 'openssl dgst -sha256 $agent >/dev/null; true'"
"$agent" -c "$bench > /dev/null; true"
python3 bench/sidebyside.py "$tmp/cached.json" 30 3 \
  "" "$agent -c '$bench >/dev/null; true'" \
  "" "$agent -c 'git --version >/dev/null; true'"
python3 - "$tmp/first.json" "$tmp/cached.json" <<'PY'
import json, sys
first, cached = (json.load(open(p)) for p in sys.argv[1:])
def line(label, doc, ref, target):
    zv, other = doc["results"][0]["median"], doc["results"][1]["median"]
    print("%s: zv %.4fs  %s %.4fs  ratio %.2fx (target <= %.2fx)" % (label, zv, ref, other, zv / other, target))
line("identify a 300 MB agent, first time", first, "openssl dgst -sha256", 1.15)
line("identify a 300 MB agent, cached", cached, "git --version", 2.0)
PY
