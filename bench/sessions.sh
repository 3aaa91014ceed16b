#!/usr/bin/env bash
# Session statistics over a large Claude Code history, beside ccusage:
#   zv sessions stats --refresh            (every transcript read again)
#   ccusage claude session --json --offline
# on the same generated corpus of about 250 MB (SESSIONS_BENCH_MB), in one
# run on the same machine, round by round with the order alternating
# (bench/sidebyside.py). ccusage is pinned in tools/bench
# (scripts/setup-bench-refs.sh). Target: zv at least 10 times faster, at
# idle and again with every core kept busy by the bench's own load.
# Both totals are printed too: they must agree.
# Usage: bench/sessions.sh [build dir] [rounds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_args sessions "${1:-build}" "${2:-3}"
rounds=$runs
zv="$build/zv"
[ -x "$zv" ] || { echo "sessions: build zv first (scripts/build.sh)" >&2; exit 2; }
ccusage="$repo/tools/bench/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
peer=1
if [ "$bench_smoke" = 1 ]; then
  # A smoke run takes the reference as the test command left it.
  [ -x "$ccusage" ] || { echo "sessions: smoke: ccusage is not installed, its side is left out" >&2; peer=0; }
else
  ZV_REQUIRE_RUNTIMES=1 scripts/setup-bench-refs.sh || { echo "sessions: installing ccusage failed" >&2; exit 2; }
fi

bench_tmp
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$tmp/run"

# The corpus: 40 projects, sessions of a few hundred lines (prompts, tool
# calls and results, assistant responses with usage, some spread over two
# content lines, some copied into a resumed session), dated within the last
# 20 days, compact JSON as Claude Code writes it.
python3 - "$HOME" "${SESSIONS_BENCH_MB:-$(bench_n 250 1)}" <<'PY'
import json, os, random, sys, datetime
home, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ("the build passes now and the failing test was a race in the cache layer so "
         "I moved the lock read the file again ran the suite fixed the import").split()
def text(n):
    return " ".join(rnd.choice(words) for _ in range(n))
dump = lambda o: json.dumps(o, separators=(",", ":"))
now = datetime.datetime.now(datetime.timezone.utc)
projects = []
for p in range(40):
    d = os.path.join(home, "work", "proj%02d" % p)
    os.makedirs(d, exist_ok=True)
    projects.append(d)
os.makedirs(os.path.join(home, ".zolvane"), exist_ok=True)
with open(os.path.join(home, ".zolvane", "projects.json"), "w") as f:
    f.write(dump({"version": 1, "projects": [{"name": os.path.basename(d), "dir": d} for d in projects]}))
target = mb << 20
written, s = 0, 0
while written < target:
    proj = rnd.choice(projects)
    slug = proj.replace("/", "-").replace(".", "-")
    folder = os.path.join(home, ".claude", "projects", slug)
    os.makedirs(folder, exist_ok=True)
    t = now - datetime.timedelta(days=rnd.uniform(0.5, 20))
    sid = "s%06d" % s
    s += 1
    lines = []
    for turn in range(rnd.randint(40, 160)):
        t += datetime.timedelta(seconds=rnd.randint(2, 90))
        ts = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % rnd.randint(0, 999)
        lines.append(dump({"type": "user", "sessionId": sid, "cwd": proj, "timestamp": ts,
                           "uuid": "u%d-%d" % (s, turn),
                           "message": {"role": "user", "content": [{"type": "text", "text": text(rnd.randint(5, 60))}]}}))
        mid, rid = "msg_%d_%d" % (s, turn), "req_%d_%d" % (s, turn)
        usage = {"input_tokens": rnd.randint(1, 4000), "output_tokens": rnd.randint(1, 2000),
                 "cache_creation_input_tokens": rnd.randint(0, 3000), "cache_read_input_tokens": rnd.randint(0, 90000)}
        parts = [[{"type": "text", "text": text(rnd.randint(20, 200))}]]
        if rnd.random() < 0.3:
            parts.append([{"type": "tool_use", "id": "tu_%d_%d" % (s, turn), "name": rnd.choice(["Read", "Bash", "Edit"]),
                           "input": {"command": text(8)}}])
        for content in parts:
            lines.append(dump({"type": "assistant", "sessionId": sid, "cwd": proj, "timestamp": ts, "requestId": rid,
                               "isSidechain": False,
                               "message": {"id": mid, "model": rnd.choice(["claude-sonnet-4-5", "claude-opus-4-1"]),
                                           "role": "assistant", "content": content, "usage": usage}}))
    body = "\n".join(lines) + "\n"
    with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
        f.write(body)
    written += len(body)
    if rnd.random() < 0.05:  # a resumed copy of the session
        with open(os.path.join(folder, sid + "-resumed.jsonl"), "w") as f:
            f.write(body)
        written += len(body)
