#!/usr/bin/env bash
# The agent and command browsers over 40 kits of 25 files of 8 KiB each
# (13 agents, 12 commands), side by side with `find ... -exec cat {} +`
# reading the same files. Usage: bench/browsers.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-9}
bin=$build/bench/browsers/zv_browsers_bench
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kits=$work/kits
mkdir -p "$kits/core" "$work/home"
printf 'name: core\nversion: 1.0.0\ndescription: c\n' >"$kits/core/kit.yaml"
block=$(head -c 8192 /dev/zero | tr '\0' 'x')
for k in $(seq 1 40); do
  d=$kits/kit$k
  mkdir -p "$d/agents" "$d/commands"
  {
    printf 'name: kit%s\nversion: 1.0.0\ndescription: k\nexports:\n  agents:\n' "$k"
    for f in $(seq 1 13); do printf '    - {name: a%s, path: agents/a%s.md}\n' "$f" "$f"; done
    printf '  commands:\n'
    for f in $(seq 14 25); do printf '    - {name: c%s, path: commands/c%s.md}\n' "$f" "$f"; done
  } >"$d/kit.yaml"
  for f in $(seq 1 13); do printf '%s' "$block" >"$d/agents/a$f.md"; done
  for f in $(seq 14 25); do printf '%s' "$block" >"$d/commands/c$f.md"; done
done
read -r browse rows < <("$bin" "$kits" "$work/home" "$runs")
times=()
for _ in $(seq 1 "$runs"); do
  t0=$(date +%s%N)
  find "$kits" -name '*.md' -exec cat {} + >/dev/null
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
done
find_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
awk -v b="$browse" -v f="$find_us" -v r="$rows" 'BEGIN {
  printf "browsers (agents + commands): %.2f ms, %d rows\n", b, r
  printf "find -exec cat:               %.2f ms\n", f / 1000
  printf "ratio: %.2fx (target <= 3x)\n", b / (f / 1000)
}'
