#!/usr/bin/env bash
# Indexing a synthetic corpus of about 250 MB of Claude Code transcripts,
# measured side by side in one run on a warm cache:
#   - zv: `zv analytics rebuild --yes` (every transcript parsed again and a
#     new generation published) in a home where analytics is enabled;
#   - ccusage (pinned in tools/bench, installed by scripts/setup-bench-refs.sh):
#     `ccusage daily --json --offline` over the same transcripts
#     (CLAUDE_CONFIG_DIR points at them);
# then the monthly usage summary read from that index, `zv usage summary
# --period month --json`, against `ccusage monthly --json --offline`.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both pairs and their ratios against the targets: zv at
# most 0.5x of ccusage's time for the index (at idle and again with every
# core kept busy by the bench's own load), 0.1x for the summary. Exits 1
# when a target is missed or a run fails, 2 when a tool is missing. Every
# home the programs look at points into a temporary folder.
# Usage: bench/analytics.sh [build-dir] [runs] [megabytes]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup analytics "${1:-build}" "${2:-5}"
megabytes="${3:-$(bench_n 250 1)}"
ccusage="$repo/tools/bench/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
peer=1
if [ "$bench_smoke" = 1 ]; then
  # A smoke run takes the reference as the test command left it.
  [ -x "$ccusage" ] || { echo "analytics: smoke: ccusage is not installed, its side is left out" >&2; peer=0; }
else
  ZV_REQUIRE_RUNTIMES=1 scripts/setup-bench-refs.sh || { echo "analytics: installing ccusage failed" >&2; exit 2; }
fi
ccusage_version=$([ "$peer" = 0 ] || node -p "require('$repo/tools/bench/node_modules/@ccusage/ccusage-linux-x64/package.json').version")

# The corpus: 40 projects, transcripts of a few hundred responses each with
# usage, tool calls and skill uses, until the requested size is reached.
python3 - "$HOME/.claude/projects" "$megabytes" <<'PY'
import json, os, random, sys, datetime
root, megabytes = sys.argv[1], int(sys.argv[2])
rng = random.Random(78)
target = megabytes * 1024 * 1024
written = 0
# Every transcript falls in the current month, the month summary's period,
# spread over the days gone by (each runs a few hours at most).
now = datetime.datetime.now(datetime.timezone.utc)
start = now.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
window = max(60.0, (now - start).total_seconds() - 6 * 3600)
step = window / max(1, megabytes * 4)
n = 0
while written < target:
    project = os.path.join(root, "-work-project-%02d" % (n % 40))
    os.makedirs(project, exist_ok=True)
    t = start + datetime.timedelta(seconds=(n * step) % window)
    lines = []
    for i in range(rng.randint(150, 450)):
        t += datetime.timedelta(seconds=rng.randint(1, 40))
        ts = t.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        if i % 3 == 0:
            lines.append({"type": "user", "timestamp": ts, "cwd": "/work/project-%02d" % (n % 40),
                          "sessionId": "s%06d" % n,
                          "message": {"role": "user", "content": "please " + "x" * rng.randint(50, 900)}})
            continue
        content = [{"type": "text", "text": "y" * rng.randint(100, 1500)}]
        if i % 7 == 1:
            content.append({"type": "tool_use", "id": "t%d-%d" % (n, i), "name": "Skill",
                            "input": {"skill": "kit:skill-%d" % (i % 9)}})
        lines.append({"type": "assistant", "timestamp": ts, "requestId": "r%d-%d" % (n, i),
                      "sessionId": "s%06d" % n,
                      "message": {"id": "m%d-%d" % (n, i), "model": "claude-sonnet-4-20250514",
                                  "role": "assistant", "content": content,
                                  "usage": {"input_tokens": rng.randint(1, 5000),
                                            "output_tokens": rng.randint(1, 2000),
                                            "cache_creation_input_tokens": rng.randint(0, 3000),
                                            "cache_read_input_tokens": rng.randint(0, 30000)}}})
    data = "".join(json.dumps(l, separators=(",", ":")) + "\n" for l in lines)
    with open(os.path.join(project, "%08x-0000-4000-8000-%012x.jsonl" % (n, n)), "w") as f:
        f.write(data)
    written += len(data)
    n += 1
