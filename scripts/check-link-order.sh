#!/usr/bin/env bash
# Fails when a quarter or more of the functions tools/link/zv.order names are
# not in the executable: the list has gone stale (renamed or removed code)
# and lays out too little to matter. Names other than zv's own are an error
# too, since they change with the toolchain. Rewrite it with
# scripts/link-order.sh.
# Usage: scripts/check-link-order.sh <zv executable> <order file>
set -euo pipefail
exe="$1"
order="$2"
foreign=$(grep -cvE '^_ZZ?NK?2zv' "$order" || true)
if [ "$foreign" -gt 0 ]; then
  echo "check-link-order: $order names $foreign functions that are not zv's own; run scripts/link-order.sh" >&2
  exit 1
fi
total=$(sort -u "$order" | wc -l)
missing=$(comm -23 <(sort -u "$order") <(nm --defined-only "$exe" | awk '{ print $3 }' | sort -u) | wc -l)
if [ "$total" -gt 0 ] && [ $((missing * 4)) -ge "$total" ]; then
  echo "check-link-order: $missing of the $total functions in $order are gone from zv; run scripts/link-order.sh" >&2
  exit 1
fi
