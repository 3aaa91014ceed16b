# Shared start of the side-by-side bench scripts. Source it from the
# script, then call bench_setup:
#   . "$(dirname "$0")/lib.sh"
#   bench_setup NAME "${1:-build}" "${2:-RUNS}" [tool ...]
# It leaves the working directory at the repository and sets repo, zv
# (the built program), runs, tmp (removed on exit) and run (a folder inside
# tmp that every home the programs look at points into). A missing build
# or tool exits 2 with what to do.

bench_die() {  # bench_die MESSAGE [FILE]: prints the message (and the file), exits 1
  echo "$bench_name: $1" >&2
  [ -n "${2:-}" ] && cat "$2" >&2
  exit 1
}

bench_setup() {
  bench_name=$1
  local build=$2
  runs=$3
  shift 3
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  repo=$(pwd)
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac
  zv="$build/zv"
  [ -x "$zv" ] || { echo "$bench_name: build zv first (scripts/build.sh)" >&2; exit 2; }
  local tool
  for tool in python3 "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$bench_name: $tool is needed (scripts/setup-deps.sh)" >&2; exit 2; }
  done
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  run="$tmp/run"
  . "$repo/scripts/temp-homes.sh"
  zv_temp_homes "$run"
  mkdir -p "$HOME"
}

# bench_sidebyside ROUNDS WARMUP PREP ZV_CMD PREP REF_CMD, then
# bench_ratio GOAL ZV_LABEL REF_LABEL: times both (bench/sidebyside.py) and
# prints the ratio; the script's exit status is the goal's.
bench_sidebyside() {
  python3 "$repo/bench/sidebyside.py" "$tmp/h.json" "$@" || bench_die "a timed run failed"
}

bench_ratio() {
  python3 "$repo/bench/ratio.py" "$tmp/h.json" "$@"
}
