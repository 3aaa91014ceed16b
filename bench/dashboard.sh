#!/usr/bin/env bash
# The dashboard server under wrk beside nginx (one worker) serving the same
# bytes from a folder: GET /api/health (a small JSON reply) and GET of the
# page's main script, each on kept-alive connections. Prints requests per
# second of both sides and the ratios against the goal of at least 0.8x
# nginx for both. Exits 1 when the goal is missed, 2 when a tool is missing.
# Usage: bench/dashboard.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_setup dashboard "${1:-build}" 1 wrk
seconds="${2:-$(bench_n 10 1)}"
conns="${3:-32}"
threads=2

"$zv" config start --json --port 0 --no-open > "$tmp/zv.out" 2> "$tmp/zv.err" &
zv_pid=$!
nginx_pid=""
trap 'kill "$zv_pid" ${nginx_pid:+"$nginx_pid"} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do [ -s "$tmp/zv.out" ] && break; sleep 0.05; done
[ -s "$tmp/zv.out" ] || bench_die "config start did not report its address" "$tmp/zv.err"
addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["bind_addr"])' "$tmp/zv.out")
script=$(curl -s "http://$addr/" | grep -o 'src="/assets/[^"]*\.js"' | head -1 | sed 's/^src="//; s/"$//')
[ -n "$script" ] || bench_die "the page names no main script"

# nginx gets the same bytes: the health reply and the script as files.
mkdir -p "$tmp/www/api" "$tmp/www/assets"
curl -s "http://$addr/api/health" > "$tmp/www/api/health"
curl -s "http://$addr$script" > "$tmp/www$script"
have_nginx=0
if bench_peer nginx; then
  bench_nginx "$tmp/www" /api/health \
    'location = /api/health { default_type application/json; }' \
    'location /assets/ { types { text/javascript js; } }'
  have_nginx=1
fi

status=0
for path in /api/health "$script"; do
  zv_rps=$(bench_rps "http://$addr$path")
  if [ "$have_nginx" = 1 ]; then
    ref_rps=$(bench_rps "http://127.0.0.1:$nginx_port$path")
    ratio=$(python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$zv_rps" "$ref_rps")
    echo "dashboard: GET $path: zv $zv_rps req/s, nginx $ref_rps req/s, ${ratio}x (goal >= 0.8x)"
    if [ "$bench_smoke" != 1 ] &&
      ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 0.8 else 1)' "$ratio"; then
      status=1
    fi
  else
    echo "dashboard: GET $path: zv $zv_rps req/s"
  fi
done
exit "$status"
