// The shell lexer of the masked views, here-documents included. A
// here-document that feeds an interpreter (python3 - <<'PY', ssh host <<EOF)
// is code and stays in both views; any other body is data, blank in tokens
// apart from its command substitutions when the delimiter is unquoted.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/scriptaudit/mask.h"
#include "state/scriptaudit/masker.h"

namespace zv::scriptaudit {

namespace {

using maskdetail::IsIdentPart;
using maskdetail::LineEnd;
using maskdetail::Masker;

const RE2& InterpreterPattern() {
  static const RE2 re(
      R"((?:^|[\s;|&(/"])(?:sh|bash|zsh|dash|ksh|fish|sudo|su|ssh|eval|source|xargs|env|python[0-9.]*|node|deno|bun|perl|ruby|php|osascript|pwsh|\$\{?SHELL\}?)(?:[\s"]|$))");
  return re;
}

bool IsShellSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The ")" matching the "(" at p, double-quoted strings (and their own
// substitutions) and single-quoted strings skipped; without one the last
// index. Iterative, so "$(\"$(\"$(... nesting cannot exhaust the stack.
// Formerly matchingParen.
size_t MatchingParen(std::string_view s, size_t p) {
  struct Frame {
    bool double_quoted;
    int depth;
  };
  std::vector<Frame> stack{{false, 0}};
  size_t j = p;
  while (j < s.size()) {
    char c = s[j];
    Frame& top = stack.back();
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (top.double_quoted) {
      if (c == '$' && j + 1 < s.size() && s[j + 1] == '(') {
        stack.push_back({false, 0});
        ++j;
        continue;
      }
      if (c == '"') stack.pop_back();
      ++j;
      continue;
    }
    if (c == '"') {
      stack.push_back({true, 0});
    } else if (c == '\'') {
      size_t close = s.find('\'', j + 1);
      j = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    } else if (c == '(') {
      ++top.depth;
    } else if (c == ')') {
      if (top.depth == 1) {
        if (stack.size() == 1) return j;
        stack.pop_back();
      } else {
        --top.depth;
      }
    }
    ++j;
  }
  return s.empty() ? 0 : s.size() - 1;
}

struct heredoc {
  std::string delim;
  bool stripTabs = false;
  bool quoted = false;
  bool interpreter = false;
};

// Line starts by line text (without its line feed and trailing CRs), and
// by that text with its leading tabs removed.
struct heredocLines {
  std::unordered_map<std::string_view, std::vector<size_t>> exact;
  std::unordered_map<std::string_view, std::vector<size_t>> trimmed;

  std::optional<size_t> find(std::string_view delim, bool strip_tabs, size_t from) const {
    const auto& index = strip_tabs ? trimmed : exact;
    auto it = index.find(delim);
    if (it == index.end()) return std::nullopt;
    auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (at == it->second.end()) return std::nullopt;
    return *at;
  }
};

// Formerly indexHeredocLines.
heredocLines IndexHeredocLines(std::string_view s) {
  heredocLines idx;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = LineEnd(s, start);
    std::string_view line = s.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    idx.exact[line].push_back(start);
    size_t tabs = line.find_first_not_of('\t');
    idx.trimmed[tabs == std::string_view::npos ? std::string_view() : line.substr(tabs)]
        .push_back(start);
    if (end >= s.size()) break;
    start = end + 1;
  }
  return idx;
}

class ShellLexer {
 public:
  explicit ShellLexer(std::string_view text) : m_(text), s_(text) {}

  // Formerly run.
  scanViews Run() {
    size_t i = m_.SkipShebang();
    bool word_start = true;
    while (i < s_.size()) {
      char c = s_[i];
      char next = i + 1 < s_.size() ? s_[i + 1] : '\0';
      if (c == '\n') {
        ++i;
        for (const heredoc& h : pending_) i = SkipHeredocBody(i, h);
        pending_.clear();
        word_start = true;
      } else if (c == '\\') {
        i += 2;
        word_start = false;
      } else if (c == '$' && next == '{') {
        i = ExpansionEnd(i);
        word_start = false;
      } else if (c == '#' && word_start) {
        size_t end = LineEnd(s_, i);
        m_.BlankAll(i, end);
        i = end;
      } else if (c == '\'') {
        i = ScanShellSingle(i);
        word_start = false;
      } else if (c == '"') {
        i = ScanShellDouble(i);
        word_start = false;
      } else if (c == '[' && i > 0 && IsIdentPart(static_cast<unsigned char>(s_[i - 1]))) {
        i = SubscriptEnd(i);
        word_start = false;
      } else if (c == '(' && next == '(') {
        i = MatchingParen(s_, i) + 1;
        word_start = false;
      } else if (c == '<' && next == '<' && i + 2 < s_.size() && s_[i + 2] != '<' &&
                 (i == 0 || s_[i - 1] != '<')) {
        i = HeredocOperator(i);
        word_start = true;
      } else {
        word_start = IsShellSpace(c) || std::string_view(";|&()<>").find(c) != std::string_view::npos;
        ++i;
      }
    }
    return m_.views();
  }

