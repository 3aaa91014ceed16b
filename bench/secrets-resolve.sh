#!/usr/bin/env bash
# One end-to-end `zv secrets resolve` (caller walk and fingerprint of a 300 MB
# agent program with the fingerprint cache emptied before every run, store,
# grants, ledger row, value out) beside `openssl dgst -sha256` of the same
# file. Both are started by the same agent process (a copy of bash named
# claude, padded to 300 MB), so each side pays the same start-up. The value
# lives in gnome-keyring on a private session bus. Wall time round by round,
# the order alternating (bench/sidebyside.py; medians). Goal: at most 1.2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/secrets-resolve.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup secrets-resolve "${1:-build}" "${2:-7}" dbus-daemon gnome-keyring-daemon gdbus openssl
bench_keyring

agent="$tmp/agent/claude"
mkdir -p "$tmp/agent"
cp /bin/bash "$agent"
head -c $(($(bench_n 300 1) * 1024 * 1024)) /dev/urandom >> "$agent"  # an ELF runs with bytes after its segments
chmod 755 "$agent"
cat "$agent" > /dev/null

printf 'sk_live_BenchValue0123456789' | "$zv" secrets set BENCH_REF --value=- > /dev/null
fp=$(openssl dgst -sha256 "$agent" | awk '{print "sha256:" $NF}')
"$zv" secrets grant BENCH_REF --agent "$fp" --project default --persist > /dev/null
cache="$ZOLVANE_HOME/secrets/caller-fingerprints.json"
resolve="$zv secrets resolve BENCH_REF --json --project default"
"$agent" -c "$resolve; exit \$?" > "$tmp/first.out" || true
grep -Eq '"value": ?"sk_live_BenchValue0123456789"' "$tmp/first.out" ||
  bench_die "the agent was not released the value" "$tmp/first.out"

bench_sidebyside "$runs" 1 \
  "rm -f '$cache'" "$agent -c '$resolve >/dev/null; exit \$?'" \
  "" "$agent -c 'openssl dgst -sha256 $agent >/dev/null; exit \$?'"
bench_ratio 1.2 "resolve under a 300 MB agent" "openssl dgst -sha256 of it"
