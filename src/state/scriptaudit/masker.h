// The frame the three lexers share: the source, the two buffers being
// blanked, and the blanking primitives that keep positions and line feeds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "state/scriptaudit/mask.h"

namespace zv::scriptaudit::maskdetail {

// Formerly isIdentStart.
inline bool IsIdentStart(unsigned char c) {
  return c == '_' || c == '$' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}
// Formerly isIdentPart.
inline bool IsIdentPart(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The index of the first line feed at or after start, or the length.
// Formerly lineEnd.
inline size_t LineEnd(std::string_view s, size_t start) {
  size_t nl = start < s.size() ? s.find('\n', start) : std::string_view::npos;
  return nl == std::string_view::npos ? s.size() : nl;
}

class Masker {
 public:
  explicit Masker(std::string_view src) : src(src), code(src), tokens(src) {}

  // Formerly blankAll.
  void BlankAll(size_t from, size_t to) {
    Blank(&code, from, to);
    Blank(&tokens, from, to);
  }
  // Formerly blankTokens.
  void BlankTokens(size_t from, size_t to) { Blank(&tokens, from, to); }
  // Puts the source bytes of [from, to) back into tokens.
  void RestoreTokens(size_t from, size_t to) {
    to = std::min(to, src.size());
    for (size_t i = from; i < to; ++i) tokens[i] = src[i];
  }

  // Blanks a "#!" first line in both views; returns where scanning starts.
  // Formerly skipShebang.
  size_t SkipShebang() {
    if (src.size() < 2 || src[0] != '#' || src[1] != '!') return 0;
    size_t end = LineEnd(src, 0);
    BlankAll(0, end);
    return end;
  }

  // A template literal's text from start: returns the next index and
  // whether a substitution starts there. An unterminated literal is left
  // unmasked, and remembered so that no later template searches the same
  // rest of the input again.
  // Formerly scanTemplate.
  std::pair<size_t, bool> ScanTemplate(size_t start) {
    if (template_memo_ && start >= template_memo_pos_) return {start, false};
    for (size_t j = start; j < src.size(); ++j) {
      char c = src[j];
      if (c == '\\') {
        ++j;
      } else if (c == '`') {
        BlankTokens(start, j);
        return {j + 1, false};
      } else if (c == '$' && j + 1 < src.size() && src[j + 1] == '{') {
        BlankTokens(start, j);
        return {j + 2, true};
      }
    }
    template_memo_ = true;
    template_memo_pos_ = start;
    return {start, false};
  }

  scanViews views() { return scanViews{std::move(code), std::move(tokens), false}; }

  std::string_view src;
  std::string code;
  std::string tokens;

 private:
  static void Blank(std::string* buf, size_t from, size_t to) {
    to = std::min(to, buf->size());
    for (size_t i = from; i < to; ++i)
      if ((*buf)[i] != '\n') (*buf)[i] = ' ';
  }

  bool template_memo_ = false;
  size_t template_memo_pos_ = 0;
};

}  // namespace zv::scriptaudit::maskdetail
