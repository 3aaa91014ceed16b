#!/usr/bin/env bash
# Opening the file vault (one scrypt unseal of the key file at the default
# work factor 18, then the vault file's decryption and one read) beside one
# OpenSSL scrypt at N=2^18, r=8, p=1 through python3's hashlib, in one run.
# Target: at most 1.1x. Wall time of each whole process, best of five.
# Usage: bench/secrets-vault.sh [path/to/zv_secrets_vault_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build/bench/secrets/zv_secrets_vault_bench}"
bench_driver secrets-vault "$bench"
bench_tmp
export ZV_BENCH_PASSPHRASE="bench passphrase"
"$bench" init "$tmp/vault.age"

best() {  # best wall seconds of five runs of "$@"
  local b=""
  for _ in $(seq "$(bench_n 5 1)"); do
    local s e
    s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
    b=$(python3 -c "t=$e-$s; b='$b'; print(t if not b or t < float(b) else b)")
  done
  echo "$b"
}

zo=$(best "$bench" open "$tmp/vault.age")
py=$(best python3 -c 'import hashlib, os; hashlib.scrypt(b"bench passphrase", salt=os.urandom(16), n=1 << 18, r=8, p=1, maxmem=1 << 29, dklen=32)')
python3 - "$zo" "$py" <<'PY'
import sys
zo, py = map(float, sys.argv[1:])
print("file vault open (scrypt 2^18 + decrypt + read): zv %.3fs  python3 hashlib.scrypt %.3fs  ratio %.2fx (target <= 1.1x)" % (zo, py, zo / py))
PY
