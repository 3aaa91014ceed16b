#!/usr/bin/env bash
# What the background-update trigger costs a command start: `zv version`
# with a daily schedule whose pass is not due, next to `zv version` with
# the trigger switched off (ZV_NO_AUTO_UPDATE=1), side by side in one run on
# a warm cache. The trigger's side reads config.yaml and the state document
# and decides; it takes no lock and starts nothing. Both sides are started
# through env(1), so they pay the same start-up.
# Before anything is timed, one checked run shows that the trigger does run
# for this command here: with no state the pass is due and the command
# claims it (spawned_at appears); the state is then put back to "not due"
# and must stay byte for byte as it is through every timed run.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 1.05x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/autoupdate-trigger.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup autoupdate-trigger "${1:-build}" "${2:-60}"
unset CI ZV_NO_AUTO_UPDATE ZV_AUTO_UPDATE_CHILD
mkdir -p "$ZOLVANE_HOME/state"
printf 'auto_update:\n  schedule: daily\n' > "$ZOLVANE_HOME/config.yaml"
state="$ZOLVANE_HOME/state/auto-update.json"

# The checked run: a due pass is claimed by this very command.
"$zv" version > /dev/null
python3 - "$state" <<'PY' || exit 1
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except OSError:
    sys.exit("autoupdate-trigger: zv version did not claim the due pass (no state written)")
if not doc.get("spawned_at"):
    sys.exit("autoupdate-trigger: zv version did not claim the due pass: %r" % doc)
PY

# A pass that finished a minute ago and was announced: not due for a day.
python3 - "$state" <<'PY'
import datetime, json, sys
now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
doc = {"schema_version": 1, "schedule": "daily", "last_attempt": stamp, "last_success": stamp,
       "result": "success", "acknowledged": True,
       "summary": "[i] zv auto-update; details: zv update --status"}
open(sys.argv[1], "w").write(json.dumps(doc, indent=2) + "\n")
PY
cp "$state" "$tmp/state.before"
rm -rf "$ZOLVANE_HOME/locks"   # the claim's lock file; a timed run must make none

trigger_cmd="env ZV_BENCH_SIDE=trigger $zv version"
off_cmd="env ZV_NO_AUTO_UPDATE=1 $zv version"
bench_sidebyside "$runs" 3 "" "$trigger_cmd" "" "$off_cmd"
cmp -s "$state" "$tmp/state.before" || bench_die "a timed run changed the state document" "$state"
[ ! -e "$ZOLVANE_HOME/locks/auto-update-state.lock" ] || bench_die "a timed run took the state lock"
bench_ratio 1.05 "zv version (daily, not due)" "zv version (ZV_NO_AUTO_UPDATE=1)"