print("corpus: %d transcripts, %d bytes" % (n, written))
PY
cat "$HOME"/.claude/projects/*/*.jsonl > /dev/null

"$zv" analytics enable --yes > "$tmp/enable.out" 2> "$tmp/enable.err" ||
  { echo "analytics: zv analytics enable failed:" >&2; cat "$tmp/enable.err" >&2; exit 1; }
zv_cmd="$zv analytics rebuild --yes"
cc_cmd="$ccusage daily --json --offline"
# One checked run of each before anything is timed.
$zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err" || { echo "analytics: zv rebuild failed:" >&2; cat "$tmp/zv.err" >&2; exit 1; }
grep -q "Analytics rebuild applied: index (ready)" "$tmp/zv.out" ||
  { echo "analytics: zv rebuild did not end ready:" >&2; cat "$tmp/zv.out" >&2; exit 1; }
if [ "$peer" = 0 ]; then
  "$zv" usage summary --period month --json > /dev/null || bench_die "zv usage summary failed"
  exit 0
fi
$cc_cmd > "$tmp/cc.out" 2> "$tmp/cc.err" || { echo "analytics: ccusage failed:" >&2; cat "$tmp/cc.err" >&2; exit 1; }

# The index in two rounds: the machine as it is, then with every core kept
# busy by a load of the bench's own (bench_load_start), where agents run it.
# The goal holds in both.
status=0
for round in idle loaded; do
  [ "$round" = loaded ] && bench_load_start
  echo "round: $round, machine load: $(uptime | sed 's/.*load average/load average/')"
  bench_sidebyside "$runs" 1 "" "$zv_cmd" "" "$cc_cmd"
  bench_ratio 0.5 "$round: zv analytics rebuild --yes" "$round: ccusage $ccusage_version daily --json --offline" || status=1
  bench_load_stop
done

# The month summary from the index just built, against ccusage's monthly
# report over the same transcripts.
zv_month="$zv usage summary --period month --json"
cc_month="$ccusage monthly --json --offline"
$zv_month > "$tmp/zvm.out" 2> "$tmp/zvm.err" || bench_die "zv usage summary failed:" "$tmp/zvm.err"
python3 - "$tmp/zvm.out" <<'PY' || exit 1
import json, sys
data = json.load(open(sys.argv[1]))["data"]
if data.get("source") != "index" or not data.get("sessions"):
    sys.exit("analytics: zv usage summary did not read the index: %s" % open(sys.argv[1]).read()[:300])
PY
$cc_month > "$tmp/ccm.out" 2> "$tmp/ccm.err" || bench_die "ccusage monthly failed:" "$tmp/ccm.err"
# Both count the same tokens over the same transcripts.
python3 - "$tmp/zvm.out" "$tmp/ccm.out" <<'PY' || status=1
import json, sys
zv = json.load(open(sys.argv[1]))["data"]["tokens"]["total"]
cc = sum(m["totalTokens"] for m in json.load(open(sys.argv[2]))["monthly"][-1:])
print("month tokens: zv %d, ccusage %d%s" % (zv, cc, "" if zv == cc else " (differ)"))
sys.exit(0 if zv == cc else 1)
PY
python3 "$repo/bench/sidebyside.py" "$tmp/m.json" "$runs" 1 "" "$zv_month" "" "$cc_month" ||
  bench_die "a timed run failed"
python3 "$repo/bench/ratio.py" "$tmp/m.json" 0.1 "zv usage summary --period month --json" \
  "ccusage $ccusage_version monthly --json --offline" || status=1
exit $status
