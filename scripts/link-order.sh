#!/usr/bin/env bash
# Writes tools/link/zv.order and tools/link/lib.order: the functions a
# start (`zv --version`) and a kit install of the benchmark's 200 skills
# (bench/skillkit.py) into Claude Code and into Codex run, as the link of zv
# takes them (lld --symbol-ordering-file): those of a bare start first
# (`zv version`, `zv --help`, `zv --version`, as callgrind meets them), then
# the most sampled (perf), then every other one the runs execute at all, in
# the order valgrind's callgrind first meets them; zv's own in the first
# list, the libraries' in the second. Those functions then lie side by side at the front of the
# executable, so a run maps far fewer of its pages: a function run once
# (start-up, a command's set-up) costs a page of its own wherever it lies,
# which sampling alone misses. A stale list costs nothing but that: names
# it lacks are laid out as the objects come, names gone from the code are
# ignored. Run it after large changes to the install path, on a quiet
# machine; the build fails once a quarter of zv's own names in it are gone
# from the code (scripts/check-link-order.sh). Needs perf (Debian:
# linux-perf), valgrind (without it, the sampled functions only) and
# python3; every home points into a temporary folder.
# Usage: scripts/link-order.sh [build-dir] [rounds]
#
# The zv link puts the functions a start and a kit install (into Claude Code
# and into Codex) run first and side by side (tools/link/zv.order with zv's
# own, then tools/link/lib.order with the libraries'; ZV_LINK_ORDER,
# ZV_LINK_ORDER_LIBS; lld takes the two as one list the configure step writes
# into the build folder, the rest of the build links with mold). A run maps
# the executable's pages around the code it touches (the kernel maps up to 64
# KiB around each page fault), so most of a run's peak memory is the
# executable itself. scripts/link-order.sh makes both lists again: the
# functions sampled most (perf) first, then every other one the runs execute
# at all (valgrind's callgrind), since a function run once pages in its
# neighbourhood as surely as a hot one. zv's list holds zv's own names and the
# library templates made for zv's types (vectors, maps and functions of zv's
# types, compiled into zv's objects and spread over them); the link fails once
# a quarter of zv's own names are gone from the code
# (scripts/check-link-order.sh), so it cannot go stale unseen, and template
# names a toolchain spells otherwise are only not laid out. The libraries'
# list holds the C library's, libstdc++'s, OpenSSL's, RE2's and libfyaml's own
# functions a run executes. Their names follow the toolchain the list was made
# with, so the check only warns when a quarter of them are missing (the build
# is right, just laid out worse) and fails when the list names a zv function,
# which belongs in the first list. A stale list only lays out fewer of the
# functions a run needs, never changes what the program does.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build="${1:-build}"
rounds="${2:-20}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
zv="$build/zv"
[ -x "$zv" ] || { echo "link-order: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v perf >/dev/null || { echo "link-order: perf is needed (apt-get install linux-perf)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run="$tmp/run"
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$run"

python3 bench/skillkit.py "$tmp/kits/bench"

: > "$tmp/syms"
sample() {
  perf record -q -F 29999 -o "$tmp/perf.data" -- "$@" > /dev/null 2>&1 ||
    { echo "link-order: a sampled run failed: $*" >&2; exit 1; }
  perf script -i "$tmp/perf.data" --no-demangle -F ip,sym 2> /dev/null |
    awk '$1 !~ /^ffff/ && NF >= 2 && $2 != "[unknown]" { print $2 }' >> "$tmp/syms"
}
# The Claude Code install as the benchmark runs it: the skill store on and
# every skill named.
all_skills=$(ls "$tmp/kits/bench/skills" | paste -sd, -)
for ((i = 0; i < rounds; i++)); do
  rm -rf "$run" && mkdir -p "$HOME" "$run/proj"
  sample env -C "$run/proj" ZOLVANE_SKILL_STORE=1 "$zv" kit install bench --target claude-code \
    --local --kits-dir "$tmp/kits" --skills "$all_skills" --yes
  rm -rf "$run" && mkdir -p "$HOME" "$run/proj"
  sample env -C "$run/proj" "$zv" kit install bench --target codex --local \
    --kits-dir "$tmp/kits" --yes
  sample "$zv" --version
done
# Every function the runs execute, once each; the start's own (`version`,
# `--help`, `--version`) in a list of their own, which leads: every run
# pays for those pages, and laid out as one block they are a few.
: > "$tmp/ran"
: > "$tmp/start"
trace() {  # runs zv with the arguments in the fresh project (after env settings)
  rm -rf "$run" && mkdir -p "$HOME" "$run/proj"
  local vars=()
  while [[ "${1:-}" == *=* ]]; do vars+=("$1"); shift; done
  (cd "$run/proj" && env "${vars[@]}" valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$tmp/cg.out" "$zv" "$@" > /dev/null 2>&1) ||
    { echo "link-order: a traced run failed: zv $*" >&2; exit 1; }
  sed -nE 's/^c?fn=\([0-9]+\) (.*)$/\1/p' "$tmp/cg.out" >> "${into:-$tmp/ran}"
}
if command -v valgrind > /dev/null; then
  into="$tmp/start" trace version
  into="$tmp/start" trace --help
  into="$tmp/start" trace --version
  trace ZOLVANE_SKILL_STORE=1 kit install bench --target claude-code --local \
    --kits-dir "$tmp/kits" --skills "$all_skills" --yes
  trace kit install bench --target claude-code --local --kits-dir "$tmp/kits" --yes
  trace kit install bench --target codex --local --kits-dir "$tmp/kits" --yes
else
  echo "link-order: no valgrind; the list holds the sampled functions only" >&2
fi
mkdir -p tools/link
# Callgrind names a function entered again from within itself with a
# count after a quote, and code it has no symbol for by its address.
ranked() {
  {
    cat "$tmp/start"
    sort "$tmp/syms" | uniq -c | sort -k1,1nr -k2 | awk '{ print $2 }'
    cat "$tmp/ran"
  } | sed -E "s/'[0-9]+$//" | grep -v '^0x' | awk '!seen[$0]++'
}
# zv's own functions and the library templates made for zv's types (their
# names hold a zv name: they are compiled into zv's objects, spread over
# them).
ranked | grep -E '2zv' > tools/link/zv.order
# The libraries' own functions (the C library, libstdc++, OpenSSL, RE2,
# libfyaml): as many pages of a run as zv's, spread over the whole
# executable. Their names follow the toolchain the list was made with, so
# they are kept apart: the build only warns when the toolchain no longer
# has them.
ranked | grep -vE '2zv' > tools/link/lib.order
echo "link-order: $(wc -l < tools/link/zv.order) functions in tools/link/zv.order," \
  "$(wc -l < tools/link/lib.order) in tools/link/lib.order"
