// Two forms of the same compares: SSE2, which every x86-64 has, and AVX2
// where the processor has it (chosen once, at start-up), since the program
// is one static executable built for the baseline. Other processors take a
// plain loop.
#include "insight/sessions/blockmask.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zv::sessions {
namespace {

#if defined(__x86_64__)
uint64_t stopsSSE2(const char* block) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
  }
  return bits;
}

__attribute__((target("avx2"))) uint64_t stopsAVX2Half(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i m = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_set1_epi8(0x1f)));
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m)));
}

__attribute__((target("avx2"))) uint64_t stopsAVX2(const char* block) {
  return stopsAVX2Half(block) | (stopsAVX2Half(block + 32) << 32);
}

const bool kAVX2 = __builtin_cpu_supports("avx2");
#else
uint64_t stopsPlain(const char* block) {
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(block[i]);
    if (c == '"' || c == '\\' || c < 0x20) bits |= uint64_t{1} << i;
  }
  return bits;
}
#endif

}  // namespace

uint64_t StringStops(const char* block) {
#if defined(__x86_64__)
  return kAVX2 ? stopsAVX2(block) : stopsSSE2(block);
#else
  return stopsPlain(block);
#endif
}

uint64_t StringStopsTail(const char* p, size_t n) {
  char block[64];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, p, n);
  return StringStops(block) & ((uint64_t{1} << n) - 1);
}

}  // namespace zv::sessions
