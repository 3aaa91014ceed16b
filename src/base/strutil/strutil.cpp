/*
 * Text primitives over bytes read as UTF-8: quoting and unquoting, trimming, splitting, replacing,
 * case, width and URL escaping. DecodeRune is the base for most of the code that works by code
 * point: it reports a length, and 0 for input it refuses, and each caller then decides whether
 * such a byte is kept, escaped, replaced or an error. AppendRune is its counterpart for writing.
 * Quote and Unquote are built on both and must agree on the escapes. No state is shared between
 * calls; text goes in as a view and mostly comes out as a new string.
 */
#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"

#include <utf8proc.h>

#include <cstdint>

namespace zv::strutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

// Writes the top digit first and keeps leading zeros, since UnquoteChar reads a fixed number of
// digits: v = 0x1F with two digits takes shifts 4 and 0 and gives "1f". Bits above the given
// digits are dropped, so the caller picks a wide enough form.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends the escaped form of one code point, as Go's strconv does.
void AppendEscapedRune(std::string& out, char32_t r, bool ascii_only) {
  // Both characters are printable, so they must be caught before the IsPrint test; left bare, a
  // quote would end the text early.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(&out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    // s is not empty here, so 0 can only mean an invalid sequence. One byte is escaped and
    // decoding starts again at the next, which lets Unquote restore the exact bytes.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, r, ascii_only);
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves out the surrogates U+D800 to U+DFFF and everything past U+10FFFF, which have no valid
// UTF-8 form.
bool ValidRune(uint32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

// Reads one character or escape of a quoted text at the start of s and
// appends its value. quote is the enclosing quote character.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // s must not be empty; the loop in Unquote sees to that.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The enclosing quote and a newline may appear in the body only as escapes.
  if (c == static_cast<unsigned char>(quote) || c == '\n') return false;
  if (c >= 0x80) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      // A raw invalid byte does not fail the text but turns into U+FFFD, so it does not survive;
      // only its \x form does.
      r = kReplacement;
      n = 1;
    }
    AppendRune(&out, r);
    s.remove_prefix(n);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  char e = s[1];
  // Backslash and letter are both gone from here on, so the digits of a numeric escape start at
  // s[0].
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
    case '"':
      // Only the enclosing quote may be escaped: \' is refused between double quotes and \"
      // between single ones.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < digits) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < digits; k++) {
        int h = HexVal(s[k]);
        if (h < 0) return false;
        // Cannot overflow: the longest form, eight hex digits, fills exactly 32 bits.
        v = v * 16 + static_cast<uint32_t>(h);
      }
      s.remove_prefix(digits);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));  // a raw byte
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(&out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Three octal digits, the first already read.
      if (s.size() < 2) return false;
      // For \101, v goes 1, 8, 65, which is 'A'.
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; k++) {
        if (s[k] < '0' || s[k] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[k] - '0');
      }
      // Three octal digits reach 511 (\777), but the result must fit one byte, so \377 is the
      // largest accepted.
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

// Length of the code point (or the single invalid byte) at the start of s.
size_t RuneLen(std::string_view s) {
  // Gives 1 for an empty s too, so callers check that bytes are left before they step by it.
  char32_t r;
  size_t n = DecodeRune(s, &r);
  return n == 0 ? 1 : n;
}

}  // namespace

