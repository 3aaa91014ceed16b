// Forms of the same compares: SSE2, which every x86-64 has, and AVX2 or
// AVX-512 where the processor has it (chosen on first use), since the program
// is one static executable built for the baseline. Other processors take a
// plain loop. The structural pass finds a block's quotes, backslashes and
// control bytes with three compares; which bytes a backslash escapes is
// worked out on the bits (odd runs of backslashes, as the fast JSON parsers
// do), and only the escaped bytes are looked at again for what they name.
#include "insight/sessions/blockmask.h"

#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zv::sessions {
namespace {

// The bytes a run of backslashes escapes: the byte after each run of odd
// length, counted from the run's start (a run may begin in an earlier
// block: *carry says the block's first byte is escaped).
uint64_t FindEscaped(uint64_t backslashes, uint64_t* carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslashes &= ~*carry;
  const uint64_t follows = backslashes << 1 | *carry;
  const uint64_t odd_starts = backslashes & ~kEven & ~follows;
  uint64_t even_runs;
  *carry = __builtin_add_overflow(odd_starts, backslashes, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows;
}

// What a byte may be after a backslash, and where a "\u" needs it.
constexpr uint8_t kNamed = 1, kHex = 2;
constexpr struct ByteClass {
  uint8_t of[256] = {};
  constexpr ByteClass() {
    for (const char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'})
      of[static_cast<unsigned char>(c)] |= kNamed;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kHex;
    for (int c = 'a'; c <= 'f'; ++c) of[c] |= kHex, of[c - 'a' + 'A'] |= kHex;
  }
} kClass;

// The escaped bytes of a block no escape names, and the bytes a "\u"
// needs as hex digits that are not. Escapes are few beside a block's
// bytes, so each is looked at by itself.
uint64_t BadEscapes(const char* block, uint64_t escaped, BlockCarry* carry) {
  uint64_t bad = 0, u = 0;
  for (uint64_t e = escaped; e != 0; e &= e - 1) {
    const int i = __builtin_ctzll(e);
    const unsigned char c = static_cast<unsigned char>(block[i]);
    if ((kClass.of[c] & kNamed) == 0) bad |= uint64_t{1} << i;
    if (c == 'u') u |= uint64_t{1} << i;
  }
  const uint64_t need = carry->NeedHex | u << 1 | u << 2 | u << 3 | u << 4;
  carry->NeedHex = u >> 63 | u >> 62 | u >> 61 | u >> 60;
  for (uint64_t n = need; n != 0; n &= n - 1) {
    const int i = __builtin_ctzll(n);
    if ((kClass.of[static_cast<unsigned char>(block[i])] & kHex) == 0) bad |= uint64_t{1} << i;
  }
  return bad;
}

// The bits of one block from its raw compares; the escapes are looked at
// only where there are any.
inline BlockBits Finish(const char* block, uint64_t quotes, uint64_t backslashes, uint64_t ctl,
                        BlockCarry* carry) {
  BlockBits out;
  out.Backslashes = backslashes;
  out.Bad = ctl;
  uint64_t escaped = 0;
  if ((backslashes | carry->Escaped) != 0) escaped = FindEscaped(backslashes, &carry->Escaped);
  out.Quotes = quotes & ~escaped;
  if ((escaped | carry->NeedHex) != 0) out.Bad |= BadEscapes(block, escaped, carry);
  return out;
}

void ClassifyPlain(const char* p, size_t n, BlockCarry* carry, BlockBits* out) {
  for (size_t k = 0; k < n; ++k) {
    const char* block = p + 64 * k;
    uint64_t quotes = 0, backslashes = 0, ctl = 0;
    for (int i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(block[i]);
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"') quotes |= bit;
      if (c == '\\') backslashes |= bit;
      if (c < 0x20) ctl |= bit;
    }
    out[k] = Finish(block, quotes, backslashes, ctl, carry);
  }
}

#if defined(__x86_64__)
uint32_t MoveMask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

void ClassifySSE2(const char* p, size_t n, BlockCarry* carry, BlockBits* out) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  for (size_t k = 0; k < n; ++k) {
    const char* block = p + 64 * k;
    uint64_t q = 0, b = 0, c = 0;
    for (int h = 0; h < 4; ++h) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * h));
      q |= static_cast<uint64_t>(MoveMask(_mm_cmpeq_epi8(v, quote))) << (16 * h);
      b |= static_cast<uint64_t>(MoveMask(_mm_cmpeq_epi8(v, slash))) << (16 * h);
      c |= static_cast<uint64_t>(MoveMask(_mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl))) << (16 * h);
    }
    out[k] = Finish(block, q, b, c, carry);
  }
}

