#!/usr/bin/env bash
# Builds every parser fuzz harness of tests/fuzz with Debian's clang
# (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs them
# side by side, each from its seed corpus for a bounded time.
#   scripts/fuzz.sh [seconds] [harness ...]   (default 60 seconds each, all)
# With ZV_FUZZ_RUNS set, each harness runs that many inputs from a fixed
# seed (ZV_FUZZ_SEED, default 1) within the same time bound: the test suite
# runs so, and a given commit then passes or fails the same way every time
# (as long as the bound does not stop a harness first, which is reported);
# a run without it explores from a new seed each time.
# Inputs that found new coverage go to build-fuzz/corpus/<harness>/ (the
# repository's corpus is only read); a crash or failed property leaves its
# input in build-fuzz/crashes/ and makes the script fail: add that input to
# tests/fuzz/corpus/<harness>/ with the fix, so the replay test keeps it.
#
# Every parser that reads outside input has a libFuzzer harness,
# tests/fuzz/<name>_fuzz.cpp, with a seed corpus in tests/fuzz/corpus/<name>/
# that holds the known hostile shapes (zip-slip names, PAX and GNU long names,
# links and devices, deep nesting, invalid UTF-8, duplicate keys, huge
# numbers): the JSON module (json), the YAML reader (yaml), kit.yaml
# (kityaml), SKILL.md front matter and skill.yaml (skillmd), the hook manifest
# (hooksjson), the tar.gz reader (targz), the config.toml line editor (toml),
# the .env reader (dotenv), the vault protocol's documents (zvv1), age files
# (age), the transcript readers of insight/sessions (transcript: the fast JSON
# scanner, the line reader, the line parser, the cwd search and a whole file's
# summary) and OpenCode's JSONC splicer (jsonc). Each checks a cheap property
# besides "no crash" where one exists: JSON and YAML read back what they
# write; the TOML editor keeps every line it was not asked to change; the tar
# reader gives the same verdict however its input is split and writes only
# files and folders below its root; the transcript scanner accepts what the
# JSON module accepts and reads the same members, strings and integers from
# it; a JSONC member set or removed changes the document's JSON by exactly
# that member.
#
# scripts/fuzz.sh [seconds] [harness...] builds them with Debian's clang
# (ZV_FUZZ=ON with the sanitizers, line tables, -O1, only the libraries each
# harness links; build-fuzz/) and runs each from its corpus. Inputs with new
# coverage stay in build-fuzz/corpus/; a failing input lands in
# build-fuzz/crashes/ and fails the run. A fixed failure's input goes into the
# harness's corpus with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(json yaml kityaml skillmd hooksjson targz toml dotenv zvv1 age transcript jsonc)
fi

cc="" cxx=""
for v in 16 15 ""; do
  if command -v "clang++${v:+-$v}" >/dev/null 2>&1; then
    cc="clang${v:+-$v}" cxx="clang++${v:+-$v}"
    break
  fi
done
[ -n "$cxx" ] || { echo "fuzz: clang is not installed (scripts/setup-deps.sh)" >&2; exit 2; }

dir="${ZV_FUZZ_DIR:-build-fuzz}"
mkdir -p "$dir"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' >"$dir/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" 2>/dev/null; then
  echo "fuzz: $cxx has no libFuzzer or sanitizer runtime (libclang-rt dev package)" >&2
  exit 2
fi

# A small tree: line tables only, light optimisation (coverage stays
# precise), and only the libraries the harnesses link.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zv-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZV_SANITIZE=ON -DZV_FUZZ=ON -DZV_TESTS=OFF \
    >/dev/null
fi
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "zv_fuzz_$h"); done
cmake --build "$dir" -j "${ZV_JOBS:-$(nproc)}" "${targets[@]}"

mkdir -p "$dir/crashes" "$dir/tmp"
fixed=()
if [ -n "${ZV_FUZZ_RUNS:-}" ]; then fixed=(-runs="$ZV_FUZZ_RUNS" -seed="${ZV_FUZZ_SEED:-1}"); fi
# One harness: its run, its log in $dir/<harness>.log, its status in
# $dir/<harness>.rc. The harnesses run side by side (ZV_FUZZ_JOBS at a
# time, default the number of processors): each is its own process with its
# own seed, inputs and corpus folder, so running them together changes
# nothing of what a fixed run tries.
fuzz_one() {
  local h=$1 seeds="tests/fuzz/corpus/$1" work="$dir/corpus/$1" rc=0
  local inputs=("$work" "$seeds")
  if [ ${#fixed[@]} -gt 0 ]; then
    # A fixed run starts from the repository's seeds alone, named in sorted
    # order: the order a folder lists its files in differs from one file
    # system to the next, and with it the inputs libFuzzer would try.
    work="$dir/corpus-fixed/$h"
    rm -rf "$work"
    find "$PWD/$seeds" -type f | LC_ALL=C sort | paste -sd, - > "$dir/$h.seeds"
    inputs=("$work" -seed_inputs=@"$dir/$h.seeds")
  fi
  mkdir -p "$work" "$dir/tmp/$h"
  local max_len=8192
  [ "$h" = targz ] && max_len=16384
  TMPDIR="$PWD/$dir/tmp/$h" \
    ASAN_SYMBOLIZER_PATH="$(command -v "llvm-symbolizer${cxx#clang++}" || command -v llvm-symbolizer || true)" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$dir/tests/fuzz/zv_fuzz_$h" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
      -rss_limit_mb=2048 "${fixed[@]}" -print_final_stats=1 -artifact_prefix="$dir/crashes/$h-" \
      "${inputs[@]}" >"$dir/$h.log" 2>&1 || rc=$?
  echo "$rc" > "$dir/$h.rc"
}

jobs_max="${ZV_FUZZ_JOBS:-$(nproc)}"
echo "fuzz: ${#harnesses[@]} harnesses for at most ${seconds}s each, $jobs_max at a time"
start=$(date +%s)
running=0
for h in "${harnesses[@]}"; do
  rm -f "$dir/$h.rc"
  if [ "$running" -ge "$jobs_max" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$h" &
  running=$((running + 1))
done
wait || true

failed=()
for h in "${harnesses[@]}"; do
  if [ "$(cat "$dir/$h.rc" 2>/dev/null)" != "0" ]; then
    failed+=("$h")
    echo "fuzz: $h failed:" >&2
    tail -n 60 "$dir/$h.log" >&2
    # The failing input itself, for a run whose tree is removed (CI).
    for f in "$dir/crashes/$h-"*; do
      [ -f "$f" ] && { echo "fuzz: $f (base64):" >&2; base64 -w0 "$f" >&2; echo >&2; }
    done
  else
    echo "fuzz: $h $(grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$dir/$h.log" | tr '\n' ' ')"
    # A fixed run that the time bound stopped short tried fewer inputs than
    # its count: its verdict is not the fixed one.
    done_units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$h.log")
    if [ -n "${ZV_FUZZ_RUNS:-}" ] && [ -n "$done_units" ] && [ "$done_units" -lt "$ZV_FUZZ_RUNS" ]; then
      echo "fuzz: $h: the ${seconds}s bound stopped it after $done_units of $ZV_FUZZ_RUNS inputs" >&2
    fi
  fi
done
echo "fuzz: the harnesses took $(( $(date +%s) - start )) s"

if [ "${CI:-}" = "true" ]; then rm -rf "$dir"; fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $dir/crashes/)" >&2
  exit 1
fi
echo "fuzz: ${#harnesses[@]} harnesses ran clean, at most ${seconds}s each"
