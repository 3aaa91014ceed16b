#!/usr/bin/env bash
# Materializing a neutral kit package next to GNU tar, measured side by side
# in one run on a warm cache. Builds a valid package of about 64 MiB (archive
# and content both within the store's 64 MiB limits) with its ".sha256"
# sidecar, then times, in pairs,
#   - zv: the store's Materialize for one runtime, as kit install runs it:
#     read and hash the archive, check it against the sidecar, inflate, check
#     every entry, write the content, validate the package root, stage and
#     project the kit;
#   - tar xzf of the same archive;
# and prints, per runtime, both medians, the ratio (target <= 1.2x) and zv's
# peak memory (target < 200 MiB). Exits 1 when a target is missed.
# Every runtime named is measured in the same run; without names, every
# runtime a package can be projected for. The targets hold for each.
#
# On a loaded machine the wall times of single runs swing by 2x, so:
#   - each round times every runtime, each right next to its own tar run
#     (which of the two goes first alternates), so a pair shares the load of
#     its moment; the ratio is the median of the pairs' ratios, printed with
#     the ratio of the medians and the spread of the pairs' ratios;
#   - one warm-up round before the timed ones is not counted;
#   - CPU time (user + system, tar's gzip included) is printed beside wall
#     time: under load it stays put while wall time does not. It is a hint
#     only; the targets are on wall time. A CPU-bound single process gets
#     less of an overloaded machine than tar's two-process pipeline does, so
#     a wall ratio well above the CPU ratio means the machine is busy.
# Usage: bench/kitpkg.sh [build-dir] [rounds] [runtime...]   (the driver:
# scripts/build.sh --target=zv_kitpkg_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-7}"
[ "$bench_smoke" = 1 ] && rounds=1
shift $(( $# < 2 ? $# : 2 ))
runtimes=("$@")
driver="$build/bench/zv_kitpkg_bench"
bench_driver kitpkg "$driver"
[ -x /usr/bin/time ] || { echo "kitpkg: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
ln -s "$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")" "$tmp/driver"
[ ${#runtimes[@]} -gt 0 ] || mapfile -t runtimes < <("$tmp/driver" --runtimes)

# The kit: 30 folder skills of text that compresses like documentation plus
# binary assets that do not compress, and a few agents; about 60 MiB of
# content in about 440 files, every file exported.
python3 bench/kit64.py "$tmp/src/bench-kit" --registrations
find "$tmp/src" -type d -exec chmod 0755 {} + && find "$tmp/src" -type f -exec chmod 0644 {} +
tar --format=gnu -czf "$tmp/kit.tar.gz" -C "$tmp/src" bench-kit
(cd "$tmp" && sha256sum kit.tar.gz > kit.tar.gz.sha256)
archive=$(stat -c %s "$tmp/kit.tar.gz")
content=$(du -sb "$tmp/src/bench-kit" | cut -f1)
echo "package: archive $archive bytes, content $content bytes, $(find "$tmp/src" -type f | wc -l) files"
cat "$tmp/kit.tar.gz" > /dev/null

# The runtime's emitter never needs a real home; keep it away from the user's.
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane" ZOLVANE_CLAUDE_HOME="$tmp/home/.claude"
export ZOLVANE_QUIET_EMITTER=1
unset ZOLVANE_PLUGIN_DIR
mkdir -p "$HOME"
# The projection holds every exported file with the archive's bytes: each
# skill at its runtime folder, each agent where the kit put it. Runtimes
# whose skill files carry front matter of their own rewrite SKILL.md: there
# it must exist and keep the kit's text; every other file keeps its bytes.
verify() {
  local runtime=$1 kit=$2 ref="$tmp/out-tar/bench-kit" s name body
  local -a skip
  for s in "$ref"/skills/*; do
    name=$(basename "$s")
    case "$runtime" in
      claude-code|kestrune) skip=() ;;
      *) skip=(-x SKILL.md)
         body=$(sed '1,/^---$/{/^---$/!d};1,/^---$/d' "$s/SKILL.md" | head -c 200)
         grep -qF -- "$(printf '%s' "$body" | head -n 1)" "$kit/skills/zv-$name/SKILL.md" 2>/dev/null ||
           { echo "kitpkg: $runtime: skill $name lost its SKILL.md text" >&2; return 1; } ;;
    esac
    diff -r "${skip[@]}" "$s" "$kit/skills/zv-$name" > /dev/null ||
      { echo "kitpkg: $runtime: skill $name differs from the archive" >&2; return 1; }
  done
  diff -r "$ref/agents" "$kit/agents" > /dev/null ||
    { echo "kitpkg: $runtime: agents differ from the archive" >&2; return 1; }
}

# One timed run: appends "<wall> <user> <system> <peak KiB>" to $1.
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/t" "$@"
  cat "$tmp/t" >> "$out"
}

runZv() {
  local runtime=$1 times=$2
  rm -rf "$tmp/store"
  timed "$times" "$tmp/driver" "$tmp/kit.tar.gz" "$tmp/store" bench-kit "$runtime" > "$tmp/root"
}

runTar() {
  rm -rf "$tmp/out-tar"
  mkdir "$tmp/out-tar"
  timed "$1" tar xzf "$tmp/kit.tar.gz" -C "$tmp/out-tar"
}

for runtime in "${runtimes[@]}"; do
  : > "$tmp/zv.$runtime"
  : > "$tmp/tar.$runtime"
done
for round in $(seq 0 "$rounds"); do
  for runtime in "${runtimes[@]}"; do
    zvTimes="$tmp/zv.$runtime" tarTimes="$tmp/tar.$runtime"
    if [ "$round" -eq 0 ]; then zvTimes="$tmp/warm" tarTimes="$tmp/warm"; fi
    if [ $((round % 2)) -eq 0 ]; then
      runTar "$tarTimes"
      runZv "$runtime" "$zvTimes"
    else
      runZv "$runtime" "$zvTimes"
      runTar "$tarTimes"
    fi
    # Every projection is checked, the warm-up's too, before the next run
    # replaces it.
    verify "$runtime" "$(cat "$tmp/root")/bench-kit" || exit 1
  done
done
rm -rf "$tmp/store" "$tmp/out-tar"

status=0
for runtime in "${runtimes[@]}"; do
  python3 - "$tmp/zv.$runtime" "$tmp/tar.$runtime" "$runtime" <<'PY' || status=1
import statistics, sys, os
def load(p):
    return [l.split() for l in open(p) if l.strip()]
zv, tar, runtime = load(sys.argv[1]), load(sys.argv[2]), sys.argv[3]
wall = lambda rows: [float(r[0]) for r in rows]
cpu = lambda rows: [float(r[1]) + float(r[2]) for r in rows]
zw, tw = wall(zv), wall(tar)
pairs = sorted(z / t if t > 0 else float("inf") for z, t in zip(zw, tw))
ratio = statistics.median(pairs)
# /usr/bin/time counts in hundredths: a tiny (smoke) package can read 0.
of_medians = statistics.median(zw) / statistics.median(tw) if statistics.median(tw) > 0 else float("inf")
zc, tc = statistics.median(cpu(zv)), statistics.median(cpu(tar))
peak = max(int(r[3]) for r in zv) / 1024
print("%s: zv materialize: median %.3fs   tar xzf: median %.3fs   ratio %.2fx (target <= 1.2x)"
      % (runtime, statistics.median(zw), statistics.median(tw), ratio))
print("%s:   pairs %.2fx..%.2fx, ratio of medians %.2fx; cpu: zv %.3fs, tar %.3fs, ratio %.2fx"
      % (runtime, pairs[0], pairs[-1], of_medians, zc, tc, zc / tc if tc > 0 else float("inf")))
print("%s: zv peak memory: %.1f MiB (target < 200 MiB)" % (runtime, peak))
sys.exit(0 if ratio <= 1.2 and peak < 200 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
done
exit $status