__attribute__((target("avx2"))) uint64_t BitsAVX2(__m256i m) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m)));
}

__attribute__((target("avx2"))) void ClassifyAVX2(const char* p, size_t n, BlockCarry* carry,
                                                  BlockBits* out) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i ctl = _mm256_set1_epi8(0x1f);
  for (size_t k = 0; k < n; ++k) {
    const char* block = p + 64 * k;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const uint64_t q =
        BitsAVX2(_mm256_cmpeq_epi8(lo, quote)) | BitsAVX2(_mm256_cmpeq_epi8(hi, quote)) << 32;
    const uint64_t b =
        BitsAVX2(_mm256_cmpeq_epi8(lo, slash)) | BitsAVX2(_mm256_cmpeq_epi8(hi, slash)) << 32;
    const uint64_t c = BitsAVX2(_mm256_cmpeq_epi8(_mm256_max_epu8(lo, ctl), ctl)) |
                       BitsAVX2(_mm256_cmpeq_epi8(_mm256_max_epu8(hi, ctl), ctl)) << 32;
    out[k] = Finish(block, q, b, c, carry);
  }
}

// A compare of 64 bytes gives the block's bits as a mask register, with
// no moves of masks to put together.
__attribute__((target("avx512f,avx512bw"))) void ClassifyAVX512(const char* p, size_t n,
                                                                BlockCarry* carry, BlockBits* out) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i slash = _mm512_set1_epi8('\\');
  const __m512i ctl = _mm512_set1_epi8(0x1f);
  for (size_t k = 0; k < n; ++k) {
    const char* block = p + 64 * k;
    const __m512i v = _mm512_loadu_si512(block);
    out[k] = Finish(block, _mm512_cmpeq_epi8_mask(v, quote), _mm512_cmpeq_epi8_mask(v, slash),
                    _mm512_cmple_epu8_mask(v, ctl), carry);
  }
}

// Asked on first use, not by a static initialiser: start-up stays free of it.
bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
bool HasAVX512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
#endif

// Inside a string, by the parity of the quotes up to each byte: from an
// opening quote up to the byte before the closing one. What decides a
// block's events besides.
struct Inside {
  uint64_t In;      // the bytes inside a string
  uint64_t Events;  // the bytes listed
  uint64_t Plain;   // the valid quotes among them
};
inline Inside InsideOf(const BlockBits& b, uint64_t quote_parity, uint64_t* in_string) {
  const uint64_t in = quote_parity ^ *in_string;
  *in_string = static_cast<uint64_t>(static_cast<int64_t>(in) >> 63);
  return {in, b.Quotes | (b.Backslashes & in) | (b.Bad & (in | b.Quotes)), b.Quotes & ~b.Bad};
}

size_t ListPlain(const BlockBits* bits, size_t n, size_t first, uint64_t* in_string,
                 uint32_t* out) {
  size_t made = 0;
  for (size_t k = 0; k < n; ++k) {
    uint64_t x = bits[k].Quotes;
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    const Inside d = InsideOf(bits[k], x, in_string);
    const uint32_t at = static_cast<uint32_t>((first + k) * 64);
    for (uint64_t e = d.Events; e != 0; e &= e - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(e));
      out[made++] = (at + i) << 1 | static_cast<uint32_t>(d.Plain >> i & 1);
    }
  }
  return made;
}

