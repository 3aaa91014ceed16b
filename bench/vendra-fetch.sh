#!/usr/bin/env bash
# Fetching a signed 4,000-file release (an uncompressed tar of about 31 MiB)
# from a loopback registry into an empty folder as the registry client does
# (the manifest verified, the artifact proved against its signed size and
# digest and kept in the client's cache, every file proved against the
# signed list, then each created exclusively below an anchored root),
# against `curl -so a.tar URL && openssl dgst -sha256 a.tar && tar -xf a.tar
# -C out` on the same server and file, side by side in one run
# (bench/sidebyside.py). Both start from an empty folder and an empty cache
# each round, and both run through sh -c. Prints both times and their
# ratio; the goal is at most 1.5x. Exits 1 when the goal is missed or a run
# fails, 2 when the build or a tool is missing.
# Usage: bench/vendra-fetch.sh [build-dir] [rounds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup vendra-fetch "${1:-build}" "${2:-15}" curl openssl tar
bench="$(dirname "$zv")/bench/vendra/zv_vendra_fetch_bench"
bench_driver vendra-fetch "$bench"

read -r path size < <("$bench" gen "$tmp/reg" "$(bench_n 4000 40)" "$(bench_n 30000000 300000)")
echo "artifact: $size bytes"
"$bench" serve "$tmp/reg" > "$tmp/port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(head -n1 "$tmp/port")
[ -n "$port" ] || bench_die "the loopback registry did not start"
url="http://127.0.0.1:$port$path"

zv_cmd="$bench fetch $tmp/reg $port $tmp/out $tmp/cache"
ref_cmd="curl --noproxy '*' -so $tmp/a.tar $url && openssl dgst -sha256 $tmp/a.tar && tar -xf $tmp/a.tar -C $tmp/ref"
zv_prep="rm -rf $tmp/out $tmp/cache && mkdir $tmp/out"
ref_prep="rm -rf $tmp/ref $tmp/a.tar && mkdir $tmp/ref"

# One untimed run of each: both must write the same files.
sh -c "$zv_prep" && "$bench" fetch "$tmp/reg" "$port" "$tmp/out" "$tmp/cache" >/dev/null 2>"$tmp/zv.err" ||
  bench_die "the fetch failed" "$tmp/zv.err"
sh -c "$ref_prep" && sh -c "$ref_cmd" >/dev/null || bench_die "the reference failed"
diff -r "$tmp/out" "$tmp/ref" >/dev/null || bench_die "the fetched tree differs from what tar unpacked"
echo "files: $(find "$tmp/out" -type f | wc -l)"

echo "machine load: $(uptime | sed 's/.*load average/load average/')"
bench_sidebyside "$runs" 2 "$zv_prep" "sh -c \"$zv_cmd 2>/dev/null\"" "$ref_prep" "sh -c \"$ref_cmd\""
bench_ratio 1.5 "zv Fetch" "curl + openssl dgst + tar -x"
