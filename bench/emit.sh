#!/usr/bin/env bash
# A native Claude Code install next to cp -r, measured side by side in one
# run on a warm cache. Generates a kit of 200 skill folders (5 files each,
# about 4 MiB), then times, alternately,
#   - zv: prepare (including the dry run the link checks need) and apply a
#     native install into a fresh Claude home, with ownership records;
#   - cp -r of the same skill folders into a fresh folder;
# prints both medians, the ratio (target <= 3x) and zv's peak memory
# (target < 50 MiB). Exits 1 when a target is missed.
# Usage: bench/emit.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-7}"
for lib in libzv_adapters.a libzv_core.a libzv_runtime.a libzv_base.a; do
  [ -f "$build/$lib" ] || { echo "emit: build zv first (scripts/build.sh)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "emit: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c++ -std=c++20 -O2 -Isrc bench/emit_driver.cpp -Wl,--start-group "$build/libzv_adapters.a" \
  "$build/libzv_core.a" "$build/libzv_runtime.a" "$build/libzv_base.a" -Wl,--end-group \
  $(pkg-config --libs fmt libutf8proc re2 libfyaml libsodium libarchive libzstd libcurl sqlite3) \
  -lssl -lcrypto -lz -pthread -o "$tmp/driver"

python3 - "$tmp/kits/bench/skills" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
         for _ in range(3000)]
for i in range(200):
    d = os.path.join(root, "s%03d" % i)
    os.makedirs(os.path.join(d, "refs"))
    open(os.path.join(d, "SKILL.md"), "w").write("---\nname: s%03d\n---\n" % i)
    for j in range(4):
        text = " ".join(rnd.choice(words) for _ in range(700)) + "\n"
        open(os.path.join(d, "refs", "r%d.md" % j), "w").write(text)
PY
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes"
cat "$tmp"/kits/bench/skills/*/SKILL.md > /dev/null

: > "$tmp/zv.times"
: > "$tmp/cp.times"
for i in $(seq "$rounds"); do
  rm -rf "$tmp/home" "$tmp/out" "$tmp/cp"
  mkdir -p "$tmp/home" "$tmp/cp"
  /usr/bin/time -f "%e %M" -o "$tmp/t" "$tmp/driver" "$tmp/kits" 200 "$tmp/home" "$tmp/out"
  cat "$tmp/t" >> "$tmp/zv.times"
  /usr/bin/time -f "%e %M" -o "$tmp/t" cp -r "$tmp/kits/bench/skills" "$tmp/cp/skills"
  cat "$tmp/t" >> "$tmp/cp.times"
done
diff -r "$tmp/home/skills" "$tmp/cp/skills" > /dev/null || { echo "emit: trees differ" >&2; exit 1; }

python3 - "$tmp/zv.times" "$tmp/cp.times" <<'PY'
import statistics, sys
def load(p):
    rows = [l.split() for l in open(p) if l.strip()]
    return [float(r[0]) for r in rows], [int(r[1]) for r in rows]
zt, zm = load(sys.argv[1])
ct, _ = load(sys.argv[2])
z, c = statistics.median(zt), statistics.median(ct)
ratio = z / c if c > 0 else float("inf")
peak = max(zm) / 1024
print("zv native install: median %.3fs   cp -r: median %.3fs   ratio %.2fx (target <= 3x)" % (z, c, ratio))
print("zv peak memory: %.1f MiB (target < 50 MiB)" % peak)
sys.exit(0 if ratio <= 3 and peak < 50 else 1)
PY