#if defined(__x86_64__)
// One compress a block: the bytes 2i (+1 for a valid quote) of the listed
// positions i, packed to the front of a register, widened 16 at a time and
// offset by the block's place. No loop stops at each event, whose end the
// processor would mispredict in nearly every block, and the parity is one
// carry-less multiply.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,pclmul,popcnt"))) size_t ListAVX512(
    const BlockBits* bits, size_t n, size_t first, uint64_t* in_string, uint32_t* out) {
  alignas(64) static constexpr struct Twice {
    uint8_t At[64] = {};
    constexpr Twice() {
      for (int i = 0; i < 64; ++i) At[i] = static_cast<uint8_t>(2 * i);
    }
  } kTwice;
  const __m512i twice = _mm512_load_si512(kTwice.At);
  const __m512i one = _mm512_set1_epi8(1);
  const __m128i ones = _mm_set1_epi8(-1);
  size_t made = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t parity = static_cast<uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits[k].Quotes)), ones, 0)));
    const Inside d = InsideOf(bits[k], parity, in_string);
    const __m512i bytes = _mm512_mask_add_epi8(twice, d.Plain, twice, one);
    const __m512i packed = _mm512_maskz_compress_epi8(d.Events, bytes);
    const size_t count = static_cast<size_t>(__builtin_popcountll(d.Events));
    const __m512i at = _mm512_set1_epi32(static_cast<int>((first + k) * 128));
    // The masked forms of the widening and the extract: the unmasked
    // ones read an undefined register that the compiler warns of.
    auto widened = [at](__m128i sixteen) __attribute__((target("avx512f"))) {
      return _mm512_add_epi32(at, _mm512_maskz_cvtepu8_epi32(0xFFFF, sixteen));
    };
    uint32_t* o = out + made;
    _mm512_storeu_si512(o, widened(_mm512_maskz_extracti32x4_epi32(0xF, packed, 0)));
    if (count > 16) {
      _mm512_storeu_si512(o + 16, widened(_mm512_maskz_extracti32x4_epi32(0xF, packed, 1)));
      if (count > 32) {
        _mm512_storeu_si512(o + 32, widened(_mm512_maskz_extracti32x4_epi32(0xF, packed, 2)));
        if (count > 48) _mm512_storeu_si512(o + 48, widened(_mm512_maskz_extracti32x4_epi32(0xF, packed, 3)));
      }
    }
    made += count;
  }
  return made;
}

bool HasAVX512Events() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") &&
                          __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt");
  return has;
}
#endif

}  // namespace

bool Available(EventForm form) {
#if defined(__x86_64__)
  return form != EventForm::kAVX512 || HasAVX512Events();
#else
  return form == EventForm::kPlain;
#endif
}

size_t ListEventsWith(EventForm form, const BlockBits* bits, size_t n, size_t first,
                      uint64_t* in_string, uint32_t* out) {
#if defined(__x86_64__)
  if (form == EventForm::kAVX512) return ListAVX512(bits, n, first, in_string, out);
#endif
  return ListPlain(bits, n, first, in_string, out);
}

size_t ListEvents(const BlockBits* bits, size_t n, size_t first, uint64_t* in_string,
                  uint32_t* out) {
#if defined(__x86_64__)
  if (HasAVX512Events()) return ListAVX512(bits, n, first, in_string, out);
#endif
  return ListPlain(bits, n, first, in_string, out);
}

bool Available(VectorForm form) {
#if defined(__x86_64__)
  if (form == VectorForm::AVX512) return HasAVX512();
  return form != VectorForm::AVX2 || HasAVX2();
#else
  return form == VectorForm::Plain;
#endif
}

void ClassifyBlocksWith(VectorForm form, const char* p, size_t n, BlockCarry* carry,
                        BlockBits* out) {
#if defined(__x86_64__)
  if (form == VectorForm::AVX512) return ClassifyAVX512(p, n, carry, out);
  if (form == VectorForm::AVX2) return ClassifyAVX2(p, n, carry, out);
  if (form == VectorForm::SSE2) return ClassifySSE2(p, n, carry, out);
#endif
  ClassifyPlain(p, n, carry, out);
}

void ClassifyBlocks(const char* p, size_t n, BlockCarry* carry, BlockBits* out) {
#if defined(__x86_64__)
  if (HasAVX512()) return ClassifyAVX512(p, n, carry, out);
  if (HasAVX2()) return ClassifyAVX2(p, n, carry, out);
  return ClassifySSE2(p, n, carry, out);
#else
  ClassifyPlain(p, n, carry, out);
#endif
}

void ClassifyTail(const char* p, size_t n, BlockCarry* carry, BlockBits* out) {
  char block[64];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, p, n);
  ClassifyBlocks(block, 1, carry, out);
}

}  // namespace zv::sessions
