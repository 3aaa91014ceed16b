#!/usr/bin/env bash
# Builds and runs the libFuzzer target of the YAML layer (clang with
# -fsanitize=fuzzer). Usage: scripts/fuzz-yaml.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "fuzz-yaml: clang++ is not installed" >&2; exit 2; }
out=build-fuzz
mkdir -p "$out/corpus"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$out/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>/dev/null; then
  echo "fuzz-yaml: this clang has no libFuzzer (-fsanitize=fuzzer)" >&2; exit 2
fi
srcs=(src/runtime/yamlx/node.cpp src/runtime/yamlx/reader.cpp src/runtime/yamlx/emitter.cpp
      src/runtime/yamlx/scalar.cpp src/base/errors/error.cpp src/base/strutil/strutil.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc tests/fuzz/yamlx_fuzz.cpp \
  "${srcs[@]}" $(pkg-config --cflags --libs libfyaml re2 libutf8proc) -lfmt -o "$out/yamlx_fuzz"
printf 'a: 1 # c\nb:\n    c: [1, {d: e}]\n' > "$out/corpus/seed1.yaml"
printf '# h\n\nl:\n    - x\n    - k: v\ns: |\n    text\n' > "$out/corpus/seed2.yaml"
"$out/yamlx_fuzz" -max_total_time="${1:-60}" -max_len=4096 "$out/corpus"
