#!/usr/bin/env bash
# Installing a kit of 500 hook scripts into a Codex home next to `cp -r` of
# the same script tree, side by side in one run on a warm cache:
#   - zv: `zv kit install hooks500 --target codex --global --local
#     --kits-dir DIR --yes` into a fresh home each run: every script goes
#     through the ownership ladder, is claimed in codex-ownership.json, and
#     its registration is merged into hooks.json;
#   - cp: `cp -r` of the kit's hooks folder into a fresh ~/.codex/hooks.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal (zv at most 3x of
# cp's time). Exits 1 when the goal is missed or a run fails, 2 when a tool
# is missing. Every home the programs look at points into a temporary folder.
# Usage: bench/codexhooks.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build="${1:-build}"
runs="${2:-10}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
zv="$build/zv"
[ -x "$zv" ] || { echo "codexhooks: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "codexhooks: python3 is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run="$tmp/run"
. "$repo/scripts/temp-homes.sh"
zv_temp_homes "$run"

# The kit: 500 node scripts of about 2 KiB, each run by one Stop hook.
python3 - "$tmp/kits/hooks500" <<'PY'
import json, os, sys
root = sys.argv[1]
os.makedirs(os.path.join(root, "hooks"), exist_ok=True)
body = "// " + "x" * 2000 + "\nprocess.exit(0);\n"
exports, groups = [{"path": "hooks/hooks.json"}], []
for i in range(500):
    name = "h%03d.cjs" % i
    with open(os.path.join(root, "hooks", name), "w") as f:
        f.write("#!/usr/bin/env node\n// %d\n" % i + body)
    exports.append({"path": "hooks/" + name})
    groups.append({"type": "command", "command": "node",
                   "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/" + name]})
with open(os.path.join(root, "hooks", "hooks.json"), "w") as f:
    json.dump({"hooks": {"Stop": [{"hooks": groups}]}}, f)
with open(os.path.join(root, "kit.yaml"), "w") as f:
    f.write('name: hooks500\nversion: "1.0.0"\ndescription: five hundred hooks\nexports:\n  hooks:\n')
    for e in exports:
        f.write("    - {path: %s}\n" % e["path"])
PY
echo "kit: $(find "$tmp/kits" -type f | wc -l) files, $(du -sb "$tmp/kits" | cut -f1) bytes"
cat "$tmp"/kits/hooks500/hooks/* > /dev/null

zv_cmd="$zv kit install hooks500 --target codex --global --local --kits-dir $tmp/kits --yes"
cp_cmd="cp -r $tmp/kits/hooks500/hooks $HOME/.codex/hooks"
prep="rm -rf $run && mkdir -p $HOME/.codex"

# One checked run of each before anything is timed.
sh -c "$prep"
if ! $zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  echo "codexhooks: zv kit install failed:" >&2
  cat "$tmp/zv.err" >&2
  exit 1
fi
got=$(find "$HOME/.codex/hooks" -name 'h*.cjs' | wc -l)
[ "$got" -eq 500 ] || { echo "codexhooks: zv wrote $got of the 500 scripts" >&2; exit 1; }
n=$(grep -c "\"command\": \"node '.*/hooks/h[0-9][0-9][0-9].cjs'" "$HOME/.codex/hooks.json" || true)
[ "$n" -eq 500 ] || { echo "codexhooks: hooks.json holds $n of the 500 registrations" >&2; exit 1; }
sh -c "$prep"
$cp_cmd

python3 bench/sidebyside.py "$tmp/h.json" "$runs" 2 "$prep" "$zv_cmd" "$prep" "$cp_cmd" ||
  { echo "codexhooks: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
zv = next(r for r in res if " kit install " in r["command"])
cp = next(r for r in res if r["command"].startswith("cp "))
ratio = zv["median"] / cp["median"]
print("zv kit install (500 hook scripts, codex, global): median %.1f ms" % (zv["median"] * 1000))
print("cp -r of the same hooks folder:                    median %.1f ms" % (cp["median"] * 1000))
print("time %.2fx of cp -r (goal at most 3x)" % ratio)
sys.exit(0 if ratio <= 3 else 1)
PY
