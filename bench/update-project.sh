#!/usr/bin/env bash
# `zv update <project> --yes` over a project whose ownership manifest
# tracks 2,000 kit files, 1,000 of which the incoming kit changes, next to
# `cp -a` of the same tree followed by `find -exec sha256sum {} +` of the
# copy, side by side in one run (bench/sidebyside.py; the project and the
# copy are put back before each timed run, untimed, and the file system is
# flushed then: a project's files are on disk when an update runs, and
# neither side pays for writing out what the last round left). zv's side
# classifies every file against the manifest, snapshots the 1,000 it
# changes, writes them and records them. Prints both medians and the ratio against the goal
# of at most 3x. Exits 1 when the goal is missed or a run fails, 2 when a
# tool is missing.
# Usage: bench/update-project.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup update-project "${1:-build}" "${2:-10}" sha256sum
n=$(bench_n 2000 20)

# The kit source: 2,000 files of kit "bench", every other one changed
# against the project's copy.
python3 - "$tmp" "$n" <<'PY'
import hashlib, json, os, sys
tmp, n = sys.argv[1], int(sys.argv[2])
kits = os.path.join(tmp, "kits", "bench")
proj = os.path.join(tmp, "pristine")
os.makedirs(os.path.join(proj, ".zolvane"))
os.makedirs(kits, exist_ok=True)
with open(os.path.join(kits, "kit.yaml"), "w") as f:
    f.write('name: bench\nversion: "1.0.0"\ndescription: bench kit\n')
files = []
for i in range(n):
    rel = "skills/s%03d/doc%04d.md" % (i // 50, i)
    old = ("line of the kit file %d\n" % i) * 40
    new = old if i % 2 else old + "changed\n"
    for root, body in ((kits, new), (os.path.join(proj, "kits", "bench"), old)):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(body)
    os.chmod(os.path.join(proj, "kits", "bench", rel), 0o640)
    files.append({"rel_path": "kits/bench/" + rel, "sha256": hashlib.sha256(old.encode()).hexdigest(),
                  "mode": 0o640, "created_by": "zv", "installed_at": "2026-01-01T00:00:00Z"})
# The kit's own manifest file is tracked too, unchanged.
kit_yaml = open(os.path.join(kits, "kit.yaml")).read()
p = os.path.join(proj, "kits", "bench", "kit.yaml")
with open(p, "w") as f:
    f.write(kit_yaml)
os.chmod(p, 0o640)
files.append({"rel_path": "kits/bench/kit.yaml", "sha256": hashlib.sha256(kit_yaml.encode()).hexdigest(),
              "mode": 0o640, "created_by": "zv", "installed_at": "2026-01-01T00:00:00Z"})
files.sort(key=lambda e: e["rel_path"])
doc = {"version": 1, "project_id": "bench", "created_at": "2026-01-01T00:00:00Z", "created_by": "zv",
       "files": files}
with open(os.path.join(proj, ".zolvane", "ownership.json"), "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
with open(os.path.join(proj, ".zolvane", "config.yaml"), "w") as f:
    f.write("{}\n")
PY

proj="$tmp/proj"
reset_proj="rm -rf '$proj' && cp -a '$tmp/pristine' '$proj' && sync -f '$tmp'"
sh -c "$reset_proj"
out=$("$zv" update "$proj" --yes --local --kits-dir "$tmp/kits" --kits bench --json 2>"$tmp/err") ||
  bench_die "the first update failed" "$tmp/err"
echo "$out" | python3 -c '
import json, sys
d = json.load(sys.stdin)["data"]
n = int(sys.argv[1])
want = n // 2
if d["files_updated"] != want or d["files_new"] or d["files_pruned"]:
    sys.exit("update-project: expected %d updated files, got %s" % (want, d))
' "$n" || bench_die "unexpected result"

zv_cmd="$zv update $proj --yes --local --kits-dir $tmp/kits --kits bench --quiet"
ref_cmd="sh -c 'cp -a $tmp/pristine/kits $tmp/copy && find $tmp/copy -type f -exec sha256sum {} +'"
bench_sidebyside "$runs" 1 "$reset_proj" "$zv_cmd" "rm -rf '$tmp/copy' && sync -f '$tmp'" "$ref_cmd"
bench_ratio 3 "zv update (2,000 tracked, 1,000 changed)" "cp -a + find -exec sha256sum"
