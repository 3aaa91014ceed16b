#!/usr/bin/env bash
# Fails when a quarter or more of zv's own functions tools/link/zv.order
# names are not in the executable: the list has gone stale (renamed or
# removed code) and lays out too little to matter. The library templates
# made for zv's types it names too are left out of that count, since their
# names change with the toolchain; names that hold no zv name at all are an
# error. The libraries' own functions (tools/link/lib.order, given as the
# third argument) must hold no zv name; when a quarter or more of them are
# not in the executable the toolchain differs from the one the list was
# made with, which only warns: the build is right, just laid out worse.
# Rewrite both with scripts/link-order.sh.
# Usage: scripts/check-link-order.sh <zv executable> <order file> [library order file]
set -euo pipefail
exe="$1"
order="$2"
libs="${3:-}"
foreign=$(grep -cv '2zv' "$order" || true)
if [ "$foreign" -gt 0 ]; then
  echo "check-link-order: $order names $foreign functions that are not zv's own; run scripts/link-order.sh" >&2
  exit 1
fi
defined=$(nm --defined-only "$exe" | awk '{ print $3 }' | sort -u)
own=$(grep -E '^_ZZ?NK?2zv' "$order" | sort -u || true)
total=$(printf '%s' "$own" | grep -c . || true)
missing=$(comm -23 <(printf '%s\n' "$own" | grep .) <(printf '%s\n' "$defined") | wc -l)
if [ "$total" -gt 0 ] && [ $((missing * 4)) -ge "$total" ]; then
  echo "check-link-order: $missing of the $total functions of zv's own in $order are gone from zv; run scripts/link-order.sh" >&2
  exit 1
fi
[ -n "$libs" ] || exit 0
ours=$(grep -c '2zv' "$libs" || true)
if [ "$ours" -gt 0 ]; then
  echo "check-link-order: $libs names $ours functions of zv's own, which belong in $order; run scripts/link-order.sh" >&2
  exit 1
fi
names=$(sort -u "$libs")
total=$(printf '%s' "$names" | grep -c . || true)
missing=$(comm -23 <(printf '%s\n' "$names" | grep .) <(printf '%s\n' "$defined") | wc -l)
if [ "$total" -gt 0 ] && [ $((missing * 4)) -ge "$total" ]; then
  echo "check-link-order: warning: $missing of the $total library functions in $libs are not in zv (another toolchain?); run scripts/link-order.sh" >&2
fi
exit 0
