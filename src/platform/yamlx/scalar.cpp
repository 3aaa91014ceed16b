/*
 * Sorts YAML scalar text into core-schema types and converts it to and from values.
 * ResolvePlainTag and the number readers share the IsCoreInt and IsCoreFloat grammars, so a text
 * tagged as a number is also one they can scan. DoubleQuoted and SingleQuoted write strings and
 * DecodeQuoted reads quoted text back. SafePlain decides whether quotes can be left out, by
 * combining the tag, a YAML 1.1 lookalike test and a scan of the characters. Calls share no
 * changing state, so they can come in any order.
 */
#include "platform/yamlx/scalar.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty run is refused, which makes a lone sign such as "+" fail IsCoreInt.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool IsCoreInt(std::string_view t) {
  // The prefixed forms take no sign and need at least one digit after the prefix. A bare "0x"
  // falls through to the decimal test and fails there on the x.
  if (t.size() > 2 && t[0] == '0' && t[1] == 'o') return AllOf(t.substr(2), IsOct);
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') return AllOf(t.substr(2), IsHex);
  std::string_view d = t;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  return AllOf(d, IsDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
// | [-+]? \. (inf|Inf|INF) | \. (nan|NaN|NAN)
bool IsCoreFloat(std::string_view t) {
  // Tested before the sign is stripped because .nan takes none: "-.nan" reaches the digit scan,
  // finds no digits and is refused.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  std::string_view s = t;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // One side of the dot may be empty but not both: "5." and ".5" pass, while "." and "e5" stop
  // here.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text means the scan stopped early, as at the second dot of "1.2.3".
  return i == s.size();
}

// Words and forms that YAML 1.1 readers (and many editors) type as booleans,
// nulls or numbers although the core schema reads them as strings. New
// strings that look like them are quoted so that every reader agrees.
bool LooksTypedInYAML11(std::string_view t) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF", "=",   "<<"};
  for (std::string_view w : kWords)
    if (t == w) return true;
  // Built on first use and kept for the life of the process, so the pattern is compiled once. It
  // catches forms such as 1_000, 0b101 and 190:20:30, which ResolvePlainTag calls strings.
  static const re2::RE2* kNumber = new re2::RE2(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*(?:[eE][-+][0-9]+)?|[-+]?\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*");
  return re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), *kNumber);
}

// U+FEFF is left out, so DoubleQuoted writes it as an escape and the other two users of this test
// refuse it.
bool IsPrintableCodePoint(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must keep i below s.size(). The lead byte gives the length and the top bits, and
  // each continuation byte adds six more: E2 82 AC gives 2, then 130, then 8364 (U+20AC). cp is
  // written only on success.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80, for instance,
  // would decode to 0 in two bytes although one byte is enough.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

}  // namespace

std::string_view ResolvePlainTag(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return kNullTag;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE")
    return kBoolTag;
  // Integers must be tried before floats, because IsCoreFloat also accepts bare digits such as
  // "12".
  if (IsCoreInt(t)) return kIntTag;
  if (IsCoreFloat(t)) return kFloatTag;
  return kStrTag;
}

std::optional<std::string> CanonicalInt(std::string_view t) {
  // Everything below relies on this check: it ensures that d is not empty and that each digit is
  // valid for its base.
  if (!IsCoreInt(t)) return std::nullopt;
  int base = 10;
  bool neg = false;
  std::string_view d = t;
  if (d.size() > 2 && d[0] == '0' && d[1] == 'o') {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && d[1] == 'x') {
    base = 16;
    d.remove_prefix(2);
  } else if (d[0] == '-' || d[0] == '+') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : d) {
    // Setting bit 0x20 lowers a hex letter, so both 'F' and 'f' give 15.
    uint64_t digit = IsDigit(c) ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
    // The limit is tested before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has v = 1844674407370955161 and digit 5, which just fits;
    // a last digit of 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / uint64_t(base)) return std::nullopt;
    v = v * uint64_t(base) + digit;
  }
  if (neg) {
    // Negative values stop at 2^63, the magnitude of the smallest int64_t, while positive ones may
    // use the full unsigned range up to 2^64 - 1.
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    if (v == 0) return std::string("0");
    return "-" + std::to_string(v);
  }
  return std::to_string(v);
}

std::optional<double> ParseFloat(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Keeps strtod away from forms that it accepts but the core schema does not, such as "inf",
  // "0x1p3" or leading spaces.
  if (!IsCoreFloat(t) && !IsCoreInt(t)) return std::nullopt;
  // strtod knows no 0o prefix and would stop at the o, so prefixed integers are first made
  // decimal: "0o17" becomes "15" and then 15.0. Here a value beyond 64 bits gives nullopt, whereas
  // a long decimal goes straight to strtod.
  if (IsCoreInt(t) && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    auto c = CanonicalInt(t);
    if (!c) return std::nullopt;
    return std::strtod(c->c_str(), nullptr);
  }
  // strtod needs a terminating null, which a string_view does not promise.
  std::string buf(t);
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  return v;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", v);
  // A whole number such as 3 is formatted as "3", which would resolve to an integer, so it becomes
  // "3.0". A text like "1e+20" already reads as a float.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Works for every input, unlike SingleQuoted, because whatever cannot stand as it is gets an
// escape. The escapes chosen here must stay among those that DecodeQuoted understands.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      // Not UTF-8: YAML text is Unicode, so the byte becomes U+FFFD.
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // kept.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (cp == 0x09 || IsPrintableCodePoint(cp)) {
          out.append(s.substr(i, n));
        } else if (cp <= 0xFF) {
          out += fmt::format("\\x{:02X}", cp);
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04X}", cp);
        } else {
          out += fmt::format("\\U{:08X}", cp);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::optional<std::string> SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) return std::nullopt;
    // Line breaks count as printable but would be folded on reading, so they are listed
    // separately. Other refused characters need an escape, which single quotes do not have.
    if (cp == 0x0A || cp == 0x0D || cp == 0x85 || cp == 0x2028 || cp == 0x2029 ||
        (cp != 0x09 && !IsPrintableCodePoint(cp)))
      return std::nullopt;
    // libfyaml 0.7 misreads runs of doubled quotes, so a text with a quote
    // is written double-quoted instead.
    if (cp == '\'') return std::nullopt;
    out.append(s.substr(i, n));
    i += n;
  }
  // Leading or trailing tabs and spaces survive single quotes on one line.
  out += '\'';
  return out;
}