print("corpus: %d sessions, %.0f MB" % (s, written / 1e6))
PY
cat "$HOME"/.claude/projects/*/*.jsonl > /dev/null

zv_cmd="$zv sessions stats --refresh --window 87600h --json"
cc_cmd="$ccusage claude session --json --offline"
zv_total=$($zv_cmd | python3 -c "import json,sys; d=json.load(sys.stdin); print(next((r['value'] for r in d['data']['rows'] if r['key']=='claude-code'), 0))")
if [ "$peer" = 0 ]; then
  echo "tokens: zv $zv_total"
  exit 0
fi
cc_total=$($cc_cmd | python3 -c "import json,sys; print(json.load(sys.stdin)['totals']['totalTokens'])")
echo "tokens: zv $zv_total, ccusage $cc_total"

# Two rounds: the machine as it is, then with every core kept busy by a
# load of the bench's own (bench_load_start), where agents run it. The goal
# holds in both.
round() {  # round LABEL: times both into $tmp/h-LABEL.json
  echo "round: $1, machine load: $(uptime | sed 's/.*load average/load average/')"
  python3 bench/sidebyside.py "$tmp/h-$1.json" "$rounds" 1 "" "$zv_cmd" "" "$cc_cmd" ||
    { echo "sessions: a timed run failed" >&2; exit 1; }
}
round idle
bench_load_start
round loaded
bench_load_stop
# Peak resident memory of one run of each (kilobytes, GNU time).
peak() { /usr/bin/time -f "%M" -o "$tmp/rss" "$@" > /dev/null 2>&1 && cat "$tmp/rss"; }
zv_rss=$(peak $zv_cmd)
cc_rss=$(peak $cc_cmd)
python3 - "$tmp" "$zv_total" "$cc_total" "$zv_rss" "$cc_rss" <<'PY'
import json, sys, os
ok = True
for label in ("idle", "loaded"):
    doc = json.load(open(os.path.join(sys.argv[1], "h-%s.json" % label)))
    zv, cc = doc["results"][0], doc["results"][1]
    ratio = cc["median"] / zv["median"]
    print("%s: zv sessions stats --refresh: median %.0f ms (%d rounds)" % (label, zv["median"] * 1e3, len(zv["times"])))
    print("%s: ccusage claude session --json --offline: median %.0f ms" % (label, cc["median"] * 1e3))
    print("%s: speed ratio (ccusage time / zv time): %.2fx (target >= 10x)" % (label, ratio))
    ok = ok and ratio >= 10
zv_rss, cc_rss = int(sys.argv[4]), int(sys.argv[5])
rss = zv_rss / cc_rss
print("peak RSS: zv %.1f MB, ccusage %.1f MB, ratio %.3fx (target <= 0.5x)" % (zv_rss / 1024, cc_rss / 1024, rss))
# The totals must agree in a smoke run too; only the goals are waived.
smoke = os.environ.get("ZV_BENCH_SMOKE") == "1"
ok = (smoke or (ok and rss <= 0.5)) and sys.argv[2] == sys.argv[3]
if sys.argv[2] != sys.argv[3]:
    print("token totals differ")
sys.exit(0 if ok else 1)
PY
