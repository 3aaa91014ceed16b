#!/usr/bin/env bash
# Test-impact planning of a large change next to hashing the same change
# with git and sha256sum, side by side in one run on a warm cache:
#   - zv: `zv test optimize --base HEAD~1 --json` in a 20,000-file
#     repository whose last commit changed 500 files, with 50 untracked
#     files beside them: git is read, every changed path hashed, the policy
#     evaluated and the plan selected;
#   - reference: `git diff HEAD~1 --binary | sha256sum` plus `sha256sum`
#     of the untracked files, the least that reads the same change.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 1.5x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/testimpact-collect.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup testimpact-collect "${1:-build}" "${2:-10}" git sha256sum
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

# 20,000 files in 100 folders of 200 (smoke mode: 1,000 files, 25 changed,
# 5 untracked); one group per 20 folders.
files=$(bench_n 20000 1000)
changed=$(bench_n 500 25)
untracked=$(bench_n 50 5)
r="$tmp/repo"
python3 - "$r" "$files" <<'PY'
import json, os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(root, "src", "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.c" % i), "w") as f:
        f.write(("int v%d = %d;\n" % (i, i)) * 40)
groups = []
for g in range(5):
    owned = ["src/d%03d/**" % d for d in range(g * 20, g * 20 + 20)]
    groups.append({"id": "g%d" % g, "argv": ["true"], "cwd": ".", "owned_paths": owned,
                   "execution_class": "serial-global"})
os.makedirs(os.path.join(root, ".zolvane"), exist_ok=True)
with open(os.path.join(root, ".zolvane", "test-impact.json"), "w") as f:
    json.dump({"schema_version": 1, "groups": groups, "full_suite": ["g0"], "coverage_complete": True}, f)
PY
git -C "$r" init -q -b main
git -C "$r" add -A
git -C "$r" commit -q -m base
python3 - "$r" "$files" "$changed" "$untracked" <<'PY'
import os, sys
root, files, changed, untracked = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
step = files // changed
for k in range(changed):
    i = k * step
    with open(os.path.join(root, "src", "d%03d" % (i % 100), "f%05d.c" % i), "a") as f:
        f.write("int changed%d = 1;\n" % i)
PY
git -C "$r" commit -q -am change
python3 - "$r" "$untracked" <<'PY'
import os, sys
root, untracked = sys.argv[1], int(sys.argv[2])
for k in range(untracked):
    with open(os.path.join(root, "src", "d%03d" % k, "new%03d.c" % k), "w") as f:
        f.write("int fresh%d;\n" % k * 40)
PY
git -C "$r" update-index -q --refresh || true

# One checked run of each first: the plan lists every change and selects.
(cd "$r" && "$zv" test optimize --base HEAD~1 --json) > "$tmp/plan.json" ||
  bench_die "zv test optimize failed" "$tmp/plan.json"
python3 - "$tmp/plan.json" "$((changed + untracked))" <<'PY' || bench_die "the plan is not the expected one" "$tmp/plan.json"
import json, sys
doc = json.load(open(sys.argv[1]))
data = doc["data"]
n = len(data["request"]["changes"])
assert n == int(sys.argv[2]), (n, sys.argv[2])
assert data["executable"] is True
PY
ref="cd $r && git diff HEAD~1 --binary | sha256sum >/dev/null && git ls-files -z --others --exclude-standard | xargs -0 sha256sum >/dev/null"
sh -c "$ref" || bench_die "the reference command failed"

bench_sidebyside "$runs" 1 "" "sh -c 'cd $r && $zv test optimize --base HEAD~1 --json >/dev/null'" "" "sh -c '$ref'"
bench_ratio 1.5 "zv test optimize ($files files, $changed changed, $untracked untracked)" \
  "git diff --binary | sha256sum + sha256sum untracked"
