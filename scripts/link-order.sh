#!/usr/bin/env bash
# Writes tools/link/zv.order: the functions a start (`zv --version`) and a
# kit install of the benchmark's 200 skills (bench/skillkit.py) into Claude
# Code run, most sampled first, as the link of zv takes them (lld
# --symbol-ordering-file). Those functions then lie side by side at the
# front of the executable, so a run maps far fewer of its pages. A stale
# list costs nothing but that: names it lacks are laid out as the objects
# come, names gone from the code are ignored. Run it after large changes to
# the install path, on a quiet machine; the build fails once a quarter of
# its names are gone from the code (scripts/check-link-order.sh). Needs perf (Debian: linux-perf) and
# python3; every home points into a temporary folder.
# Usage: scripts/link-order.sh [build-dir] [rounds]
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
for ((i = 0; i < rounds; i++)); do
  rm -rf "$run" && mkdir -p "$HOME" "$run/proj"
  sample env -C "$run/proj" "$zv" kit install bench --target claude-code --local \
    --kits-dir "$tmp/kits" --yes
  sample "$zv" --version
done
mkdir -p tools/link
# Only zv's own functions: the C library's and libstdc++'s names differ by
# toolchain and build, so they would go stale on another machine unseen.
sort "$tmp/syms" | uniq -c | sort -k1,1nr -k2 | awk '{ print $2 }' |
  grep -E '^_ZZ?NK?2zv' > tools/link/zv.order
echo "link-order: $(wc -l < tools/link/zv.order) functions in tools/link/zv.order"
