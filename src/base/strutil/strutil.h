// Small text helpers used by every message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::strutil {

// Double-quoted with backslash escapes, the "%q" of every message:
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for invalid UTF-8
// bytes and other non-printable ASCII, \uNNNN or \UNNNNNNNN for non-printable
// code points; printable Unicode (letters, marks, numbers, punctuation,
// symbols and the ASCII space) stays as it is.
std::string Quote(std::string_view s);
// Like Quote, but every non-ASCII code point is escaped too.
std::string QuoteASCII(std::string_view s);
// Reverses Quote; false on malformed input.
bool Unquote(std::string_view quoted, std::string* out);

std::string_view TrimSpace(std::string_view s);  // Unicode white space at both ends
std::string ToLower(std::string_view s);         // ASCII only
std::string ToUpper(std::string_view s);         // ASCII only
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s,
                               std::string_view sep);  // like Go's strings.Split
// Calls fn with each sep-separated field of s, read in place (the fields
// Split gives, without copying them); stops at the first call that
// returns false, and then returns false.
template <class Fn>
bool ForEachField(std::string_view s, char sep, Fn&& fn) {
  for (size_t from = 0;;) {
    const size_t at = s.find(sep, from);
    if (!fn(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)))
      return false;
    if (at == std::string_view::npos) return true;
    from = at + 1;
  }
}
std::vector<std::string> Fields(std::string_view s);   // split on runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with each run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The code point of the valid UTF-8 sequence that starts s and its length in
// bytes; 0 when s is empty or does not start with one (a stray or truncated
// byte, an overlong form, a surrogate, or past U+10FFFF).
size_t DecodeRune(std::string_view s, char32_t* cp);
// Appends the UTF-8 form of cp (U+FFFD for surrogates and past U+10FFFF).
void AppendRune(std::string* out, char32_t cp);
// Printable as Quote sees it: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t cp);
// Unicode white space (the ASCII ones, U+0085, U+00A0 and the Z separators).
bool IsSpace(char32_t cp);
// Number of code points (invalid bytes count as one each).
size_t RuneCount(std::string_view s);
// The first n code points of s, counted as RuneCount counts them (all of s
// when it is shorter).
std::string FirstRunes(std::string_view s, size_t n);
// Terminal display width: East Asian wide and fullwidth characters count two,
// combining marks and zero-width characters zero.
size_t DisplayWidth(std::string_view s);
// unit n times over; nothing when n is zero or less (a width that ran out).
std::string Repeat(std::string_view unit, std::ptrdiff_t n);

// s escaped as a URL query component: unreserved bytes as they are, a
// blank as "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace zv::strutil
