#!/usr/bin/env bash
# Materializing a neutral kit package next to GNU tar, measured side by side
# in one run on a warm cache. Builds a valid package of about 64 MiB (archive
# and content both within the store's 64 MiB limits) with its ".sha256"
# sidecar, then times, alternately,
#   - zv: the store's Materialize for one runtime, as kit install runs it:
#     read and hash the archive, check it against the sidecar, inflate, check
#     every entry, write the content, validate the package root, stage and
#     project the kit;
#   - tar xzf of the same archive;
# prints both medians, the ratio (target <= 1.2x) and zv's peak memory
# (target < 200 MiB). Exits 1 when a target is missed.
# Each runtime named is measured in the same run (default: kestrune, the
# projection without an emitter, and claude-code, which runs the Claude Code
# emitter); the targets hold for each.
# Usage: bench/kitpkg.sh [build-dir] [rounds] [runtime...]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-7}"
shift $(( $# < 2 ? $# : 2 ))
runtimes=("$@")
[ ${#runtimes[@]} -gt 0 ] || runtimes=(kestrune claude-code)
for lib in libzv_adapters.a libzv_core.a libzv_runtime.a libzv_base.a; do
  [ -f "$build/$lib" ] || { echo "kitpkg: build zv first (scripts/build.sh)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "kitpkg: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
c++ -std=c++20 -O2 -Isrc bench/kitpkg_driver.cpp -Wl,--start-group "$build/libzv_adapters.a" \
  "$build/libzv_core.a" "$build/libzv_runtime.a" "$build/libzv_base.a" -Wl,--end-group \
  $(pkg-config --libs fmt libutf8proc re2 libfyaml libsodium libarchive libzstd libcurl sqlite3) \
  -lssl -lcrypto -lz -pthread -o "$tmp/driver"

# The kit: 30 folder skills of text that compresses like documentation plus
# binary assets that do not compress, and a few agents; about 60 MiB of
# content in about 440 files, every file exported.
python3 - "$tmp/src/bench-kit" <<'PY'
import json, os, random, sys
root = sys.argv[1]
rnd = random.Random(8)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))))
         for _ in range(4000)]
def text(size):
    lines, n = [], 0
    while n < size:
        line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
        lines.append(line)
        n += len(line)
    return "".join(lines)
os.makedirs(os.path.join(root, ".zolvane"))
os.makedirs(os.path.join(root, "agents"))
skills = []
for s in range(30):
    d = os.path.join(root, "skills", "s%02d" % s)
    os.makedirs(os.path.join(d, "assets"))
    open(os.path.join(d, "SKILL.md"), "w").write(
        "---\nname: zv-s%02d\ndescription: bench skill %d\n---\n%s" % (s, s, text(2048)))
    for i in range(10):
        open(os.path.join(d, "doc%02d.md" % i), "w").write(text(120 * 1024))
    for i in range(3 if s % 3 else 4):
        open(os.path.join(d, "assets", "blob%d.bin" % i), "wb").write(rnd.randbytes(240 * 1024))
    skills.append("    - {name: zv-s%02d, path: skills/s%02d/}\n" % (s, s))
agents = []
for a in range(10):
    open(os.path.join(root, "agents", "a%02d.md" % a), "w").write(
        "---\nname: a%02d\ndescription: bench agent\n---\n%s" % (a, text(8192)))
    agents.append("    - {name: a%02d, path: agents/a%02d.md}\n" % (a, a))
open(os.path.join(root, "kit.yaml"), "w").write(
    "name: bench-kit\nversion: \"1.0.0\"\ndescription: bench kit\nexports:\n  skills:\n" +
    "".join(skills) + "  agents:\n" + "".join(agents))
open(os.path.join(root, ".zolvane", "registrations.json"), "w").write(json.dumps({
    "schemaVersion": "zolvane.kit-registrations/v1", "kitId": "bench-kit",
    "kitVersion": "1.0.0", "kitRootToken": "${ZOLVANE_KIT_ROOT}"}))
PY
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
status=0
for runtime in "${runtimes[@]}"; do
  : > "$tmp/zv.times"
  : > "$tmp/tar.times"
  for i in $(seq "$rounds"); do
    rm -rf "$tmp/store" "$tmp/out-tar"
    /usr/bin/time -f "%e %M" -o "$tmp/t" "$tmp/driver" "$tmp/kit.tar.gz" "$tmp/store" bench-kit \
      "$runtime" > "$tmp/root"
    cat "$tmp/t" >> "$tmp/zv.times"
    mkdir "$tmp/out-tar"
    /usr/bin/time -f "%e %M" -o "$tmp/t" tar xzf "$tmp/kit.tar.gz" -C "$tmp/out-tar"
    cat "$tmp/t" >> "$tmp/tar.times"
  done

  # The projection holds every exported file with the archive's bytes: each
  # skill at its runtime folder, each agent where the kit put it. Runtimes
  # whose skill files carry front matter of their own rewrite SKILL.md: there
  # it must exist and keep the kit's text; every other file keeps its bytes.
  kit="$(cat "$tmp/root")/bench-kit"
  ref="$tmp/out-tar/bench-kit"
  for s in "$ref"/skills/*; do
    name=$(basename "$s")
    case "$runtime" in
      claude-code|kestrune) skip=() ;;
      *) skip=(-x SKILL.md)
         body=$(sed '1,/^---$/{/^---$/!d};1,/^---$/d' "$s/SKILL.md" | head -c 200)
         grep -qF -- "$(printf '%s' "$body" | head -n 1)" "$kit/skills/zv-$name/SKILL.md" 2>/dev/null ||
           { echo "kitpkg: $runtime: skill $name lost its SKILL.md text" >&2; exit 1; } ;;
    esac
    diff -r "${skip[@]}" "$s" "$kit/skills/zv-$name" > /dev/null ||
      { echo "kitpkg: $runtime: skill $name differs from the archive" >&2; exit 1; }
  done
  diff -r "$ref/agents" "$kit/agents" > /dev/null ||
    { echo "kitpkg: $runtime: agents differ from the archive" >&2; exit 1; }

  python3 - "$tmp/zv.times" "$tmp/tar.times" "$runtime" <<'PY' || status=1
import statistics, sys
def load(p):
    rows = [l.split() for l in open(p) if l.strip()]
    return [float(r[0]) for r in rows], [int(r[1]) for r in rows]
zt, zm = load(sys.argv[1])
tt, _ = load(sys.argv[2])
z, t = statistics.median(zt), statistics.median(tt)
ratio = z / t if t > 0 else float("inf")
peak = max(zm) / 1024
print("%s: zv materialize: median %.3fs   tar xzf: median %.3fs   ratio %.2fx (target <= 1.2x)" % (sys.argv[3], z, t, ratio))
print("%s: zv peak memory: %.1f MiB (target < 200 MiB)" % (sys.argv[3], peak))
sys.exit(0 if ratio <= 1.2 and peak < 200 else 1)
PY
done
exit $status
