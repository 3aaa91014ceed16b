# Shared start of the bench scripts: every one sources it (for smoke mode
# and the pinned Node); the side-by-side ones then call bench_setup:
#   . "$(dirname "$0")/lib.sh"
#   bench_setup NAME "${1:-build}" "${2:-RUNS}" [tool ...]
# It leaves the working directory at the repository and sets repo, zv
# (the built program), runs, tmp (removed on exit) and run (a folder inside
# tmp that every home the programs look at points into). A missing build
# or tool exits 2 with what to do.

# Smoke mode (ZV_BENCH_SMOKE=1, as bench/smoke.sh runs every script): one
# short round on a tiny corpus, so that a bench that no longer builds or
# runs is seen by the test command; no goal is held to and nothing measured
# means anything. `bench_n FULL SMOKE` prints the size to use,
# `bench_runs WARMUP RUNS` hyperfine's run options.
bench_smoke=0
[ "${ZV_BENCH_SMOKE:-}" = "1" ] && bench_smoke=1
bench_n() { if [ "$bench_smoke" = 1 ]; then echo "$2"; else echo "$1"; fi; }
bench_runs() {
  if [ "$bench_smoke" = 1 ]; then echo "--warmup 0 --runs 1"; else echo "--warmup $1 --runs $2"; fi
}
# bench_peer TOOL: true when the reference tool is there; in smoke mode a
# missing one is only noted (zv's side still runs), otherwise it is needed.
bench_peer() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$bench_smoke" = 1 ]; then
    echo "${bench_name:-bench}: smoke: $1 is not installed, its side is left out" >&2
    return 1
  fi
  echo "${bench_name:-bench}: $1 is needed (scripts/setup-deps.sh)" >&2
  exit 2
}

# The scripts whose zv side is a driver program built with the tree:
# bench_driver NAME PROGRAM names the bench and exits 2, with what to do,
# when the program is not built; bench_tmp makes tmp, removed on exit;
# bench_pymodule MODULE exits 2 when python3 lacks the reference's module.
bench_driver() {
  bench_name=$1
  [ -x "$2" ] || { echo "$1: build first (cmake --build build --target $(basename "$2"))" >&2; exit 2; }
}
bench_tmp() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
}
# bench_driver_home NAME PROGRAM: bench_driver with hyperfine checked, then
# tmp holding an empty private HOME and ZOLVANE_HOME ($home).
bench_driver_home() {
  bench_driver "$1" "$2"
  command -v hyperfine >/dev/null || { echo "$1: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }
  bench_tmp
  home="$tmp/home/.zolvane"
  export HOME="$tmp/home" ZOLVANE_HOME="$home"
  mkdir -p "$HOME"
  chmod 700 "$HOME"
}
bench_pymodule() {
  python3 -c "import $1" 2>/dev/null || { echo "${bench_name:-bench}: python3 $1 is needed (scripts/setup-deps.sh)" >&2; exit 2; }
}

bench_die() {  # bench_die MESSAGE [FILE]: prints the message (and the file), exits 1
  echo "$bench_name: $1" >&2
  [ -n "${2:-}" ] && cat "$2" >&2
  exit 1
}

# bench_args NAME BUILD RUNS: names the bench, leaves the working directory
# at the repository and sets repo, build (made absolute) and runs (1 in
# smoke mode); what the driver benches start with.
bench_args() {
  bench_name=$1
  build=$2
  runs=$3
  [ "$bench_smoke" = 1 ] && runs=1
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  repo=$(pwd)
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac
}

# bench_needs TOOL ...: exits 2 naming the first tool that is missing.
bench_needs() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$bench_name: $tool is needed (scripts/setup-deps.sh)" >&2; exit 2; }
  done
}

