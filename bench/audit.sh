#!/usr/bin/env bash
# `zv audit` of a user plugin install of the 200-skill kit next to sha256sum
# hashing the same files, side by side in one run on a warm cache:
#   - zv: `zv audit bench` over ~/.claude/plugins/zv-bench, which hashes
#     every file of the plugin folder and compares it with the install's
#     record;
#   - sha256sum over the same list of files (found once, beforehand).
# The plugin install is made once with `zv kit install bench --target
# claude-code --switch-to-plugin --global` (Claude Code's plugin commands
# register it, so the pinned claude of tools/runtimes is used). Wall time
# round by round, the order alternating (bench/sidebyside.py; medians).
# Prints both and the ratio against the goal of at most 1.5x sha256sum.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/audit.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup audit "${1:-build}" "${2:-20}" sha256sum
claude="${ZV_TEST_CLAUDE_BIN:-$repo/tools/runtimes/node_modules/.bin/claude}"
[ -x "$claude" ] || { echo "audit: the pinned claude is needed (scripts/setup-runtimes.sh)" >&2; exit 2; }
mkdir -p "$run/proj"
export ZOLVANE_CLAUDE_BIN="$claude" DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
unset ZOLVANE_PLUGIN_DIR

python3 bench/skillkit.py "$tmp/kits/bench"
if ! (cd "$run/proj" && "$zv" kit install bench --target claude-code --local --kits-dir "$tmp/kits" \
      --switch-to-plugin --global --yes) > "$tmp/install.out" 2> "$tmp/install.err"; then
  echo "audit: zv kit install --switch-to-plugin failed:" >&2
  cat "$tmp/install.err" >&2
  exit 1
fi
plugin=$(cd "$run/proj" && "$zv" kit install-path bench)
[ -f "$plugin/.zolvane/install-manifest.json" ] ||
  { echo "audit: no plugin install at $plugin" >&2; exit 1; }
find "$plugin" -type f -print0 | sort -z > "$tmp/files"
nfiles=$(tr -cd '\0' < "$tmp/files" | wc -c)
echo "plugin: $nfiles files, $(du -sb "$plugin" | cut -f1) bytes"
cat "$tmp/files" | xargs -0 cat > /dev/null

zv_cmd="env -C $run/proj $zv audit bench"
sha_cmd="xargs -0 -a $tmp/files sha256sum"
# One checked run of each before anything is timed.
$zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err" ||
  { echo "audit: zv audit failed or found drift:" >&2; cat "$tmp/zv.out" "$tmp/zv.err" >&2; exit 1; }
grep -q "zv-bench: clean" "$tmp/zv.out" || { echo "audit: zv audit did not find the install clean" >&2; exit 1; }
$sha_cmd > /dev/null || { echo "audit: sha256sum failed" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/h.json" "$runs" 3 "" "$zv_cmd" "" "$sha_cmd" ||
  { echo "audit: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$nfiles" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if " audit " in r["command"])
sh = next(r for r in res if "sha256sum" in r["command"])
ratio = zv["median"] / sh["median"]
print("zv audit (plugin, %s files):  median %.1f ms (%d runs)" % (sys.argv[2], zv["median"] * 1e3, len(zv["times"])))
print("sha256sum (the same files):   median %.1f ms (%d runs)" % (sh["median"] * 1e3, len(sh["times"])))
print("time ratio %.3fx (goal <= 1.5x)" % ratio)
paired = sorted(doc["paired_ratios"][0])
print("per-round time ratios: median %.3fx, middle half %.3fx-%.3fx"
      % (paired[len(paired) // 2], paired[len(paired) // 4], paired[(3 * len(paired)) // 4]))
sys.exit(0 if ratio <= 1.5 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
