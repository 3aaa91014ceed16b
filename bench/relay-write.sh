#!/usr/bin/env bash
# One relayed "set" round trip (the python loopback peer sends the call; the
# device checks the write, stores it and syncs it in one cycle against the
# stand-in vault holding 1,000 synced items) against what it stands for done
# locally: the store's write of the value, as `zv secrets set` makes it, and
# one sync cycle, as `zv secrets sync now` runs it, against the same
# stand-in, side by side in one run (a bare WebSocket echo through the same
# peer is printed for the transport alone), and CheckRelayWrite alone.
# Goals: a ratio of at most 1.5 and a check of at most 20 ms, at idle and
# again with every core kept busy by the bench's own background load.
# Usage: bench/relay-write.sh [build-dir] [items] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/relay_write/zv_relay_write_bench"
items="${2:-$(bench_n 1000 20)}"
rounds="${3:-$(bench_n 30 2)}"
bench_driver relay-write "$bench"
/usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null || {
  echo "relay-write: python3-websockets and python3-cryptography are needed" >&2; exit 2; }
rc=0
echo "== idle"
"$bench" "$items" "$rounds" tests/support/relay_peer.py || rc=1
echo "== under load ($(nproc) busy loops)"
bench_load_start
"$bench" "$items" "$rounds" tests/support/relay_peer.py || rc=1
bench_load_stop
exit $rc
