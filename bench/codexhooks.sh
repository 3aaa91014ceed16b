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
# The work folder (kit, homes, both copies) is made under $TMPDIR, /tmp
# when unset: `TMPDIR=/dev/shm bench/codexhooks.sh` times both on tmpfs,
# zv's own work against cp's without the disk's flushes.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup codexhooks "${1:-build}" "${2:-10}"

# The kit: 500 node scripts of about 2 KiB, each run by one Stop hook.
n=$(bench_n 500 10)
python3 - "$tmp/kits/hooks500" "$n" <<'PY'
import json, os, sys
root = sys.argv[1]
os.makedirs(os.path.join(root, "hooks"), exist_ok=True)
body = "// " + "x" * 2000 + "\nprocess.exit(0);\n"
exports, groups = [{"path": "hooks/hooks.json"}], []
for i in range(int(sys.argv[2])):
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
$zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err" ||
  bench_die "zv kit install failed:" "$tmp/zv.err"
got=$(find "$HOME/.codex/hooks" -name 'h*.cjs' | wc -l)
[ "$got" -eq "$n" ] || bench_die "zv wrote $got of the $n scripts"
regs=$(grep -c "\"command\": \"node '.*/hooks/h[0-9][0-9][0-9].cjs'" "$HOME/.codex/hooks.json" || true)
[ "$regs" -eq "$n" ] || bench_die "hooks.json holds $regs of the $n registrations"
sh -c "$prep"
$cp_cmd

bench_sidebyside "$runs" 2 "$prep" "$zv_cmd" "$prep" "$cp_cmd"

bench_ratio 3 "zv kit install (500 hook scripts, codex, global)" "cp -r of the same hooks folder"
