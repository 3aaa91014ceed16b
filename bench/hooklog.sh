#!/usr/bin/env bash
# Cost of reading the hook log: a 1 GiB log against a 1 MiB one, measured in
# one run. The reader only reads the log's tail, so the big log must cost at
# most twice the small one. Exits 1 when it does not.
# Usage: bench/hooklog.sh [build-dir]   (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
for lib in libzv_runtime.a libzv_base.a; do
  [ -f "$build/$lib" ] || { echo "hooklog: build zv first (scripts/build.sh)" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

c++ -std=c++20 -O2 -Isrc bench/hooklog_driver.cpp "$build/libzv_runtime.a" "$build/libzv_base.a" \
  $(pkg-config --libs fmt libutf8proc) -lcrypto -pthread -o "$tmp/hooklog_driver"

# 1 MiB of realistic lines, then 1 GiB made of 1024 copies of it.
python3 - "$tmp/small.jsonl" <<'PY'
import json, sys
hooks = ["guard-bash", "format-on-save", "notify", "session-log"]
statuses = ["ok", "ok", "ok", "warn", "block", "error"]
out, size, i = [], 0, 0
while size < 1 << 20:
    line = json.dumps({"ts": "2026-01-%02dT%02d:%02d:%02d.%03dZ" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000),
                       "hook": hooks[i % 4], "event": "PreToolUse", "tool": "Bash",
                       "target": "src/file%d.ts" % i, "dur": (i * 37) % 900,
                       "status": statuses[i % 6], "exit": i % 3}) + "\n"
    out.append(line)
    size += len(line)
    i += 1
open(sys.argv[1], "w").write("".join(out))
PY
for _ in $(seq 1024); do cat "$tmp/small.jsonl"; done > "$tmp/big.jsonl"
printf 'logs: %s bytes and %s bytes\n' "$(stat -c %s "$tmp/small.jsonl")" "$(stat -c %s "$tmp/big.jsonl")"

"$tmp/hooklog_driver" "$tmp/small.jsonl" "$tmp/big.jsonl" 200
