#!/usr/bin/env bash
# Fails when a quarter or more of zv's own functions tools/link/zv.order
# names are not in the executable: the list has gone stale (renamed or
# removed code) and lays out too little to matter. The library templates
# made for zv's types it names too are left out of that count, since their
# names change with the toolchain; names that hold no zv name at all are an
# error. Rewrite it with scripts/link-order.sh.
# Usage: scripts/check-link-order.sh <zv executable> <order file>
set -euo pipefail
exe="$1"
order="$2"
foreign=$(grep -cv '2zv' "$order" || true)
if [ "$foreign" -gt 0 ]; then
  echo "check-link-order: $order names $foreign functions that are not zv's own; run scripts/link-order.sh" >&2
  exit 1
fi
own=$(grep -E '^_ZZ?NK?2zv' "$order" | sort -u || true)
total=$(printf '%s' "$own" | grep -c . || true)
missing=$(comm -23 <(printf '%s\n' "$own" | grep .) <(nm --defined-only "$exe" | awk '{ print $3 }' | sort -u) | wc -l)
if [ "$total" -gt 0 ] && [ $((missing * 4)) -ge "$total" ]; then
  echo "check-link-order: $missing of the $total functions of zv's own in $order are gone from zv; run scripts/link-order.sh" >&2
  exit 1
fi
