// One parser's fuzz entry, built two ways: as libFuzzer's
// LLVMFuzzerTestOneInput in the fuzz tree (scripts/fuzz.sh, clang), and as
// a named function of the replay program in the normal build, which feeds it
// every file of the harness's corpus so that a case once found keeps being
// checked without clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zv::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);
// Adds a harness to the replay program's table; the value is unused.
bool Register(const char* name, Entry entry);

// A property the harness checks beyond "no crash": a failure stops the run
// with the property's text, which libFuzzer and the replay test both show.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace zv::fuzz

// On a harness's own helpers (the checks, not the code under test): no
// coverage counters or comparison tracing there, which would only feed the
// fuzzer features of the harness and slow every input.
#if defined(ZV_LIBFUZZER) && defined(__clang__)
#define ZV_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define ZV_FUZZ_UNTRACED
#endif

#define ZV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::zv::fuzz::Fail(#cond, __FILE__, __LINE__))

#ifdef ZV_LIBFUZZER
#define ZV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define ZV_FUZZ_TARGET(name)                                                         \
  static int ZvFuzz_##name(const uint8_t* data, size_t size);                        \
  [[maybe_unused]] static const bool zv_fuzz_registered_##name =                     \
      ::zv::fuzz::Register(#name, ZvFuzz_##name);                                    \
  static int ZvFuzz_##name(const uint8_t* data, size_t size)
#endif
