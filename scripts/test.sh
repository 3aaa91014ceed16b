#!/usr/bin/env bash
# Sets up a fresh machine, checks the layers, and runs the whole test suite
# twice: once on the normal build (then every bench script in smoke mode),
# once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then every parser fuzz harness runs for a
# short bounded time (ZV_SKIP_FUZZ=1 leaves it out); last, the tests that
# start threads run once more under ThreadSanitizer (ZV_SKIP_TSAN=1 leaves
# it out). Each pass's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
times=()
pass_start=$(date +%s)
pass_done() {  # pass_done NAME: the time since the previous pass ended
  local now
  now=$(date +%s)
  times+=("$1 $((now - pass_start)) s")
  echo "test: $1 took $((now - pass_start)) s"
  pass_start=$now
}
trap '[ ${#times[@]} -eq 0 ] || printf "test: %s\n" "${times[@]}"' EXIT
# run_ctest DIR LABEL CTEST-ARGS...: the tests of one build tree, then how
# many skipped and why (scripts/test-summary.py); with ZV_REQUIRE_RUNTIMES=1
# a test that skipped for want of a program the setup installs fails the run.
run_ctest() {
  local dir="$1" label="$2" rc=0 require=()
  shift 2
  [ "${ZV_REQUIRE_RUNTIMES:-}" = "1" ] && require=(--require)
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --output-junit "$PWD/ctest-junit.xml" "$@") || rc=$?
  scripts/test-summary.py "${require[@]}" --label "$label" "$dir/ctest-junit.xml" || { [ "$rc" -ne 0 ] || rc=1; }
  return "$rc"
}
scripts/setup-deps.sh
scripts/setup-runtimes.sh
scripts/setup-mcp-servers.sh
scripts/setup-bench-refs.sh
# The agent programs and zv's Node helpers run under the pinned Node, not
# the machine's (scripts/pinned-node.sh).
. scripts/pinned-node.sh
zv_pinned_node "$PWD"
if [ -n "${ZV_TEST_NODE:-}" ]; then
  echo "test: Node $("$ZV_TEST_NODE" --version) ($ZV_TEST_NODE)"
fi
# The pinned agent programs, ccusage and the MCP server, for the tests that
# show they accept what zv writes (scripts/test-programs.sh): required with
# ZV_REQUIRE_RUNTIMES=1, as .ci/run sets it.
. scripts/test-programs.sh
zv_test_programs "$PWD"
pass_done setup
# Includes point down the layers only, and every package is reached from
# src/app or listed as not wired yet (docs/ARCHITECTURE.md).
scripts/check-layers.py
scripts/check-live.py
# Opening comments stay short and the map within its line budget (design
# notes go to docs/design/).
scripts/check-comments.py
# The Windows-only files and every file with a Windows branch, compiled for
# Windows with mingw-w64 (nothing is linked: scripts/check-windows.py).
scripts/check-windows.py
# Every line of src/ changed since the naming rule was adopted follows it
# (clang-tidy's identifier naming; docs/ARCHITECTURE.md, "Names").
scripts/check-naming.py
scripts/build.sh
# The page's request rules (token, header, error line) under node's runner.
if command -v node >/dev/null 2>&1; then (cd web/dashboard && node --test src/api.test.js src/lib/lib.test.js src/lib/bridgetransport.test.js); fi
# What the link of zv drops: a file losing most of its code is listed with
# what will reach it (scripts/check-link-live.py, over the build just made).
scripts/check-link-live.py
run_ctest "${ZV_BUILD_DIR:-build}" "normal build" --timeout 300
pass_done "normal build and tests"
# Every bench script once, in smoke mode: a bench that no longer builds or
# runs fails here (bench/smoke.sh; no speed is asserted).
bench/smoke.sh "${ZV_BUILD_DIR:-build}"
pass_done "bench smoke runs"
if [ "${ZV_SKIP_SANITIZE:-}" != "1" ]; then
  # On CI the normal tree has served its purpose; its disk goes to the next.
  # What its tests left for people to look at (the page and window
  # screenshots) moves first to artifacts/, the folder CI keeps.
  if [ "${CI:-}" = "true" ]; then
    if [ -d "${ZV_BUILD_DIR:-build}/artifacts" ]; then
      mkdir -p artifacts && cp -a "${ZV_BUILD_DIR:-build}/artifacts/." artifacts/
    fi
    rm -rf "${ZV_BUILD_DIR:-build}"
  fi
  scripts/build.sh --sanitize
  ASAN_OPTIONS=detect_leaks=1:handle_sigill=1 LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest "${ZV_BUILD_DIR:-build}-asan" "sanitizers" --timeout 600
  if [ "${CI:-}" = "true" ]; then rm -rf "${ZV_BUILD_DIR:-build}-asan"; fi
  pass_done "sanitizers build and tests"
fi
if [ "${ZV_SKIP_FUZZ:-}" != "1" ]; then
  # A fixed number of inputs from a fixed seed, so the suite's verdict does
  # not change from run to run: the harnesses run side by side, and the time
  # bound (ZV_FUZZ_SECONDS) is only a cap for a machine far slower than
  # usual, well above what the slowest harness takes for its inputs.
  # Exploring is scripts/fuzz.sh without ZV_FUZZ_RUNS. The fuzz tree is
  # removed afterwards on CI.
  ZV_FUZZ_RUNS="${ZV_FUZZ_RUNS:-30000}" \
    scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-300}" json yaml kityaml skillmd hooksjson targz toml dotenv zvv1 age transcript jsonc
  pass_done "fuzzing"
fi
if [ "${ZV_SKIP_TSAN:-}" != "1" ]; then
  # Only the tests that drive code starting threads, derived from the
  # sources (scripts/tsan-tests.py fails when a file that starts threads has
  # no test here): one line per test program, "program gtest-filter".
  mapfile -t tsan_runs < <(scripts/tsan-tests.py)
  [ ${#tsan_runs[@]} -gt 0 ] || { echo "test: scripts/tsan-tests.py failed" >&2; exit 1; }
  tsan_targets=()
  for run in "${tsan_runs[@]}"; do tsan_targets+=("--target=${run%% *}"); done
  scripts/build.sh --tsan "${tsan_targets[@]}"
  for run in "${tsan_runs[@]}"; do
    (cd "${ZV_BUILD_DIR:-build}-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
       "./tests/${run%% *}" --gtest_filter="${run#* }" --gtest_brief=1)
  done
  pass_done "ThreadSanitizer build and tests"
fi