namespace {

// Expects a code point that is in range and not a surrogate; DecodeQuoted checks this for hex
// escapes. U+00A0 becomes C2 A0.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans the body once, holding back literal blanks in pending until the next character shows
// whether they are content or the trailing blanks of a folded line.
std::optional<std::string> DecodeQuoted(std::string_view raw) {
  if (raw.size() < 2) return std::nullopt;
  char q = raw.front();
  if ((q != '"' && q != '\'') || raw.back() != q) return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  std::string pending;  // literal blanks, dropped when a line break follows
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  };
  while (i < body.size()) {
    char c = body[i];
    if (c == ' ' || c == '\t') {
      pending += c;
      ++i;
      continue;
    }
    if (c == '\n') {
      // Folding: trailing blanks go, a single break becomes a space, each
      // further (empty) line a line break; leading blanks of the next
      // line go.
      pending.clear();
      ++i;
      size_t breaks = 0;
      skip_blanks();
      while (i < body.size() && body[i] == '\n') {
        ++breaks;
        ++i;
        skip_blanks();
      }
      // With one break, "a" and "b" on adjacent lines give "a b"; with two empty lines between
      // them, breaks is 2 and they are joined by two line breaks.
      if (breaks == 0) {
        out += ' ';
      } else {
        out.append(breaks, '\n');
      }
      continue;
    }
    // Blanks are flushed before an escape is read. Escaped blanks go directly to out, so a
    // following line break cannot drop them.
    out += pending;
    pending.clear();
    if (q == '\'') {
      if (c == '\'') {
        // A quote inside the body must be doubled: it''s gives it's, and a single one is an error.
        if (i + 1 >= body.size() || body[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the end of the body means the closing quote was itself escaped, so the scalar
    // is unterminated.
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    int hex_len = 0;
    switch (e) {
      case '0':
        out += '\0';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
      case '\t':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1B';
        break;
      case ' ':
        out += ' ';
        break;
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'N':
        AppendUTF8(out, 0x85);
        break;
      case '_':
        AppendUTF8(out, 0xA0);
        break;
      case 'L':
        AppendUTF8(out, 0x2028);
        break;
      case 'P':
        AppendUTF8(out, 0x2029);
        break;
      case 'x':
        hex_len = 2;
        break;
      case 'u':
        hex_len = 4;
        break;
      case 'U':
        hex_len = 8;
        break;
      case '\n':
        // An escaped line break joins the lines without a space.
        skip_blanks();
        break;
      default:
        return std::nullopt;
    }
    if (hex_len > 0) {
      if (i + hex_len > body.size()) return std::nullopt;
      uint32_t cp = 0;
      for (int k = 0; k < hex_len; ++k) {
        int h = HexValue(body[i + k]);
        if (h < 0) return std::nullopt;
        cp = cp * 16 + static_cast<uint32_t>(h);
      }
      // Eight hex digits fill 32 bits exactly, so cp cannot have overflowed before this range
      // check.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      AppendUTF8(out, cp);
      i += hex_len;
    }
  }
  // Blanks just before the closing quote are content, as no line break followed them.
  out += pending;
  return out;
}

std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  // substr stops at the end of a shorter tag, so the comparison needs no length check.
  if (tag.substr(0, kPrefix.size()) == kPrefix)
    return "!!" + std::string(tag.substr(kPrefix.size()));
  return std::string(tag);
}

// Refuses when in doubt, as the cost of a false answer is only a pair of quotes. in_flow adds the
// characters that delimit entries inside [] and {}.
bool SafePlain(std::string_view s, bool in_flow) {
  if (s.empty()) return false;
  if (ResolvePlainTag(s) != kStrTag) return false;
  if (LooksTypedInYAML11(s)) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // Stricter than YAML itself, which allows a plain "-a"; any leading indicator is refused.
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  // "a:" at the end of a line would read as a key with no value.
  if (s.back() == ':') return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) return false;
    if (cp < 0x20 || cp == 0x7F || cp == 0x85 || cp == 0x2028 || cp == 0x2029 ||
        !IsPrintableCodePoint(cp))
      return false;
    // A colon separates key and value only before a blank, and # starts a comment only after one,
    // so "a:b" and "a#b" stay plain.
    if (cp == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
    if (cp == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    if (in_flow && (cp == ',' || cp == '[' || cp == ']' || cp == '{' || cp == '}')) return false;
    if (in_flow && cp == ':' && i + 1 < s.size() &&
        std::string_view(",[]{}").find(s[i + 1]) != std::string_view::npos)
      return false;
    i += n;
  }
  return true;
}

}  // namespace detail

bool IsSafePlain(std::string_view s, bool in_flow) { return detail::SafePlain(s, in_flow); }

std::string_view ResolvePlain(std::string_view text) { return detail::ResolvePlainTag(text); }

}  // namespace zv::yamlx
