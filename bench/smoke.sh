#!/usr/bin/env bash
# Every bench script once in smoke mode (ZV_BENCH_SMOKE=1): one short round
# on a tiny corpus with no goal held to, so that a bench whose driver no
# longer builds or whose commands no longer run fails the test command
# instead of rotting unseen. A script that exits 2 (a tool it needs is
# missing) is reported and skipped, and fails the run with
# ZV_REQUIRE_RUNTIMES=1; a reference tool that is missing only leaves out
# that side, zv's side still runs.
# Usage: bench/smoke.sh [build-dir] [script ...]   (default: build, every script)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
scripts=("$@")
if [ ${#scripts[@]} -eq 0 ]; then
  for f in bench/*.sh; do
    case "$f" in bench/lib.sh|bench/smoke.sh) ;; *) scripts+=("$(basename "$f" .sh)") ;; esac
  done
fi
log="${TMPDIR:-/tmp}/zv-bench-smoke.$$"
mkdir -p "$log"
trap 'rm -rf "$log"' EXIT
failed=() skipped=()
start=$(date +%s)
for name in "${scripts[@]}"; do
  # The scripts that take a program rather than a build folder.
  case "$name" in
    startup|secrets-list|mcpverify) args=("$build/zv") ;;
    redact) args=("$build/bench/redact/zv_redact_bench") ;;
    secrets-identify) args=("$build/bench/secrets/zv_secrets_identify_bench") ;;
    secrets-redact) args=("$build/bench/secrets/zv_secrets_redact_bench") ;;
    secrets-vault) args=("$build/bench/secrets/zv_secrets_vault_bench") ;;
    zvv1-membership) args=("$build/bench/zvv1/zv_zvv1_bench") ;;
    *) args=("$build") ;;
  esac
  s=$(date +%s)
  rc=0
  ZV_BENCH_SMOKE=1 timeout 300 "bench/$name.sh" "${args[@]}" > "$log/$name" 2>&1 || rc=$?
  took=$(( $(date +%s) - s ))
  case "$rc" in
    0) echo "bench smoke: $name ok (${took} s)" ;;
    2) echo "bench smoke: $name skipped: $(tail -n 1 "$log/$name")"
       skipped+=("$name") ;;
    *) echo "bench smoke: $name FAILED (exit $rc after ${took} s):"
       tail -n 30 "$log/$name"
       failed+=("$name") ;;
  esac
done
echo "bench smoke: ${#scripts[@]} scripts in $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench smoke: failed: ${failed[*]}" >&2
  exit 1
fi
if [ ${#skipped[@]} -gt 0 ] && [ "${ZV_REQUIRE_RUNTIMES:-}" = "1" ]; then
  echo "bench smoke: skipped with ZV_REQUIRE_RUNTIMES=1: ${skipped[*]}" >&2
  exit 1
fi