// When the result is 0, cp is not written; callers must test the length before they read the code
// point.
size_t DecodeRune(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // The bounds check comes first, so a sequence cut off by the end of s is refused without reading
  // past it.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes; none
  // of them matches a branch, so they reach the final return 0. As an example, 0xC3 0xA9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The lead byte alone cannot rule these out: 0xE0 0x9F 0xBF would give 0x7FF, which fits in
    // two bytes, and 0xED 0xA0 0x80 would give 0xD800.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendRune(std::string* out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD gets its own three-byte form.
  if (!ValidRune(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving the bytes 0xE2 0x82 0xAC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Also keeps the cast to a signed type below in range.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators, controls, format characters, private use and unassigned code points land here,
    // so Quote escapes U+00A0 although it looks like a blank.
    default:
      return false;
  }
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

// The outer quote picks the rules: backquotes hold raw text, double quotes any number of
// characters, single quotes exactly one. out is written only on success.
bool Unquote(std::string_view in, std::string* out) {
  // A lone quote character would otherwise pass as its own closing quote.
  if (in.size() < 2) return false;
  char quote = in.front();
  if (quote != in.back()) return false;
  std::string_view body = in.substr(1, in.size() - 2);
  std::string result;
  if (quote == '`') {
    // Raw text: no backquote inside; carriage returns are dropped.
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') result.push_back(c);
    *out = std::move(result);
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  result.reserve(body.size());
  size_t chars = 0;
  while (!body.empty()) {
    if (!UnquoteChar(body, quote, result)) return false;
    chars++;
  }
  // chars counts characters and escapes, not bytes, so a two-byte letter passes and an empty pair
  // fails.
  if (quote == '\'' && chars != 1) return false;  // one character between single quotes
  *out = std::move(result);
  return true;
}

// The result points into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0 || !IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = s.size() - 1;
    // UTF-8 is decoded forwards only, so the lead byte is looked for first: for U+3000 (0xE3 0x80
    // 0x80) start moves back two bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    char32_t r;
    size_t n = DecodeRune(s.substr(start), &r);
    // The decoded character must cover the whole tail: for a space followed by a stray 0x80, n is
    // 1 but the tail is 2, so trimming stops. The tail is at least one byte, so a failed decode
    // stops here before r is read.
    if (n != s.size() - start || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences are all 0x80 or above and never match, so UTF-8 stays intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr shortens itself when prefix is longer than s, so the comparison is simply false.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction would wrap around and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// With a separator there is one more piece than matches: "a,,b" gives "a", "" and "b", and an
// empty s gives one empty piece. With an empty separator an empty s gives none.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Every code point (or invalid byte) on its own.
    while (!s.empty()) {
      size_t n = RuneLen(s);
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    // Matches do not overlap: "aaa" split at "aa" gives "" and "a".
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // field is the start of the current word, or npos between words, so runs of white space yield no
  // empty entries.
  size_t i = 0, field = std::string_view::npos;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    bool space = n != 0 && IsSpace(r);
    // An invalid byte is not white space: it belongs to the word around it.
    if (n == 0) n = 1;
    if (space) {
      if (field != std::string_view::npos) {
        out.emplace_back(s.substr(field, i - field));
        field = std::string_view::npos;
      }
    } else if (field == std::string_view::npos) {
      field = i;
    }
    i += n;
  }
  if (field != std::string_view::npos) out.emplace_back(s.substr(field));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // Handled apart because an empty match would never move start forward. "ab" with "-" gives
  // "-a-b-".
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    while (!s.empty()) {
      size_t n = RuneLen(s);
      out.append(to);
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
    out.append(to);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search goes on in s, not in the output, so a replacement that contains the pattern is
    // not replaced again.
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      // Only the first bad byte of a run writes the mark: "a", 0xFF, 0xFE, "b" gives one U+FFFD
      // between the letters.
      if (!in_run) AppendRune(&out, kReplacement);
      in_run = true;
      s.remove_prefix(1);
      continue;
    }
    in_run = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(RuneLen(s));
    count++;
  }
  return count;
}

std::string FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // Moves by whole sequences, so the cut never falls inside a character.
  for (size_t i = 0; i < n && at < s.size(); ++i) at += RuneLen(s.substr(at));
  return std::string(s.substr(0, at));
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      width += 1;  // shown as U+FFFD
      s.remove_prefix(1);
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    // A negative width cast to size_t would wrap the sum, so only positive ones count.
    if (w > 0) width += static_cast<size_t>(w);
    s.remove_prefix(n);
  }
  return width;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      // Invalid bytes are copied as they are, unlike in ToValidUTF8.
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The mapping is one code point to one, so four bytes are enough. The lower-case form may
    // differ in length from the original, which is why i advances by n and not by len.
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string Repeat(std::string_view unit, std::ptrdiff_t n) {
  std::string out;
  // Must precede the cast below, which would turn a negative count into a huge reserve.
  if (n <= 0) return out;
  out.reserve(unit.size() * static_cast<size_t>(n));
  for (std::ptrdiff_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned, so that c >> 4 stays within 0 to 15 for bytes of 0x80 and up.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal "+" is not in the unreserved set and becomes %2B, so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zv::strutil
