#!/usr/bin/env bash
# The executable update's dry run of a 200 MiB artifact next to curl and
# sha256sum, measured side by side in one run against the same loopback
# host (python3's http.server). zv's side is the dry run `zv self-update
# --dry-run` makes on a release build: resolve the signed channel pointer
# and manifest, download the artifact into a throw-away folder while hashing
# it, check size and digest, remove the folder. The reference is
# `curl -s -o f URL && sha256sum f`. Rounds alternate which side goes first;
# the ratio is the median of the pairs' ratios (target <= 1.3x).
# Usage: bench/selfupdate.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_selfupdate_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-7}"
[ "$bench_smoke" = 1 ] && rounds=1
driver="$build/bench/zv_selfupdate_bench"
bench_driver selfupdate "$driver"
bench_peer curl
bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane" TMPDIR="$tmp/t"
mkdir -p "$HOME" "$TMPDIR" "$tmp/site/artifacts"
size=$(bench_n 209715200 1048576)
head -c "$size" /dev/urandom > "$tmp/site/artifacts/zv"
printf '#!/bin/sh\necho zv 1.0.0\n' > "$tmp/bin-zv" && mkdir -p "$tmp/bin" && mv "$tmp/bin-zv" "$tmp/bin/zv" && chmod 755 "$tmp/bin/zv"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$tmp/site" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
url="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf -o /dev/null "$url/" && break; sleep 0.1; done
while IFS= read -r line; do export "$line"; done < <("$driver" publish "$tmp/site" "$url" 1.1.0)
export ZOLVANE_BINARY_UPDATE_URL="$url"
cat "$tmp/site/artifacts/zv" > /dev/null

now() { date +%s%N; }
zv_once() { local t=$(now); "$driver" dryrun "$tmp/bin/zv" "$ZOLVANE_HOME" 2>/dev/null || bench_die "dry run failed"; echo $(( $(now) - t )); }
ref_once() { local t=$(now); curl -s -o "$tmp/f" "$url/artifacts/zv" && sha256sum "$tmp/f" > /dev/null; rm -f "$tmp/f"; echo $(( $(now) - t )); }
zv_once > /dev/null; ref_once > /dev/null   # warm-up
zs=() rs=()
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then z=$(zv_once); r=$(ref_once); else r=$(ref_once); z=$(zv_once); fi
  zs+=("$z"); rs+=("$r")
done
[ -z "$(ls -A "$TMPDIR")" ] || bench_die "the dry run left files in TMPDIR"
python3 - "${zs[*]}" "${rs[*]}" "$bench_smoke" <<'PY'
import statistics, sys
zs = [int(x) for x in sys.argv[1].split()]
rs = [int(x) for x in sys.argv[2].split()]
pairs = sorted(z / r for z, r in zip(zs, rs))
ratio = statistics.median(pairs)
print("zv dry run: median %.3f s; curl + sha256sum: median %.3f s" % (statistics.median(zs) / 1e9, statistics.median(rs) / 1e9))
print("ratio (median of pairs): %.2fx (pairs %.2f..%.2f); target <= 1.3x" % (ratio, pairs[0], pairs[-1]))
sys.exit(0 if sys.argv[3] == "1" or ratio <= 1.3 else 1)
PY
