#!/usr/bin/env bash
# Throughput of an agent run's event stream next to cat, side by side in one
# run on a warm cache. A stand-in agent program `cat`s 200 MB of JSON lines
# (like an agent's streaming output) to its standard output:
#   - zv: the OMP runner (bench/agentrunner's driver) starts the stand-in in
#     its own process group, decodes every line (JSON object check, provider
#     error envelope) and hands each one through its queues as an event to
#     a reader that counts them;
#   - cat: the same stand-in with its output piped into `cat > /dev/null`.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both rates and the ratio against the goal: the runner at
# least 0.5x the rate of cat.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/runner.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_args runner "${1:-build}" "${2:-10}"
driver="$build/bench/agentrunner/zv_agentrunner_bench"
bench_driver runner "$driver"
bench_needs python3

bench_tmp
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$tmp/run"
export TMPDIR="$tmp"

# 200 MB of lines shaped like an agent's JSON events, 1 to 4 KB each.
python3 - "$tmp/lines.jsonl" "$(bench_n 200 1)" <<'PY'
import json, random, sys
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "tool_use", "file", "edit", "read", "\u00e9t\u00e9"]
target = int(sys.argv[2]) * 1000 * 1000
n = 0
with open(sys.argv[1], "w", encoding="utf-8") as f:
    i = 0
    while n < target:
        text = " ".join(random.choice(words) for _ in range(random.randint(150, 600)))
        line = json.dumps({"type": "message_update", "seq": i, "delta": {"text": text},
                           "usage": {"input": i % 977, "output": i % 131}}) + "\n"
        f.write(line)
        n += len(line.encode("utf-8"))
        i += 1
PY
lines=$(wc -l < "$tmp/lines.jsonl")
bytes=$(wc -c < "$tmp/lines.jsonl")
printf '#!/bin/sh\nexec cat %s\n' "$tmp/lines.jsonl" > "$tmp/omp"
chmod +x "$tmp/omp"
printf '#!/bin/sh\n%s | cat > /dev/null\n' "$tmp/omp" > "$tmp/cat-pipe"
chmod +x "$tmp/cat-pipe"

got=$("$driver" "$tmp/omp")
[ "$got" = "$((lines + 1)) events, $bytes bytes" ] ||
  { echo "runner: the driver delivered \"$got\", not $((lines + 1)) events of $bytes bytes" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/h.json" "$runs" 1 "" "$driver $tmp/omp" "" "$tmp/cat-pipe" ||
  { echo "runner: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$bytes" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
size = int(sys.argv[2])
res = doc["results"]
zv = next(r for r in res if "zv_agentrunner_bench" in r["command"])
cat = next(r for r in res if "cat-pipe" in r["command"])
zv_rate = size / zv["median"] / 1e6
cat_rate = size / cat["median"] / 1e6
ratio = zv_rate / cat_rate
print("OMP runner, %d MB of JSON lines: median %.0f ms, %.0f MB/s (%d runs)" % (size // 10**6, zv["median"] * 1e3, zv_rate, len(zv["times"])))
print("cat > /dev/null, the same lines: median %.0f ms, %.0f MB/s (%d runs)" % (cat["median"] * 1e3, cat_rate, len(cat["times"])))
print("rate ratio %.3fx (goal >= 0.5x)" % ratio)
sys.exit(0 if ratio >= 0.5 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
