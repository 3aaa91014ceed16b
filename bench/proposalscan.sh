#!/usr/bin/env bash
# The secret rules and the local path rule of the proposal policy next to
# ripgrep, in one run on a warm cache: 256 skill text files of 256 KiB
# (64 MiB), then, round by round in alternating order,
#   - zv: GenericSecrets and HasLocalPath over every file (read, decode to
#     code points, every rule), as the registry payload scan runs them;
#   - rg over the same files with the bearer, JWT, private-key and
#     URL-credential patterns, on one thread as the scan runs;
# and prints both medians and the ratio (target at most 3x). Exits 1 when
# it is missed. Measured on the shared build machine at load 14 to 17
# (`uptime`): zv 320 ms, rg 108 ms, 2.95x. Earlier forms: 820 ms against
# 112 ms (7.3x) with every rule walking the decoded code points on its own;
# 436 ms (4.2x) once a secret rule ran only when the UTF-8 bytes hold its
# ASCII trigger and rare characters were found sixteen code points at a
# time. The last step kept the decoding buffers from one text to the next
# (a fresh megabyte per text was a page fault per page, a fifth of the
# time) and skips the passes for "%" and backslashes when ASCII bytes hold
# neither. What is left is the decoded text's four bytes per character and
# the per-position key scan of the assignment rules.
# Usage: bench/proposalscan.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_proposalscan_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-7}"
driver="$build/bench/zv_proposalscan_bench"
bench_driver proposalscan "$driver"
bench_peer rg
bench_tmp
files=$(bench_n 256 4)
mkdir -p "$tmp/skills"
"$driver" gen "$tmp/skills" "$files" 256
echo "files: $files, $(du -sb "$tmp/skills" | cut -f1) bytes"
cat "$tmp"/skills/* > /dev/null
repo=$PWD
cat > "$tmp/patterns" <<'PATTERNS'
(?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}
\beyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{4,}\.
-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----
[A-Za-z][A-Za-z0-9+.-]*://[^\s/?#:@]+:[^\s/?#@]+@
PATTERNS
# rg exits 1 when nothing matches; only a status above 1 is a failure.
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 1 \
  "" "$driver scan $tmp/skills $files" \
  "" "sh -c 'rg -c -j1 -f $tmp/patterns $tmp/skills; [ \$? -le 1 ]'" || bench_die "a timed run failed"
bench_ratio 3 "zv GenericSecrets + HasLocalPath" "rg (4 patterns)"
