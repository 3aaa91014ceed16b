// The character conventions the proposal screens share with the registry,
// so both sides reach the same verdict: code points (each invalid UTF-8 byte
// becomes U+FFFD), ECMAScript white space, UTF-16 lengths, ECMAScript's JSON
// rendering of a key, and the Unicode 15.0 categories.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::proposalpolicy {

using Runes = std::u32string;
using RunesView = std::u32string_view;

// The code points of s; every byte of an invalid sequence becomes U+FFFD.
Runes ToRunes(std::string_view s);
// The same into *into, whose storage is kept: a scan of many long texts
// then faults in its buffer's pages once, not once per text.
void ToRunesInto(std::string_view s, Runes* into);
std::string FromRunes(RunesView r);
// Whether every byte of s is below 0x80.
bool IsASCII(std::string_view s);

// U+0009-U+000D, U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000 and U+FEFF.
bool IsJSSpaceWide(char32_t c);  // for c >= 0x80
inline bool IsJSSpace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return IsJSSpaceWide(c);
}
// A blank: space or tab.
inline bool IsBlank(char32_t c) { return c == U' ' || c == U'\t'; }
RunesView TrimJS(RunesView r);

// The first position at or after from holding c (or starting lit), or npos:
// what RunesView::find answers, but testing sixteen code points per step
// rather than one, since the screens look for rare characters in long text.
size_t FindRune(RunesView r, char32_t c, size_t from = 0);
size_t FindEither(RunesView r, char32_t a, char32_t b, size_t from = 0);
size_t FindRunes(RunesView r, RunesView lit, size_t from = 0);
// Code units of c in UTF-16.
inline size_t UTF16Units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

inline bool IsASCIILetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool IsASCIIDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool IsASCIIAlnum(char32_t c) { return IsASCIILetter(c) || IsASCIIDigit(c); }
inline char32_t ASCIILower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// Unicode 15.0 general categories; the Wide forms are for c >= 0x80.
bool IsLetterWide(char32_t c);
bool IsNumberWide(char32_t c);
bool IsLetterMarkNumberWide(char32_t c);
bool IsFormatWide(char32_t c);
inline bool IsLetter(char32_t c) { return c < 0x80 ? IsASCIILetter(c) : IsLetterWide(c); }  // L
inline bool IsNumber(char32_t c) { return c < 0x80 ? IsASCIIDigit(c) : IsNumberWide(c); }  // N
inline bool IsLetterMarkNumber(char32_t c) {  // L, M or N
  return c < 0x80 ? IsASCIIAlnum(c) : IsLetterMarkNumberWide(c);
}
inline bool IsFormat(char32_t c) { return c >= 0x80 && IsFormatWide(c); }  // Cf

// Whether a URL scheme ends just before text[colon]: a run of letters,
// digits, "+", "-" and "." ending there that holds a letter starting a word,
// at most maxLength + 1 code points long.
bool SchemeStartBefore(RunesView text, size_t colon, size_t maxLength);

// Whether text[at..] starts with word, comparing ASCII letters in any case
// (word is lower-case ASCII).
inline bool HasFoldAt(RunesView text, size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (ASCIILower(text[at + k]) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// key as ECMAScript's JSON.stringify writes a string.
std::string JSStringify(std::string_view key);

}  // namespace zv::proposalpolicy
