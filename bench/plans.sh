#!/usr/bin/env bash
# Plan search over one plan index of 10,000 plans with 5 phases each,
# measured side by side in one run on a warm cache:
#   - zv: `zv plan search <words> --json --limit 50` (query cleaning, the
#     ranked full-text query, every hit's plan record loaded, the envelope);
#   - sqlite3: the same SELECT, with the cleaned query and the filters bound
#     as literals, run by the sqlite3 shell on the same database file.
# The index is made by zv (its schema and identity) and filled by Python's
# sqlite3 with rows of the same shape a sync writes. Wall time round by
# round, the order alternating (bench/sidebyside.py; medians). Prints both
# and their ratio against the goal: zv at most 1.3x of sqlite3's time.
# Then `zv plan list --json` over a project of 500 plan folders with 5
# phase files each (indexed, so the overlay runs too), side by side with
# `grep -rEc` counting the task checkboxes of the same plans folder: the
# files-first listing reads every one of those files, so grep's pass over
# them is the floor; the goal is zv at most 2x of grep's time.
# Exits 1 when a goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/plans.sh [build-dir] [runs] [plans] [listed-plans]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup plans "${1:-build}" "${2:-15}" sqlite3 git
plans="${3:-$(bench_n 10000 200)}"

export ZOLVANE_HOME="$run/zvhome"
project="$run/project"
mkdir -p "$project"
# Any command that opens the index creates it with its schema.
(cd "$project" && "$zv" plan reindex > /dev/null) || bench_die "zv could not create the plan index"
db="$ZOLVANE_HOME/plans/plans.db"

python3 - "$db" "$plans" <<'PY'
import random, sqlite3, sys
db, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(119)
words = ("auth token rotation database schema migration cache eviction retry queue "
         "worker deploy rollout canary metrics alert index search ranking snippet "
         "parser lexer config loader plugin sandbox policy audit ledger export").split()
def text(k):
    return " ".join(rng.choice(words) for _ in range(k))
c = sqlite3.connect(db)
c.execute("PRAGMA foreign_keys = ON")
with c:
    for i in range(n):
        pid = "proj%02d/2601%02d-%04d" % (i % 20, i % 28 + 1, i)
        when = "2026-01-%02dT%02d:%02d:%02d.%dZ" % (i % 28 + 1, i % 24, i % 60, (i * 7) % 60, i % 9 + 1)
        state = ("active", "active", "active", "closed", "archived")[i % 5]
        title = text(4)
        c.execute("INSERT INTO plans (id, project_slug, repo_url, project_path, branch, worktree, "
                  "task_title, backend, provenance, status, state, created_at, updated_at, plan_dir) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  (pid, "proj%02d" % (i % 20), "host/team/proj%02d" % (i % 20), "/w/proj%02d" % (i % 20),
                   "main", "/w/proj%02d" % (i % 20), title, "local", "zolvane", "in-progress", state,
                   when, when, "plans/%d" % i))
        c.execute("INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content) VALUES (?, NULL, '', ?, '')",
                  (pid, title))
        for k in range(1, 6):
            ptitle, body = text(3), text(120)
            c.execute("INSERT INTO phases (plan_id, n, title, status, rev, content, updated_at) "
                      "VALUES (?,?,?,?,0,?,?)", (pid, k, ptitle, "todo", body, when))
            c.execute("INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content) VALUES (?,?,?,'',?)",
                      (pid, k, ptitle, body))
c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
c.close()
PY

# The statement zv runs for `plan search token rotation` with no filters
# but the default state ones, its parameters written in as literals.
sql="SELECT plan_fts.plan_id, plan_fts.phase_n, bm25(plan_fts, 0, 0, 10.0, 8.0, 1.0) AS score, \
snippet(plan_fts, -1, '[', ']', '…', 12), snippet(plan_fts, 2, char(2), char(3), '', 64), \
snippet(plan_fts, 3, char(2), char(3), '', 64), snippet(plan_fts, 4, char(2), char(3), '', 64) \
FROM plan_fts JOIN plans ON plans.id = plan_fts.plan_id WHERE plan_fts MATCH '\"token\" \"rotation\"' \
AND plans.state != 'closed' AND plans.state != 'archived' ORDER BY score ASC LIMIT 50"

hits=$("$zv" plan search token rotation --json --limit 50 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))') ||
  bench_die "zv plan search failed"
rows=$(sqlite3 "$db" "$sql" | wc -l)
[ "$hits" = 50 ] || bench_die "zv plan search found $hits hits, expected 50"
[ "$rows" -ge 50 ] || bench_die "sqlite3 found $rows rows, expected 50"
echo "index: $plans plans x 5 phases; both sides return 50 ranked rows"

bench_sidebyside "$runs" 2 "" "$zv plan search token rotation --json --limit 50" "" "sqlite3 $db \"$sql\""
missed=0
bench_ratio 1.3 "zv plan search" "sqlite3 (same SELECT)" || missed=1

listed="${4:-$(bench_n 500 20)}"
listproj="$run/listproj"
mkdir -p "$listproj/plans"
python3 - "$listproj/plans" "$listed" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "26%02d%02d-%02d%02d-plan-%d" % (i % 12 + 1, i % 28 + 1, i % 24, i % 60, i))
    os.makedirs(d)
    with open(os.path.join(d, "plan.md"), "w") as f:
        f.write("---\ntitle: Plan %d\nstatus: in-progress\npriority: P2\n---\n# Plan %d\n" % (i, i))
    for k in range(1, 6):
        with open(os.path.join(d, "phase-%02d-step-%d.md" % (k, k)), "w") as f:
            f.write("---\ntitle: Step %d\n---\n# Step %d\n\n" % (k, k))
            f.write("".join("- [%s] task %d of step %d\n" % ("x" if t < k else " ", t, k) for t in range(8)))
PY
cd "$listproj"
# A git checkout, as a project with plans usually is: the listing asks git
# for the branch and the remote.
git init -q -b main . && git -c user.name=b -c user.email=b@example.com commit -q --allow-empty -m one &&
  git remote add origin https://host.example/team/listproj.git || bench_die "git could not set up the project"
"$zv" plan reindex --apply > /dev/null || bench_die "zv plan reindex failed"
count=$("$zv" plan list --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))') ||
  bench_die "zv plan list failed"
[ "$count" = "$listed" ] || bench_die "zv plan list found $count plans, expected $listed"
echo "plans folder: $listed plans x 5 phases; zv lists them all, grep counts their boxes"
bench_sidebyside "$runs" 2 "" "$zv plan list --json" "" "grep -rEc '^[ \t]*- +\[[ xX]\]' plans"
bench_ratio 2 "zv plan list" "grep -rEc (same plans folder)" || missed=1
exit "$missed"
