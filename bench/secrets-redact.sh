#!/usr/bin/env bash
# The secrets redactors beside grep, in one run:
#   - 200 MB of log text through the stream redactor with 16 values, against
#     `grep -c -F` with the same forms (target: at most 1.0x);
#   - 10 MB through the fingerprint redactor with 300 manifest rows, against
#     `grep -c -F -f` with the values (target: at most 3x).
# Wall time of each whole process, best of three.
# Usage: bench/secrets-redact.sh [path/to/zv_secrets_redact_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build/bench/secrets/zv_secrets_redact_bench}"
bench_driver secrets-redact "$bench"
# SECRETS_BENCH_DIR keeps the generated inputs in that folder (for profiling).
if [ -n "${SECRETS_BENCH_DIR:-}" ]; then
  tmp=$SECRETS_BENCH_DIR
  mkdir -p "$tmp"
else
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
fi

[ -f "$tmp/10m.log" ] || python3 - "$tmp" "$(bench_n 20 16)" "$(bench_n 20 2)" <<'PY'
import random, sys
out = sys.argv[1]
size, copies = 1 << int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(70)
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
def tok(n): return "".join(rnd.choice(alnum) for _ in range(n))
words = ("the request finished after retrying connection cache kit skill sync loaded resolved "
         "manifest digest runtime adapter update channel ok failed warning timeout").split()
def text(size, values):
    lines, n = [], 0
    while n < size:
        k = rnd.randrange(50)
        if k == 0:
            s = "token=%s used" % rnd.choice(values)
        elif k == 1:
            s = '{"secret":"%s"}' % rnd.choice(values).replace('"', '\\"')
        elif k < 10:
            s = "GET https://api.example.com/v1/items?page=%d&id=%s -> 200" % (rnd.randint(1, 9), tok(12))
        else:
            s = "2026-12-29T17:%02d:%02dZ INFO %s" % (rnd.randint(0, 59), rnd.randint(0, 59),
                " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14))))
        lines.append(s); n += len(s) + 1
    return "\n".join(lines) + "\n"
v16 = ["sk_live_" + tok(24) for _ in range(8)] + [tok(20) + '"q<' + tok(8) for _ in range(8)]
v300 = [tok(rnd.randint(20, 48)) for _ in range(300)]
open(out + "/v16", "w").write("\n".join(v16) + "\n")
open(out + "/v300", "w").write("\n".join(v300) + "\n")
block = text(10 * size, v16)
with open(out + "/200m.log", "w") as f:
    for _ in range(copies): f.write(block)
open(out + "/10m.log", "w").write(text(10 * size, v300))
PY
"$bench" forms "$tmp/v16" > "$tmp/forms16"

best() {  # best wall seconds of three runs of "$@"
  local b=""
  for _ in $(seq "$(bench_n 3 1)"); do
    local s e
    # Not /dev/null: GNU grep stops at the first match when it writes there.
    s=$(date +%s.%N); "$@" > "$tmp/out"; e=$(date +%s.%N)
    b=$(python3 -c "import sys; t=$e-$s; b='$b'; print(t if not b or t < float(b) else b)")
  done
  echo "$b"
}

zs=$(best "$bench" stream "$tmp/v16" "$tmp/200m.log")
gs=$(best grep -c -F -f "$tmp/forms16" "$tmp/200m.log")
zf=$(best "$bench" fingerprint "$tmp/v300" "$tmp/10m.log")
gf=$(best grep -c -F -f "$tmp/v300" "$tmp/10m.log")
python3 - "$zs" "$gs" "$zf" "$gf" <<'PY'
import sys
zs, gs, zf, gf = map(float, sys.argv[1:])
print("stream redactor, 200 MB, 16 values:      zv %.3fs  grep -c -F %.3fs  ratio %.2fx (target <= 1.0x)" % (zs, gs, zs / gs))
print("fingerprint redactor, 10 MB, 300 rows:   zv %.3fs  grep -c -F -f %.3fs  ratio %.2fx (target <= 3x)" % (zf, gf, zf / gf))
PY
