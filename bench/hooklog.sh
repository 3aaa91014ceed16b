#!/usr/bin/env bash
# Cost of reading the hook log: a 1 GiB log against a 1 MiB one, measured in
# one run. The reader only reads the log's tail, so the big log must cost at
# most twice the small one. Exits 1 when it does not.
# Usage: bench/hooklog.sh [build-dir]   (build first: scripts/build.sh
# --target=zv_hooklog_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
driver="$build/bench/zv_hooklog_bench"
bench_driver hooklog "$driver"

bench_tmp

# 1 MiB of realistic lines, then 1 GiB made of 1024 copies of it (smoke
# mode: 64 KiB and 16 copies).
python3 - "$tmp/small.jsonl" "$(bench_n 20 16)" <<'PY'
import json, sys
hooks = ["guard-bash", "format-on-save", "notify", "session-log"]
statuses = ["ok", "ok", "ok", "warn", "block", "error"]
out, size, i = [], 0, 0
while size < 1 << int(sys.argv[2]):
    line = json.dumps({"ts": "2026-01-%02dT%02d:%02d:%02d.%03dZ" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000),
                       "hook": hooks[i % 4], "event": "PreToolUse", "tool": "Bash",
                       "target": "src/file%d.ts" % i, "dur": (i * 37) % 900,
                       "status": statuses[i % 6], "exit": i % 3}) + "\n"
    out.append(line)
    size += len(line)
    i += 1
open(sys.argv[1], "w").write("".join(out))
PY
for _ in $(seq "$(bench_n 1024 16)"); do cat "$tmp/small.jsonl"; done > "$tmp/big.jsonl"
printf 'logs: %s bytes and %s bytes\n' "$(stat -c %s "$tmp/small.jsonl")" "$(stat -c %s "$tmp/big.jsonl")"

"$driver" "$tmp/small.jsonl" "$tmp/big.jsonl" "$(bench_n 200 1)"
