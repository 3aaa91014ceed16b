#!/usr/bin/env bash
# Materializing a kit package next to GNU tar, measured side by side in one
# run on a warm cache. Builds a package of about 64 MiB (archive and content
# both within the store's 64 MiB limits), then times, alternately,
#   - zv: read the archive once (hashing while reading), check it against its
#     ".sha256" sidecar, inflate once, check every entry, write the tree;
#   - tar xzf of the same archive;
# prints both medians, the ratio (target <= 1.2x) and zv's peak memory
# (target < 200 MiB). Exits 1 when a target is missed.
# Usage: bench/kitpkg.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-7}"
for lib in libzv_core.a libzv_runtime.a libzv_base.a; do
  [ -f "$build/$lib" ] || { echo "kitpkg: build zv first (scripts/build.sh)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "kitpkg: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c++ -std=c++20 -O2 -Isrc bench/kitpkg_driver.cpp "$build/libzv_core.a" "$build/libzv_runtime.a" \
  "$build/libzv_base.a" $(pkg-config --libs fmt libutf8proc) -lcrypto -lz -pthread -o "$tmp/driver"

# The kit: text files that compress like source and scripts, plus binary
# assets that do not compress, about 60 MiB of content in 400 files.
python3 - "$tmp/src/bench-kit" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(8)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))))
         for _ in range(4000)]
os.makedirs(root)
open(os.path.join(root, "kit.yaml"), "w").write("name: bench-kit\nversion: 1.0.0\n")
for i in range(300):
    d = os.path.join(root, "skills", "zv-s%03d" % (i // 10))
    os.makedirs(d, exist_ok=True)
    lines = []
    size = 0
    while size < 120 * 1024:
        line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
        lines.append(line)
        size += len(line)
    open(os.path.join(d, "doc%03d.md" % i), "w").write("".join(lines))
for i in range(100):
    d = os.path.join(root, "assets")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "blob%03d.bin" % i), "wb").write(rnd.randbytes(240 * 1024))
PY
find "$tmp/src" -type d -exec chmod 0755 {} + && find "$tmp/src" -type f -exec chmod 0644 {} +
tar --format=gnu -czf "$tmp/kit.tar.gz" -C "$tmp/src" bench-kit
(cd "$tmp" && sha256sum kit.tar.gz > kit.tar.gz.sha256)
archive=$(stat -c %s "$tmp/kit.tar.gz")
content=$(du -sb "$tmp/src/bench-kit" | cut -f1)
echo "package: archive $archive bytes, content $content bytes, $(find "$tmp/src" -type f | wc -l) files"
cat "$tmp/kit.tar.gz" > /dev/null

: > "$tmp/zv.times"
: > "$tmp/tar.times"
for i in $(seq "$rounds"); do
  rm -rf "$tmp/out-zv" "$tmp/out-tar"
  /usr/bin/time -f "%e %M" -o "$tmp/t" "$tmp/driver" "$tmp/kit.tar.gz" "$tmp/out-zv"
  cat "$tmp/t" >> "$tmp/zv.times"
  mkdir "$tmp/out-tar"
  /usr/bin/time -f "%e %M" -o "$tmp/t" tar xzf "$tmp/kit.tar.gz" -C "$tmp/out-tar"
  cat "$tmp/t" >> "$tmp/tar.times"
done
diff -r "$tmp/out-zv" "$tmp/out-tar" > /dev/null || { echo "kitpkg: trees differ" >&2; exit 1; }

python3 - "$tmp/zv.times" "$tmp/tar.times" <<'PY'
import statistics, sys
def load(p):
    rows = [l.split() for l in open(p) if l.strip()]
    return [float(r[0]) for r in rows], [int(r[1]) for r in rows]
zt, zm = load(sys.argv[1])
tt, _ = load(sys.argv[2])
z, t = statistics.median(zt), statistics.median(tt)
ratio = z / t if t > 0 else float("inf")
peak = max(zm) / 1024
print("zv materialize: median %.3fs   tar xzf: median %.3fs   ratio %.2fx (target <= 1.2x)" % (z, t, ratio))
print("zv peak memory: %.1f MiB (target < 200 MiB)" % peak)
sys.exit(0 if ratio <= 1.2 and peak < 200 else 1)
PY
