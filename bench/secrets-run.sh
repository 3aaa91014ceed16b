#!/usr/bin/env bash
# One `zv secrets run` with 16 granted values relaying 200 MB of output
# (`cat` of a file that holds every value many times) through the two
# stream redactors, beside `grep -c -F` looking for the same forms in the
# same file. The values are letters, digits and "_", so each has exactly one
# released form, the value itself, and grep gets those 16 patterns. Both
# sides are started by the same agent process (a copy of bash named claude),
# so each pays the same start-up; the values live in gnome-keyring on a
# private session bus. Wall time round by round, the order alternating
# (bench/sidebyside.py; medians). Goal: at most 1.2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/secrets-run.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup secrets-run "${1:-build}" "${2:-7}" dbus-daemon gnome-keyring-daemon gdbus openssl grep cat
bench_keyring

agent="$tmp/agent/claude"
mkdir -p "$tmp/agent"
cp /bin/bash "$agent"
chmod 755 "$agent"
fp=$(openssl dgst -sha256 "$agent" | awk '{print "sha256:" $NF}')
program=$(readlink -f "$(command -v cat)")

patterns="$tmp/patterns"
: > "$patterns"
envs=()
for i in $(seq -w 1 16); do
  value="sk_live_Bench${i}Q7wZ3kV9pL2xR8mT"
  printf '%s\n' "$value" >> "$patterns"
  printf '%s' "$value" | "$zv" secrets set "BENCH_REF_$i" --value=- > /dev/null
  "$zv" secrets grant "BENCH_REF_$i" --agent "$fp" --exec "$program" --env "BENCH_VAR_$i" --project default \
    --persist > /dev/null
  envs+=(--env "BENCH_VAR_$i=BENCH_REF_$i")
done

# 200 MB of log-like lines, a value in one line of every 64.
data="$tmp/output.log"
python3 - "$patterns" "$data" "$(bench_n 200 1)" <<'EOF'
import random, sys
values = open(sys.argv[1]).read().split()
rng = random.Random(7)
alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 =:/-"
lines = ["".join(rng.choice(alphabet) for _ in range(rng.randint(40, 160))) for _ in range(4096)]
target, size, n = int(sys.argv[3]) * 1024 * 1024, 0, 0
with open(sys.argv[2], "w") as out:
    while size < target:
        line = lines[n % len(lines)]
        if n % 64 == 0:
            line = line[:20] + values[(n // 64) % len(values)] + line[20:]
        out.write(line + "\n")
        size += len(line) + 1
        n += 1
EOF
cat "$data" > /dev/null

run_cmd="$zv secrets run ${envs[*]} --project default -- $program $data"
"$agent" -c "$run_cmd; exit \$?" > "$tmp/first.out" ||
  bench_die "the agent's run failed" "$tmp/first.out"
grep -q 'sk_live_Bench' "$tmp/first.out" && bench_die "a value passed the redactors" /dev/null
grep -q '\[redacted:secret:BENCH_VAR_01\]' "$tmp/first.out" ||
  bench_die "no value was struck out" /dev/null
rm -f "$tmp/first.out"

bench_sidebyside "$runs" 1 \
  "" "$agent -c '$run_cmd >/dev/null; exit \$?'" \
  "" "$agent -c 'grep -c -F -f $patterns $data >$tmp/count; exit \$?'"
bench_ratio 1.2 "secrets run over 200 MB, 16 values" "grep -c -F of the 16 forms"
