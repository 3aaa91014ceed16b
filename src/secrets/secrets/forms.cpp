/*
 * Derives the texts under which a secret value may show up elsewhere. JSONShapes escapes the value
 * once and twice through JSONStringBody, and KeyMaterialOf picks single lines out of a multi-line
 * value. ReleasedForms joins both sources and filters the derived forms by length and entropy,
 * while GuardForms keeps the JSON shapes unfiltered.
 */
#include "secrets/secrets/forms.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::secrets {

// Sums -p * log2(p) over the byte values that occur. "aabb" has two values at p = 0.5 and gives
// 1.0; 16 different bytes give 4.0. Absent values are skipped because log2(0) is not finite.
double ShannonEntropy(std::string_view data) {
  if (data.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : data) ++counts[c];
  double n = static_cast<double>(data.size()), h = 0;
  for (size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

std::string JSONStringBody(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // An undecodable byte becomes the escaped replacement character, and moving on by one byte
    // keeps the loop advancing.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two line separators are escaped whatever escape_html says; other non-ASCII characters
    // are copied as they are.
    if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

bool IsNameChar(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return first ? alpha : (alpha || (c >= '0' && c <= '9'));
}

bool KeyMaterialByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '_' || c == '.';
}

// The entropy limit is strict for short text: 16 bytes reach 4.0 only if all of them differ.
// Trailing '=' padding is ignored for the alphabet check but still counts towards length and
// entropy.
bool LooksLikeKeyMaterial(std::string_view cand) {
  if (cand.size() < 16) return false;
  std::string_view body = cand;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  for (char c : body)
    if (!KeyMaterialByte(c)) return false;
  return ShannonEntropy(cand) >= 4.0;
}

void AddUnique(std::vector<std::string>* out, std::string form) {
  if (std::find(out->begin(), out->end(), form) == out->end()) out->push_back(std::move(form));
}

bool Qualifies(std::string_view form) { return form.size() >= 8 && ShannonEntropy(form) >= 3.0; }

// The value, its two bodies and the two bodies of each, in that order.
std::vector<std::string> JSONShapes(std::string_view value) {
  std::string plain = JSONStringBody(value, false), html = JSONStringBody(value, true);
  std::vector<std::string> shapes = {std::string(value), plain, html};
  // Yields seven shapes with the untouched value at index 0, which ReleasedForms relies on. For
  // a"b the plain body is a\"b, and escaping that again gives a\\\"b. Duplicates are left for the
  // callers to drop.
  for (const std::string* b : {&plain, &html}) {
    shapes.push_back(JSONStringBody(*b, false));
    shapes.push_back(JSONStringBody(*b, true));
  }
  return shapes;
}

}  // namespace

std::vector<std::string> KeyMaterialOf(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that a last line without a line break is handled too. A CRLF
  // pair produces an empty piece, which is skipped.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '\r' && value[i] != '\n') continue;
    std::string_view piece = value.substr(start, i - start);
    start = i + 1;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    std::string_view cand = piece;
    size_t eq = piece.find('=');
    // KEY=abc= yields the candidate abc=, with its padding. If nothing but '=' follows the name,
    // as in QUJD==, the signs are taken as padding and the whole piece stays the candidate. The eq
    // > 0 test also makes name[0] valid.
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view name = piece.substr(0, eq), rest = piece.substr(eq + 1);
      bool is_name = IsNameChar(name[0], true);
      for (char c : name) is_name = is_name && IsNameChar(c, false);
      std::string_view core = rest;
      while (!core.empty() && core.front() == '=') core.remove_prefix(1);
      while (!core.empty() && core.back() == '=') core.remove_suffix(1);
      if (is_name && !core.empty()) cand = rest;
    }
    if (LooksLikeKeyMaterial(cand)) out.emplace_back(cand);
  }
  return out;
}

std::vector<std::string> ReleasedForms(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::vector<std::string> shapes = JSONShapes(value);
  // The value itself goes in without the Qualifies test, so even a three-byte secret has one
  // released form.
  out.push_back(shapes[0]);
  for (size_t i = 1; i < shapes.size(); ++i)
    if (Qualifies(shapes[i])) AddUnique(&out, std::move(shapes[i]));
  if (value.find_first_of("\r\n") != std::string_view::npos)
    for (std::string& line : KeyMaterialOf(value))
      if (Qualifies(line)) AddUnique(&out, std::move(line));
  return out;
}

std::vector<std::string> GuardForms(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (std::string& s : JSONShapes(value)) AddUnique(&out, std::move(s));
  return out;
}

std::string RedactionMarker(std::string_view name) {
  return "[redacted:secret:" + std::string(name) + "]";
}

}  // namespace zv::secrets
