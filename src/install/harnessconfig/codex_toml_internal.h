// Helpers shared by the Codex TOML files of the package (not for callers
// outside it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {

// The value of a quoted TOML key part (quotes included) under TOML's string
// rules, or nullopt when the reader refuses it.
std::optional<std::string> DecodeTOMLQuotedKey(std::string_view quoted);

// The dotted key of the last key read before the position (1-based line and
// column) of a syntax error in text: a header's key, or an assignment's key
// under its table. "" when no key was read.
std::string CodexLastKeyBefore(std::string_view text, int line, int column);

// The text split at line feeds after one final line feed was dropped
// (carriage returns stay on the lines); "" gives no lines.
std::vector<std::string> SplitCodexTextLines(std::string_view text);

inline bool IsTOMLBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsTOMLBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
inline std::string_view TrimTOMLBlanksLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTOMLBlank(s[i])) i++;
  return s.substr(i);
}
inline std::string_view TrimTOMLBlanksRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsTOMLBlank(s[n - 1])) n--;
  return s.substr(0, n);
}
inline std::string_view DropFinalCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}
// Whether the character at p is preceded by an odd number of backslashes.
inline bool EscapedAt(std::string_view s, size_t p) {
  size_t n = 0;
  while (p > n && s[p - n - 1] == '\\') n++;
  return n % 2 == 1;
}

inline constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

}  // namespace zv::harnessconfig