bench_setup() {
  bench_args "$1" "$2" "$3"
  shift 3
  zv="$build/zv"
  [ -x "$zv" ] || { echo "$bench_name: build zv first (scripts/build.sh)" >&2; exit 2; }
  bench_needs python3 "$@"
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

# bench_global_kit_install (after bench_setup): the 200-skill kit of
# bench/skillkit.py installed for Claude Code in the user's home from a
# project at $run/proj; the install's files, NUL-separated, in $tmp/files
# and their count in nfiles. Exits 1 when the install fails.
bench_global_kit_install() {
  mkdir -p "$HOME" "$run/proj"
  unset ZOLVANE_PLUGIN_DIR
  python3 "$repo/bench/skillkit.py" "$tmp/kits/bench"
  if ! (cd "$run/proj" && "$zv" kit install bench --target claude-code --local --kits-dir "$tmp/kits" \
        --global) > "$tmp/install.out" 2> "$tmp/install.err"; then
    bench_die "zv kit install --global failed:" "$tmp/install.err"
  fi
  local life="$ZOLVANE_HOME/adapters/claude-code/bench"
  [ -f "$life/.zolvane/native-skill-paths.json" ] || bench_die "no native install at $life"
  python3 - "$life/.zolvane/native-skill-paths.json" "$life" "$tmp/files" <<'PY'
import json, os, sys
paths = json.load(open(sys.argv[1]))
for d, _, fs in os.walk(sys.argv[2]):
    paths += [os.path.join(d, f) for f in fs]
open(sys.argv[3], "wb").write(b"".join(p.encode() + b"\0" for p in sorted(set(paths))))
PY
  nfiles=$(tr -cd '\0' < "$tmp/files" | wc -c)
  echo "install: $nfiles files"
}

# The agent programs and zv's Node helpers a bench starts run under the
# pinned Node (scripts/pinned-node.sh).
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/pinned-node.sh"
zv_pinned_node "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# bench_keyring: a private session bus with gnome-keyring's Secret Service
# on it, unlocked, for benches over the keychain backend; both daemons end
# with the script (after bench_setup, whose trap it extends).
bench_keyring() {
  export XDG_RUNTIME_DIR="$run/xdg-run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$tmp/addr" 4>"$tmp/pid" 2>/dev/null
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/addr")"
  bench_bus_pid=$(head -n1 "$tmp/pid")
  printf 'bench password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gdbus wait --session --timeout 60 org.freedesktop.secrets
  bench_keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | tr -dc 0-9)
  trap 'kill "$bench_keyring_pid" "$bench_bus_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
}

# A busy machine of the bench's own making, for the second round of the
# benches that must hold their goal where agents run them: `bench_load_start`
# keeps every core busy with a shell loop (nproc copies, or $1), and
# `bench_load_stop` ends them. Each loop also ends by itself once the bench
# script is gone, so a bench killed half-way leaves no spinning shells behind.
# In smoke mode it starts nothing: smoke runs only show that a bench runs.
bench_load_pids=""
bench_load_start() {
  [ "$bench_smoke" = 1 ] && return 0
  local n=${1:-$(nproc)} owner=$$ i
  for i in $(seq "$n"); do
    ( while kill -0 "$owner" 2>/dev/null; do
        j=0; while [ $j -lt 20000 ]; do j=$((j + 1)); done
      done ) &
    bench_load_pids="$bench_load_pids $!"
  done
  sleep 1   # let the scheduler see them before anything is timed
}
bench_load_stop() {
  [ -n "$bench_load_pids" ] || return 0
  # shellcheck disable=SC2086
  kill $bench_load_pids 2>/dev/null || true
  wait $bench_load_pids 2>/dev/null || true
  bench_load_pids=""
}

# bench_nginx WWW PROBE [LOCATION ...]: a one-worker nginx on a free
# loopback port serving the files below WWW (state and logs in $tmp/nginx),
# the reference the HTTP benches hold zv's server to; each LOCATION is one
# `location` line of its server block. Sets nginx_port and nginx_pid (the
# caller's trap ends it) once PROBE answers.
bench_nginx() {
  local www=$1 probe=$2 d
  shift 2
  mkdir -p "$tmp/nginx"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  {
    cat <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
CONF
    printf '    %s\n' "$@"
    printf '  }\n}\n'
  } > "$tmp/nginx/nginx.conf"
  # Its worker may run as another user (under root): it must read the files,
  # and enter every folder from $tmp down.
  chmod -R a+rX "$www"
  d=$www
  while [ "$d" != "$tmp" ] && [ "$d" != / ]; do d=$(dirname "$d"); chmod a+x "$d"; done
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" 2> "$tmp/nginx/stderr" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port$probe" >/dev/null && break; sleep 0.05; done
  curl -sf "http://127.0.0.1:$nginx_port$probe" >/dev/null || bench_die "nginx did not start" "$tmp/nginx/error.log"
}

# bench_rps URL: wrk's requests per second at the script's $threads and
# $conns for $seconds.
bench_rps() {
  wrk -t"$threads" -c"$conns" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
