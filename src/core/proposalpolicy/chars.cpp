/*
 * Turns UTF-8 into code points and back, and supplies the searches and character classes that work
 * on them. ToRunes decodes through ToRunesInto, and its output, or a view of it, is what the
 * searching, trimming and scheme tests take. FindRune and FindRunes both rest on FindEither, which
 * does the vectorised scanning. The Wide tests answer for non-ASCII code points only, the header's
 * inline wrappers having dealt with ASCII first.
 */
#include "core/proposalpolicy/chars.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::proposalpolicy {

Runes ToRunes(std::string_view s) {
  Runes out;
  ToRunesInto(s, &out);
  return out;
}

void ToRunesInto(std::string_view s, Runes* into) {
  Runes& out = *into;
  // One slot per byte is always enough, as a code point consumes at least one byte. Hence o never
  // passes i, and the 16-slot write below stays in range. The last resize cuts the excess: "a"
  // plus a two-byte character takes 3 slots and keeps 2.
  out.resize(s.size());
  size_t i = 0, o = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Sixteen ASCII bytes at a time where there are so many.
      using Bytes = unsigned char __attribute__((vector_size(16)));
      Bytes v;
      if (i + sizeof v <= s.size()) {
        __builtin_memcpy(&v, s.data() + i, sizeof v);
        const auto high = v >= 0x80;
        uint64_t words[2];
        __builtin_memcpy(words, &high, sizeof words);
        // Each byte at or above 0x80 sets its lane to all ones. If one is found, only the current
        // byte is stored and the block test is tried again one byte on.
        if ((words[0] | words[1]) == 0) {
          for (size_t k = 0; k < sizeof v; ++k) out[o + k] = v[k];
          o += sizeof v;
          i += sizeof v;
          continue;
        }
      }
      out[o++] = b;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    out[o++] = n == 0 ? 0xFFFD : cp;
    // A failed decode still moves one byte on, so the loop ends and each bad byte gives its own
    // U+FFFD.
    i += n == 0 ? 1 : n;
  }
  out.resize(o);
}

bool IsASCII(std::string_view s) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  Bytes bits{};
  size_t i = 0;
  for (; i + sizeof bits <= s.size(); i += sizeof bits) {
    Bytes v;
    __builtin_memcpy(&v, s.data() + i, sizeof v);
    // OR keeps the top bit of every byte seen, so one comparison at the end settles the whole
    // text. Empty input counts as ASCII.
    bits |= v;
  }
  unsigned char rest = 0;
  for (; i < s.size(); ++i) rest |= static_cast<unsigned char>(s[i]);
  for (size_t k = 0; k < sizeof bits; ++k) rest |= bits[k];
  return rest < 0x80;
}

std::string FromRunes(RunesView r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) strutil::AppendRune(&out, c);
  return out;
}

bool IsJSSpaceWide(char32_t c) {
  switch (c) {
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t FindEither(RunesView r, char32_t a, char32_t b, size_t from) {
  // Four 16-byte vectors per step: the width every x86-64 and ARM64
  // machine compares in one instruction.
  using Lanes = char32_t __attribute__((vector_size(16)));
  constexpr size_t kLanes = sizeof(Lanes) / sizeof(char32_t), kStep = 4 * kLanes;
  const char32_t* p = r.data();
  // Common characters are mostly near: the first few are tried one by one.
  const size_t near = std::min(r.size(), from + 8);
  for (size_t i = from; i < near; ++i) {
    if (p[i] == a || p[i] == b) return i;
  }
  // When from lies past the end, near is smaller than from; taking the larger keeps the scan from
  // moving backwards, and the result is npos.
  size_t i = std::max(from, near);
  for (; i + kStep <= r.size(); i += kStep) {
    Lanes v[4];
    __builtin_memcpy(v, p + i, sizeof v);
    const auto hit = (v[0] == a) | (v[1] == a) | (v[2] == a) | (v[3] == a) | (v[0] == b) |
                     (v[1] == b) | (v[2] == b) | (v[3] == b);
    uint64_t words[2];
    __builtin_memcpy(words, &hit, sizeof words);
    // The block only tells that a match exists; the loop below finds where. For a match at 30 in a
    // long text searched from 0, block 8-23 misses, block 24-39 stops the scan, and single steps
    // go from 24 to 30.
    if ((words[0] | words[1]) != 0) break;
  }
  for (; i < r.size(); ++i) {
    if (p[i] == a || p[i] == b) return i;
  }
  return RunesView::npos;
}

size_t FindRune(RunesView r, char32_t c, size_t from) { return FindEither(r, c, c, from); }

size_t FindRunes(RunesView r, RunesView lit, size_t from) {
  if (lit.empty()) return from <= r.size() ? from : RunesView::npos;
  for (size_t at = FindRune(r, lit[0], from); at != RunesView::npos; at = FindRune(r, lit[0], at + 1)) {
    // Near the end substr returns fewer code points, which cannot equal lit.
    if (r.substr(at, lit.size()) == lit) return at;
  }
  return RunesView::npos;
}

RunesView TrimJS(RunesView r) {
  size_t b = 0, e = r.size();
  while (b < e && IsJSSpace(r[b])) ++b;
  while (e > b && IsJSSpace(r[e - 1])) --e;
  return r.substr(b, e - b);
}

namespace {
utf8proc_category_t Category(char32_t c) {
  // Values beyond Unicode count as unassigned, which lies outside every category range tested
  // below.
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool IsLetterWide(char32_t c) {
  auto k = Category(c);
  return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO;
}

bool IsNumberWide(char32_t c) {
  auto k = Category(c);
  return k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO;
}

bool IsLetterMarkNumberWide(char32_t c) {
  auto k = Category(c);
  // Relies on utf8proc numbering the mark categories between the letters and the numbers.
  return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_NO;
}

bool IsFormatWide(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_CF; }

bool SchemeStartBefore(RunesView text, size_t colon, size_t maxLength) {
  size_t steps = 0;
  size_t i = colon;
  while (i > 0 && steps <= maxLength) {
    --i;
    ++steps;
    char32_t c = text[i];
    if (IsASCIILetter(c)) {
      if (i == 0) return true;
      char32_t prev = text[i - 1];
      // A letter after a digit, letter or underscore does not start a word, so the walk goes on.
      // For "1x:" it passes "x" and "1", reaches the start and returns false; "+x:" succeeds at
      // "x".
      if (!IsASCIIAlnum(prev) && prev != U'_') return true;
      continue;
    }
    if (IsASCIIDigit(c) || c == U'+' || c == U'-' || c == U'.') continue;
    return false;
  }
  return false;
}

std::string JSStringify(std::string_view key) {
  std::string out = "\"";
  for (char32_t c : ToRunes(key)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          strutil::AppendRune(&out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zv::proposalpolicy
