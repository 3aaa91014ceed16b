#!/usr/bin/env bash
# Start-up cost of zv next to git, measured in one run, first on the machine
# as it is and then under the bench's own background load (a busy core for
# every core, where agents call zv many times per task).
# Per round: the median wall time of `zv version`, `zv --help`,
# `git --version` and /bin/true (the floor), and the ratio of each zv command
# to git (goals: version at most 1.0x, --help at most 1.5x). Then the peak
# resident set and the minor page faults of each (median of several runs),
# and zv's peak memory against git's (goal at most 1.5x).
# Exits 1 when a goal is missed, except in smoke mode.
# Usage: bench/startup.sh [path/to/zv]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
zv="${1:-build/zv}"
[ -x "$zv" ] || { echo "startup: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "startup: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'bench_load_stop; rm -rf "$tmp"' EXIT
export HOME="$tmp" ZOLVANE_HOME="$tmp/.zolvane"

missed=0
round() {  # round NAME: times the four commands and prints the ratios
  # hyperfine times one command's runs after the other's: right after the
  # busy loops start, the first command timed ran about 4 ms whichever it
  # was (git's too), the rest under 1 ms. A discarded run of the floor
  # first, so that settling falls on no command.
  hyperfine -N $(bench_runs 20 300) /bin/true >/dev/null 2>&1
  hyperfine -N $(bench_runs 20 300) --export-json "$tmp/h-$1.json" \
    "$zv version" "$zv --help" "git --version" "/bin/true" >/dev/null 2>&1
  python3 - "$tmp/h-$1.json" "$1" <<'PY' || missed=1
import json, os, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
cmds = list(r)
git = next(c for c in cmds if c.startswith("git"))
print(f"-- {sys.argv[2]}")
for c in cmds:
    print(f"{c:40s} median {r[c]*1e3:7.3f} ms")
ok = True
for c, goal in zip(cmds[:2], (1.0, 1.5)):
    ratio = r[c] / r[git]
    ok = ok and ratio <= goal
    print(f"ratio {c} / git --version: {ratio:.2f}x (goal at most {goal}x)")
sys.exit(0 if ok or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
}

round "no added load"
bench_load_start
round "under load ($(nproc) busy loops)"
bench_load_stop

# Peak resident set (KiB) and minor page faults, median of several runs.
memory() {
  local i
  for i in $(seq "$(bench_n 9 1)"); do
    /usr/bin/time -f '%M %R' "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}
read -r git_kb git_faults <<<"$(memory git --version)"
echo "peak RSS git --version: ${git_kb} KiB, ${git_faults} page faults"
for args in "version" "--help"; do
  read -r kb faults <<<"$(memory "$zv" $args)"
  ratio=$(python3 -c "print(f'{$kb / $git_kb:.2f}')")
  echo "peak RSS zv $args: ${kb} KiB, ${faults} page faults; ${ratio}x git's (goal at most 1.5x)"
  python3 -c "import sys; sys.exit(0 if $kb <= 1.5 * $git_kb else 1)" || missed=1
done

[ "$missed" = 0 ] || [ "$bench_smoke" = 1 ] || exit 1