 private:
  // After "${": past the closing brace when it comes before any LF, quote,
  // backtick or "$"; otherwise just after the "${", so quotes inside are
  // scanned. A query inside the last searched span reuses its answer.
  size_t ExpansionEnd(size_t i) {
    size_t from = i + 2;
    if (!(brace_memo_.valid && from > brace_memo_.from && from <= brace_memo_.stop)) {
      size_t stop = s_.find_first_of("}\n'\"`$", from);
      brace_memo_ = {true, from, stop == std::string_view::npos ? s_.size() : stop};
    }
    size_t stop = brace_memo_.stop;
    return stop < s_.size() && s_[stop] == '}' ? stop + 1 : from;
  }

  // An array subscript: a shift inside it is no here-document.
  size_t SubscriptEnd(size_t i) {
    if (!(bracket_memo_.valid && i > bracket_memo_.from && i < bracket_memo_.stop)) {
      size_t stop = s_.find_first_of("]\n", i + 1);
      bracket_memo_ = {true, i, stop == std::string_view::npos ? s_.size() : stop};
      bracket_shift_ = stop != std::string_view::npos && s_[stop] == ']' &&
                       s_.substr(i, stop - i).find("<<") != std::string_view::npos;
    }
    return bracket_shift_ ? bracket_memo_.stop + 1 : i + 1;
  }

  // Formerly scanShellSingle.
  size_t ScanShellSingle(size_t q) {
    bool ansi = q > 0 && s_[q - 1] == '$' && EscapedBefore(q - 1) % 2 == 0;
    size_t j = q + 1;
    size_t end = s_.size();
    while (j < s_.size()) {
      if (ansi && s_[j] == '\\') {
        j += 2;
        continue;
      }
      if (s_[j] == '\'') {
        end = j++;
        break;
      }
      ++j;
    }
    m_.BlankTokens(q + 1, std::min(end, s_.size()));
    return std::min(j, s_.size());
  }

  // The number of backslashes directly before index p.
  size_t EscapedBefore(size_t p) const {
    size_t n = 0;
    while (p > n && s_[p - n - 1] == '\\') ++n;
    return n;
  }

  // Formerly scanShellDouble.
  size_t ScanShellDouble(size_t q) {
    size_t kept = q + 1;
    size_t j = q + 1;
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '"') {
        m_.BlankTokens(kept, j);
        return j + 1;
      }
      if (c == '$' && j + 1 < s_.size() && s_[j + 1] == '(') {
        m_.BlankTokens(kept, j);
        j = MatchingParen(s_, j + 1) + 1;
        kept = j;
        continue;
      }
      if (c == '`') {
        m_.BlankTokens(kept, j);
        size_t close = s_.find('`', j + 1);
        j = (close == std::string_view::npos ? s_.size() - 1 : close) + 1;
        kept = j;
        continue;
      }
      ++j;
    }
    m_.BlankTokens(kept, s_.size());
    return s_.size();
  }

  // The "<<" at i: a valid header becomes a pending here-document.
  size_t HeredocOperator(size_t i) {
    heredoc h;
    std::optional<size_t> end = ParseHeredocHeader(i + 2, &h);
    if (!end) return i + 2;
    h.interpreter = LineStartsInterpreter(i);
    if (!lines_) lines_ = IndexHeredocLines(s_);
    pending_.push_back(std::move(h));
    return *end;
  }

