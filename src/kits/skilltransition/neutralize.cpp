#include "kits/skilltransition/neutralize.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zv::skilltransition {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0
// when the bytes there do not start one.
size_t DecodeAt(std::string_view s, size_t i, char32_t* cp) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) return 0;
  *cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

void AppendUTF8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

bool UnsafeTerminalRune(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0x2028 || cp == 0x2029) return true;
  if (cp > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

std::string Neutralize(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  bool in_bad_run = false;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = DecodeAt(text, i, &cp);
    if (n == 0) {
      // A run of bad bytes shows once, however long it is.
      if (!in_bad_run) AppendUTF8(out, kReplacement);
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    const bool layout = keep_layout && (cp == '\t' || cp == '\n' ||
                                        (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
    if (!layout && UnsafeTerminalRune(cp)) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<std::string> Compact(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

json::Value JsonSafe(const json::Value& value) {
  if (value.is_array()) {
    json::Array out;
    for (const json::Value& v : value.as_array()) out.push_back(JsonSafe(v));
    return json::Value(std::move(out));
  }
  if (value.is_object()) {
    json::Object out;
    for (const auto& [k, v] : value.as_object()) out.Set(k, JsonSafe(v));
    return json::Value(std::move(out));
  }
  // A literal such as 1e999 is valid JSON text but no finite number; many
  // encoders and readers fail on it, so it is carried as text.
  if (!value.is_number()) return value;
  const double d = std::strtod(value.number_text().c_str(), nullptr);
  if (std::isfinite(d)) return value;
  return json::Value(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

}  // namespace zv::skilltransition
