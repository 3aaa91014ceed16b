#!/usr/bin/env bash
# Verifying plugin kits against their integrity lists, side by side in one
# run on a warm cache:
#   - zv: `zv doctor --check kit_integrity --json` over 200 plugin kits of
#     50 files each (ZOLVANE_PLUGIN_DIR points at them), every file hashed
#     and compared with its kit's .kit-integrity line;
#   - sha256sum -c over the same lines: every kit's .kit-integrity with its
#     paths prefixed by the kit folder, checked by one sha256sum (one
#     process, no per-kit start-up: the strict reference).
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 1.2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Measured (11 rounds, 50 files of 8 KiB per kit): zv 110.8 ms, sha256sum
# 219.4 ms, 0.51x; the kits are hashed in one process with no per-file
# start-up, and sha256sum -c parses and prints per line.
# Usage: bench/kit-integrity.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup kit-integrity "${1:-build}" "${2:-15}" sha256sum
kits=$(bench_n 200 4)
files=$(bench_n 50 5)
root="$run/plugins"

# Each kit: a Claude Code plugin identity of zv, 50 files of 8 KiB of
# distinct bytes in a few folders, and its integrity list.
python3 - "$root" "$kits" "$files" <<'PY'
import hashlib, json, os, random, sys
root, kits, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(210)
for k in range(kits):
    name = "zv-kit%03d" % k
    kit = os.path.join(root, name)
    os.makedirs(os.path.join(kit, ".claude-plugin"))
    with open(os.path.join(kit, ".claude-plugin", "plugin.json"), "w") as f:
        json.dump({"name": name, "version": "1.0.0", "author": {"name": "Zolvane"}}, f)
    lines = ["# sha256 of every shipped file"]
    for i in range(files):
        rel = "%s/file%02d.txt" % (("skills/s%d" % (i % 5)) if i % 3 else "hooks", i)
        data = rng.randbytes(8192)
        os.makedirs(os.path.dirname(os.path.join(kit, rel)), exist_ok=True)
        with open(os.path.join(kit, rel), "wb") as f:
            f.write(data)
        lines.append("%s  %s" % (hashlib.sha256(data).hexdigest(), rel))
    with open(os.path.join(kit, ".kit-integrity"), "w") as f:
        f.write("\n".join(lines) + "\n")
PY
for d in "$root"/zv-*/; do
  k=$(basename "$d")
  grep -v '^#' "$d/.kit-integrity" | sed "s|  |  $root/$k/|"
done > "$tmp/all.sha256"

export ZOLVANE_PLUGIN_DIR="$root"
"$zv" doctor --check kit_integrity --json > "$tmp/out.json" || bench_die "zv doctor failed" "$tmp/out.json"
python3 - "$tmp/out.json" "$kits" <<'PY' || bench_die "kit_integrity did not verify every kit" "$tmp/out.json"
import json, sys
doc = json.load(open(sys.argv[1]))
checks = doc["data"]["checks"]
assert len(checks) == 1 and checks[0]["status"] == "ok", checks
assert checks[0]["evidence"] == "%s kit(s) verified" % sys.argv[2], checks[0]["evidence"]
PY
sha256sum -c --quiet "$tmp/all.sha256" || bench_die "sha256sum -c failed on the corpus"

zv_cmd="$zv doctor --check kit_integrity --json"
ref_cmd="sha256sum -c --quiet $tmp/all.sha256"
bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$ref_cmd"
bench_ratio 1.2 "zv doctor --check kit_integrity ($kits kits x $files files)" "sha256sum -c (same lines)"