  // Formerly parseHeredocHeader.
  std::optional<size_t> ParseHeredocHeader(size_t p, heredoc* h) {
    size_t j = p;
    if (j < s_.size() && s_[j] == '-') {
      h->stripTabs = true;
      ++j;
    }
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\'' || c == '"') {
        size_t close = QuotedPartEnd(j);
        if (close == std::string_view::npos) return std::nullopt;
        h->delim.append(s_.substr(j + 1, close - j - 1));
        h->quoted = true;
        j = close + 1;
        continue;
      }
      if (c == '\\' && j + 1 < s_.size() && s_[j + 1] != '\n') {
        h->delim.push_back(s_[j + 1]);
        h->quoted = true;
        j += 2;
        continue;
      }
      if (IsShellSpace(c) || std::string_view(";|&<>()").find(c) != std::string_view::npos) break;
      h->delim.push_back(c);
      ++j;
    }
    if (h->delim.empty()) return std::nullopt;
    return j;
  }

  // The closing quote of a quoted delimiter part opened at q, or npos when
  // a line feed or the end comes first. A part that failed is remembered,
  // so a line of "<<'" operators is not searched to its end from each.
  size_t QuotedPartEnd(size_t q) {
    char quote = s_[q];
    if (quote_memo_.valid && quote_memo_.quote == quote && q > quote_memo_.from &&
        q < quote_memo_.stop)
      return std::string_view::npos;
    for (size_t k = q + 1; k < s_.size(); ++k) {
      if (s_[k] == quote) return k;
      if (s_[k] == '\n') {
        quote_memo_ = {true, quote, q, k};
        return std::string_view::npos;
      }
    }
    quote_memo_ = {true, quote, q, s_.size()};
    return std::string_view::npos;
  }

  // Whether the line holding i starts an interpreter; matched once a line.
  bool LineStartsInterpreter(size_t i) {
    if (!interp_memo_.valid || i < interp_memo_.start || i >= interp_memo_.end) {
      size_t start = 0;
      if (i > 0) {
        size_t nl = s_.rfind('\n', i - 1);
        start = nl == std::string_view::npos ? 0 : nl + 1;
      }
      size_t end = LineEnd(s_, i);
      interp_memo_ = {true, start, end,
                      RE2::PartialMatch(s_.substr(start, end - start), InterpreterPattern())};
    }
    return interp_memo_.interpreter;
  }

  // Formerly skipHeredocBody.
  size_t SkipHeredocBody(size_t body, const heredoc& h) {
    std::optional<size_t> term = lines_->find(h.delim, h.stripTabs, body);
    if (!term) return h.interpreter ? s_.size() : body;
    size_t end = LineEnd(s_, *term);
    if (!h.interpreter) {
      m_.BlankTokens(body, end);
      // Formerly keepSubstitutions.
      if (!h.quoted) KeepSubstitutions(body, *term);
    }
    return end < s_.size() ? end + 1 : end;
  }

  void KeepSubstitutions(size_t from, size_t to) {
    std::string_view cut = s_.substr(0, to);
    size_t j = from;
    while (j < to) {
      char c = s_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '$' && j + 1 < to && s_[j + 1] == '(') {
        size_t close = MatchingParen(cut, j + 1);
        m_.RestoreTokens(j, close + 1);
        j = close + 1;
        continue;
      }
      if (c == '`') {
        size_t close = cut.find('`', j + 1);
        if (close == std::string_view::npos) close = to - 1;
        m_.RestoreTokens(j, close + 1);
        j = close + 1;
        continue;
      }
      ++j;
    }
  }

  struct Span {
    bool valid = false;
    size_t from = 0;
    size_t stop = 0;
  };
  struct QuoteMemo {
    bool valid = false;
    char quote = 0;
    size_t from = 0;
    size_t stop = 0;
  };
  struct InterpreterMemo {
    bool valid = false;
    size_t start = 0;
    size_t end = 0;
    bool interpreter = false;
  };

  Masker m_;
  std::string_view s_;
  std::vector<heredoc> pending_;
  std::optional<heredocLines> lines_;
  Span brace_memo_;
  Span bracket_memo_;
  bool bracket_shift_ = false;
  QuoteMemo quote_memo_;
  InterpreterMemo interp_memo_;
};

}  // namespace

scanViews MaskShell(std::string_view text) { return ShellLexer(text).Run(); }

}  // namespace zv::scriptaudit
