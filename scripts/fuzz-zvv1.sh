#!/usr/bin/env bash
# Builds and runs the libFuzzer target of the vault protocol's parsers (clang
# with -fsanitize=fuzzer, AddressSanitizer and UndefinedBehaviorSanitizer).
# Usage: scripts/fuzz-zvv1.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "fuzz-zvv1: clang++ is not installed" >&2; exit 2; }
out=build-fuzz
mkdir -p "$out/zvv1-corpus"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$out/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>/dev/null; then
  echo "fuzz-zvv1: this clang has no libFuzzer (-fsanitize=fuzzer)" >&2; exit 2
fi
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  tests/fuzz/zvv1_fuzz.cpp src/runtime/zvv1/*.cpp src/base/errors/error.cpp \
  $(pkg-config --cflags --libs libsodium libargon2 libutf8proc libcrypto) -lfmt -o "$out/zvv1_fuzz"
printf '{"a":[true,null,"x\\u001f"],"b":1}' > "$out/zvv1-corpus/seed1.json"
printf '{"alg":"xc20p","ct":"AAAAAAAAAAAAAAAAAAAAAA","kid":"e1","n":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","v":1}' \
  > "$out/zvv1-corpus/seed2.json"
printf '{"author":"AAAAAAAAAAAAAAAAAAAAAA","body":{},"key_epoch":1,"membership_epoch":0,"prev":"","seq":0,"sig":"","ts":0,"type":"genesis","v":1,"vault_id":"AAAAAAAAAAAAAAAAAAAAAA"}' \
  > "$out/zvv1-corpus/seed3.json"
printf '"\\ud83d\\ude00 \\/ \\u00e9"' > "$out/zvv1-corpus/seed4.json"
"$out/zvv1_fuzz" -max_total_time="${1:-60}" -max_len=4096 "$out/zvv1-corpus"
