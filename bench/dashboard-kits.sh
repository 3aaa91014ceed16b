#!/usr/bin/env bash
# The dashboard's kit list under wrk beside nginx (one worker) serving the
# same reply bytes from a file: GET /api/kits over a kits folder of 40 kits
# (core and 40 listed kits of two skills each), read once before the run so
# that the files are warm, on kept-alive connections. Prints requests per
# second of both sides and the ratio against the goal of at least 0.5x
# nginx. Exits 1 when the goal is missed or the reply is not the 40 kits,
# 2 when a tool is missing.
# Usage: bench/dashboard-kits.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_setup dashboard-kits "${1:-build}" 1 wrk curl
seconds="${2:-$(bench_n 10 1)}"
conns="${3:-32}"
threads=2

kits="$tmp/kits"
mkdir -p "$kits/core"
printf 'name: core\nversion: 1.0.0\ndescription: The base kit\n' > "$kits/core/kit.yaml"
for i in $(seq -w 1 40); do
  k="$kits/kit$i"
  mkdir -p "$k/skills/plan" "$k/skills/review"
  printf 'name: kit%s\nversion: 1.0.%s\ndescription: Bench kit %s\nexports:\n  skills:\n    - {name: plan, path: skills/plan}\n    - {name: review, path: skills/review}\n' \
    "$i" "$i" "$i" > "$k/kit.yaml"
  printf -- '---\nname: Plan\ndescription: Plans the work\n---\nbody\n' > "$k/skills/plan/SKILL.md"
  printf -- '---\nname: Review\ndescription: Reviews the work\n---\nbody\n' > "$k/skills/review/SKILL.md"
done

ZOLVANE_KITS_DIR="$kits" "$zv" config start --json --port 0 --no-open > "$tmp/zv.out" 2> "$tmp/zv.err" &
zv_pid=$!
nginx_pid=""
trap 'kill "$zv_pid" ${nginx_pid:+"$nginx_pid"} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do [ -s "$tmp/zv.out" ] && break; sleep 0.05; done
[ -s "$tmp/zv.out" ] || bench_die "config start did not report its address" "$tmp/zv.err"
addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["bind_addr"])' "$tmp/zv.out")

mkdir -p "$tmp/www/api"
curl -sf "http://$addr/api/kits" > "$tmp/www/api/kits" || bench_die "GET /api/kits failed" "$tmp/zv.err"
total=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["total"])' "$tmp/www/api/kits")
[ "$total" = 40 ] || bench_die "GET /api/kits listed $total kits, not 40" "$tmp/www/api/kits"

have_nginx=0
if bench_peer nginx; then
  bench_nginx "$tmp/www" /api/kits \
    'location = /api/kits { default_type application/json; }'
  cmp -s "$tmp/www/api/kits" <(curl -s "http://127.0.0.1:$nginx_port/api/kits") ||
    bench_die "nginx does not serve the same bytes"
  have_nginx=1
fi

status=0
zv_rps=$(bench_rps "http://$addr/api/kits")
if [ "$have_nginx" = 1 ]; then
  ref_rps=$(bench_rps "http://127.0.0.1:$nginx_port/api/kits")
  ratio=$(python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$zv_rps" "$ref_rps")
  echo "dashboard-kits: GET /api/kits (40 kits): zv $zv_rps req/s, nginx $ref_rps req/s, ${ratio}x (goal >= 0.5x)"
  if [ "$bench_smoke" != 1 ] &&
    ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 0.5 else 1)' "$ratio"; then
    status=1
  fi
else
  echo "dashboard-kits: GET /api/kits (40 kits): zv $zv_rps req/s"
fi
exit "$status"
