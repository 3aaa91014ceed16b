#!/usr/bin/env bash
# What the background push costs a secret change: `zv secrets set` on a home
# whose sync is enabled for its store, next to the same set with --no-push,
# side by side in one run (bench/sidebyside.py, the order alternating). The
# pushed set reads the sync config, the last outcome and the push lock, and
# starts the detached child; neither waits for a push. The goal is at most
# 3 ms more for the pushed set (medians). Exits 1 when the goal is missed or
# a run fails, 2 when a tool is missing.
# Usage: bench/autopush.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup autopush "${1:-build}" "${2:-50}" dbus-daemon gnome-keyring-daemon gdbus
bench_keyring

home="$ZOLVANE_HOME"
index="$home/secrets/index.json"
mkdir -p "$home/secrets/sync"
chmod 700 "$home/secrets/sync"
# An enabled sync config for the default keychain store of this home. The
# child it starts finds no sign-in and records that; the set never waits.
cat > "$home/secrets/sync/config.json" <<JSON
{"schema_version":1,"enabled":true,"install_id":"AAAAAAAAAAAAAAAAAAAAAA","vault_origin":"https://vault.example.com","registry_url":"","vault_id":"AQAAAAAAAAAAAAAAAAAAAA","device_id":"AgAAAAAAAAAAAAAAAAAAAA","account":"bench@example.com","setup_state":"complete","store_target":{"backend":"keychain","index_path":"$index","keystore_backend":"keychain"},"accept_sealed":false}
JSON
chmod 600 "$home/secrets/sync/config.json"
echo value | "$zv" secrets set BENCH_AUTOPUSH --value=- --no-push >/dev/null ||
  bench_die "a first set failed (is a keyring running?)"
"$zv" secrets sync status --json | tee "$tmp/status" | grep -q '"enabled": true' ||
  bench_die "the bench's sync config was not taken as enabled" "$tmp/status"

echo value > "$tmp/value"
pushed="$zv secrets set BENCH_AUTOPUSH --force --value-file $tmp/value --quiet"
plain="$zv secrets set BENCH_AUTOPUSH --force --value-file $tmp/value --quiet --no-push"
bench_sidebyside "$runs" 3 "" "$pushed" "" "$plain"

python3 - "$tmp/h.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
pushed, plain = doc["results"][0], doc["results"][1]
extra = (pushed["median"] - plain["median"]) * 1e3
print("set with the background push: median %.2f ms (%d runs)" % (pushed["median"] * 1e3, len(pushed["times"])))
print("set with --no-push:           median %.2f ms (%d runs)" % (plain["median"] * 1e3, len(plain["times"])))
print("the push costs %.2f ms (goal at most 3 ms)" % extra)
sys.exit(0 if extra <= 3.0 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
