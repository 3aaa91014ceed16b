// The Python lexer of the masked views: comments and docstrings are blank
// in both views, other string contents only in tokens, where f-string
// replacement fields stay because they are code.
#include <cctype>
#include <utility>
#include <vector>

#include "state/scriptaudit/mask.h"
#include "state/scriptaudit/masker.h"

namespace zv::scriptaudit {

namespace {

using maskdetail::IsIdentPart;
using maskdetail::IsIdentStart;
using maskdetail::Masker;

// Formerly isPythonStringPrefix.
bool IsPythonStringPrefix(std::string_view word) {
  // Letters are tested one by one and in either case, so their order does not matter: "Rb" and
  // "bR" both pass. The caller must check that a quote follows directly.
  if (word.empty() || word.size() > 2) return false;
  for (char c : word) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != 'r' && l != 'b' && l != 'u' && l != 'f') return false;
  }
  return true;
}

// A string that starts a line after one of these characters continues an expression and is no
// docstring. The backslash covers a continued line; the colon is absent, so a string after "def
// f():" still qualifies.
bool IsPythonOperator(unsigned char c) {
  return c != 0 && std::string_view("([{,=+-*/%\\|&<>~^@").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

bool TripleAt(std::string_view s, size_t q) {
  return q + 2 < s.size() && s[q + 1] == s[q] && s[q + 2] == s[q];
}

// A string nested in a replacement field: the index after it and whether
// it closed.
// Formerly pythonNestedStringEnd.
std::pair<size_t, bool> PythonNestedStringEnd(std::string_view s, size_t q, bool outer_triple) {
  char quote = s[q];
  bool triple = TripleAt(s, q);
  size_t j = q + (triple ? 3 : 1);
  while (j < s.size()) {
    char c = s[j];
    // The escaped byte is skipped unseen, so an escaped quote does not close the string.
    if (c == '\\') {
      j += 2;
      continue;
    }
    // A line feed is allowed if both the nested and the outer string are triple quoted. Otherwise
    // the nested string ends there unclosed, with the line feed left for the caller.
    if (c == '\n' && (!triple || !outer_triple)) return {j, false};
    if (c == quote) {
      if (!triple) return {j + 1, true};
      if (TripleAt(s, j)) return {j + 3, true};
    }
    ++j;
  }
  return {s.size(), false};
}

// Formerly fStringExprEnd.
size_t FStringExprEnd(std::string_view s, size_t open, bool triple) {
  // The index open is that of the "{" itself, so the first step raises the depth to 1. Format
  // specs can nest: for "{x:{w}}" at index 0 the depth goes 1, 2, 1, 0 and the result is 7.
  int depth = 0;
  size_t j = open;
  while (j < s.size()) {
    char c = s[j];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return j + 1;
    } else if (c == '\n' && !triple) {
      return j;
    } else if (c == '\'' || c == '"') {
      // Nested strings are passed as a whole, so a brace inside one does not count. An unclosed
      // one ends the field where its scan stopped.
      auto [end, closed] = PythonNestedStringEnd(s, j, triple);
      if (!closed) return end;
      j = end;
      continue;
    }
    ++j;
  }
  return s.size();
}

// Run tracks the bracket depth, the last token and whether a line has just begun, which together
// decide if a string can be a docstring. ScanPythonString then finds the string's end and does the
// blanking.
class PythonLexer {
 public:
  explicit PythonLexer(std::string_view text) : m_(text), s_(text) {}

  scanViews Run() {
    size_t i = m_.SkipShebang();
    bool at_statement_start = true;
    unsigned char prev = 0;
    int depth = 0;
    while (i < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++i;
      } else if (c == '\n') {
        ++i;
        // Set after each line feed, also inside brackets; the depth test in DocstringCandidate
        // rules those out. prev keeps its value across lines, which is how a continued expression
        // is noticed.
        at_statement_start = true;
      } else if (c == '#') {
        size_t end = s_.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = s_.size();
        m_.BlankAll(i, end);
        i = end;
      } else if (c == '\'' || c == '"') {
        i = ScanPythonString(i, "", DocstringCandidate(depth, at_statement_start, prev));
        prev = '"';
        at_statement_start = false;
      } else if (IsIdentStart(c)) {
        size_t j = i + 1;
        while (j < s_.size() && IsIdentPart(static_cast<unsigned char>(s_[j]))) ++j;
        std::string_view word = s_.substr(i, j - i);
        if (j < s_.size() && (s_[j] == '\'' || s_[j] == '"') && IsPythonStringPrefix(word)) {
          // The scan starts at the quote, so the prefix itself stays visible in both views.
          i = ScanPythonString(j, word, DocstringCandidate(depth, at_statement_start, prev));
          prev = '"';
        } else {
          i = j;
          prev = 'a';
        }
        at_statement_start = false;
      } else {
        if (c == '(' || c == '[' || c == '{') ++depth;
        // A stray closing bracket must not take the depth below zero, or later docstrings would
        // fail the test for depth zero.
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        prev = c;
        at_statement_start = false;
        ++i;
      }
    }
    return m_.views();
  }

 private:
  static bool DocstringCandidate(int depth, bool at_statement_start, unsigned char prev) {
    return depth == 0 && at_statement_start && !IsPythonOperator(prev);
  }

  // Formerly scanPythonString.
  size_t ScanPythonString(size_t q, std::string_view prefix, bool candidate) {
    const char quote = s_[q];
    const bool fstring = prefix.find_first_of("fF") != std::string_view::npos;
    const bool triple = TripleAt(s_, q);
    // An empty string "" is not triple, because a third quote is required, so its content starts
    // on the closing quote and nothing is blanked.
    const size_t content = q + (triple ? 3 : 1);
    std::vector<std::pair<size_t, size_t>> fields;
    size_t j = content;
    size_t content_end = s_.size();
    bool closed = false;
    while (j < s_.size()) {
      char c = s_[j];
      // This holds for raw strings too: there a backslash also keeps the next quote from ending
      // the literal.
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '\n' && !triple) {
        content_end = j;
        break;
      }
      if (c == quote && (!triple || TripleAt(s_, j))) {
        content_end = j;
        j += triple ? 3 : 1;
        closed = true;
        break;
      }
      if (fstring && c == '{') {
        // A doubled brace is a literal brace, so it remains part of the text and is blanked with
        // it.
        if (j + 1 < s_.size() && s_[j + 1] == '{') {
          j += 2;
          continue;
        }
        size_t end = FStringExprEnd(s_, j, triple);
        fields.emplace_back(j, end);
        j = end;
        continue;
      }
      ++j;
    }
    j = std::min(j, s_.size());
    content_end = std::min(content_end, j);
    // A docstring goes from both views, its quotes excepted. An f-string or an unclosed string
    // does not qualify and is blanked in tokens alone.
    if (triple && candidate && !fstring && closed) {
      m_.BlankAll(content, content_end);
      return j;
    }
    size_t from = content;
    // Blanks the gaps between the fields, which are in ascending order. In f"a{x}b" the field is
    // indexes 3 to 5, so index 2 and then index 6 are blanked, while the braces and "x" stay.
    for (const auto& [start, end] : fields) {
      m_.BlankTokens(from, start);
      from = end;
    }
    m_.BlankTokens(from, content_end);
    return j;
  }

  Masker m_;
  std::string_view s_;
};

}  // namespace

scanViews MaskPython(std::string_view text) { return PythonLexer(text).Run(); }

}  // namespace zv::scriptaudit
