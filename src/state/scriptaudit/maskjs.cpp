// The JavaScript and TypeScript lexer of the masked views, with optional
// JSX. It tracks just enough of the previous token to tell a regular
// expression literal from a division and an element from a comparison.
#include <array>
#include <vector>

#include "state/scriptaudit/mask.h"
#include "state/scriptaudit/masker.h"

namespace zv::scriptaudit {

namespace {

using maskdetail::IsIdentPart;
using maskdetail::IsIdentStart;
using maskdetail::LineEnd;
using maskdetail::Masker;

// Walks the text from left to right and has a Masker blank comments, string contents and regular
// expression bodies. One cursor is shared by three modes: code, the inside of a tag, and the
// children of an element. Code enters a tag when "<" can start an element; a "{" in a tag or among
// children, or a substitution in a template, leads back to code. Each such switch saves the brace
// and element depths on a stack, and the matching "}" restores them and resumes the outer
// construct. BuildViews picks this lexer or another one by language name.
bool IsJSSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsRegexSpecial(char c) { return c == '`' || c == '*' || c == '\'' || c == '"'; }

bool WordIn(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view w : set)
    if (w == word) return true;
  return false;
}

// Formerly jsRegexAllowed.
bool JsRegexAllowed(unsigned char prev, std::string_view word) {
  // prev is a token class, not always the byte read: 'a' is a word, '0' a number, '"' a string or
  // template, ')' a finished value. After these a slash divides, except after a keyword that
  // expects an operand, so "return /x/" holds a literal and "total / x" a division. At the start
  // of input prev is 0, which allows a literal.
  switch (prev) {
    case '"': case ')': case '0': case '<': case ']': case '}':
      return false;
    case 'a':
      return WordIn(word, {"case", "delete", "do", "else", "in", "instanceof", "new", "return",
                           "throw", "typeof", "void"});
    default:
      return true;
  }
}

// A line comment ends before LF, CR, U+2028 or U+2029.
// Formerly jsLineCommentEnd.
size_t JsLineCommentEnd(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '\n' || c == '\r') return j;
    // The two separators are E2 80 A8 and E2 80 A9 in UTF-8. The bound on j + 2 keeps a sequence
    // cut off by the end of input from being read past it.
    if (c == 0xE2 && j + 2 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[j + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[j + 2]) == 0xA9))
      return j;
  }
  return s.size();
}

// Formerly skipJSXSpace.
size_t SkipJSXSpace(std::string_view s, size_t j) {
  while (j < s.size() && IsJSSpace(static_cast<unsigned char>(s[j]))) ++j;
  return j;
}

// Formerly skipJSXComment.
size_t SkipJSXComment(std::string_view s, size_t p) {
  if (p + 1 >= s.size() || s[p] != '/') return p;
  if (s[p + 1] == '*') {
    size_t end = s.find("*/", p + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  if (s[p + 1] == '/') return LineEnd(s, p);
  return p;
}

// After the "</": past comments, to just after the next ">".
// Formerly scanJSXCloseTag.
size_t ScanJSXCloseTag(std::string_view s, size_t j) {
  while (j < s.size()) {
    size_t k = SkipJSXComment(s, j);
    if (k != j) {
      j = k;
      continue;
    }
    if (s[j] == '>') return j + 1;
    ++j;
  }
  return s.size();
}

// What to return to when a nested construct ends. The depths are those of the outer construct, as
// the inner one counts from zero.
struct jsResume {
  uint8_t kind;  // 1 tag, 2 children, 3 template, 4 tag holding an element-valued attribute
  int braceDepth;
  int jsxDepth;
};

class JSLexer {
 public:
  JSLexer(std::string_view text, bool jsx) : m_(text), s_(text), jsx_(jsx) {}

  scanViews Run() {
    i_ = m_.SkipShebang();
    // Each scanner either moves i_ forward or changes the mode, which is what makes this loop end.
    // The tag and children scanners run on until they hand over to another mode or reach the end.
    while (i_ < s_.size()) {
      switch (mode_) {
        case Mode::kCode: StepCode(); break;
        // Formerly scanJSXTag.
        case Mode::kTag: ScanJSXTag(); break;
        // Formerly scanJSXChildren.
        case Mode::kChildren: ScanJSXChildren(); break;
      }
    }
    return m_.views();
  }

 private:
  enum class Mode { kCode, kTag, kChildren };

  struct RegexScan {
    bool found = false;
    size_t end = 0;  // just after the closing slash when found
  };

  void StepCode() {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    unsigned char next = i_ + 1 < s_.size() ? static_cast<unsigned char>(s_[i_ + 1]) : 0;
    // Spaces and comments leave prev_ and word_ untouched, so a slash after them is judged by the
    // last real token before them.
    if (IsJSSpace(c)) {
      ++i_;
    } else if (c == '/' && next == '/') {
      size_t end = JsLineCommentEnd(s_, i_);
      m_.BlankAll(i_, end);
      i_ = end;
    } else if (c == '/' && next == '*') {
      BlockComment();
    } else if (c == '"' || c == '\'') {
      // Formerly quoted.
      Quoted(static_cast<char>(c));
    } else if (c == '`') {
      TemplateFrom(i_ + 1);
    // Formerly jsxElementStart.
    } else if (c == '<' && jsx_ && JsxElementStart(i_)) {
      mode_ = Mode::kTag;
      jsxDepth_ = 0;
      ++i_;
    } else if (c == '/') {
      Slash();
    } else if (c == '{') {
      ++braceDepth_;
      Token('{', 1);
    } else if (c == '}') {
      CloseBrace();
    } else if (c == '!' && i_ > 0 &&
               (IsIdentPart(static_cast<unsigned char>(s_[i_ - 1])) || s_[i_ - 1] == ')' ||
                s_[i_ - 1] == ']')) {
      // A "!" directly behind a value is the TypeScript non-null assertion. Recording it as ')'
      // keeps the slash in "a! / b" a division; elsewhere "!" is a plain operator and a literal
      // may follow.
      Token(')', 1);
    } else if ((c == '+' || c == '-') && prev_ == c && i_ > 0 &&
               static_cast<unsigned char>(s_[i_ - 1]) == c) {
      // The second sign of an adjacent "++" or "--" counts as the end of a value, so in "i++ / 2"
      // the slash divides.
      Token(')', 1);
    } else if (IsIdentStart(c)) {
      size_t j = i_ + 1;
      while (j < s_.size() && IsIdentPart(static_cast<unsigned char>(s_[j]))) ++j;
      // A name after a dot is a property even if it is spelled like a keyword. With word_ empty,
      // "a.return / 2" is a division.
      word_ = prev_ == '.' ? std::string_view() : s_.substr(i_, j - i_);
      prev_ = 'a';
      i_ = j;
    } else if (c >= '0' && c <= '9') {
      size_t j = i_ + 1;
      while (j < s_.size() && (IsIdentPart(static_cast<unsigned char>(s_[j])) || s_[j] == '.'))
        ++j;
      Token('0', j - i_);
    } else if (c == '\\') {
      Token('a', 2);
    } else {
      Token(c, 1);
    }
  }

  void Token(unsigned char prev, size_t len) {
    prev_ = prev;
    word_ = {};
    i_ = std::min(i_ + len, s_.size());
  }

  void BlockComment() {
    if (!unterminated_comment_) {
      size_t end = s_.find("*/", i_ + 2);
      if (end != std::string_view::npos) {
        m_.BlankAll(i_, end + 2);
        i_ = end + 2;
        return;
      }
      unterminated_comment_ = true;
    }
    size_t end = LineEnd(s_, i_);
    m_.BlankAll(i_, end);
    i_ = end;
  }

  void Quoted(char q) {
    size_t j = i_ + 1;
    size_t end = s_.size();
    while (j < s_.size()) {
      if (s_[j] == '\\') {
        // Skipping two bytes passes an escaped quote and also an escaped line feed, so a continued
        // string goes on. A backslash as the last byte moves j beyond the end, hence the clamps
        // below.
        j += 2;
        continue;
      }
      if (s_[j] == q) {
        end = j++;
        break;
      }
      // An unclosed string stops at the line feed, which limits the damage of a stray quote to its
      // line.
      if (s_[j] == '\n') {
        end = j;
        break;
      }
      ++j;
    }
    end = std::min(end, s_.size());
    m_.BlankTokens(i_ + 1, end);
    i_ = std::min(j, s_.size());
    prev_ = '"';
    word_ = {};
  }

  // Scans template text from start; a substitution pushes a resume entry.
  void TemplateFrom(size_t start) {
    auto [next, substitution] = m_.ScanTemplate(start);
    word_ = {};
    if (substitution) {
      // The depth is saved and set to zero, so the "}" met at depth zero is the one that ends the
      // substitution, while braces of objects or blocks inside it are counted as usual.
      stack_.push_back(jsResume{3, braceDepth_, jsxDepth_});
      braceDepth_ = 0;
      prev_ = '{';
    } else {
      prev_ = '"';
    }
    i_ = next;
  }

  void CloseBrace() {
    // At depth zero with a saved entry this brace closes a container, not a block. A template goes
    // on with its text right behind the brace; a tag or children scan resumes in its own mode.
    // Kind 4 cannot be on top here, because ElementEnd removes it before the lexer gets back to
    // code.
    if (braceDepth_ == 0 && !stack_.empty()) {
      jsResume top = stack_.back();
      stack_.pop_back();
      braceDepth_ = top.braceDepth;
      jsxDepth_ = top.jsxDepth;
      if (top.kind == 3) {
        TemplateFrom(i_ + 1);
        return;
      }
      mode_ = top.kind == 1 ? Mode::kTag : Mode::kChildren;
      ++i_;
      return;
    }
    // A stray "}" leaves the depth at zero; a negative depth would hide the end of a later
    // container.
    if (braceDepth_ > 0) --braceDepth_;
    Token('}', 1);
  }

  void Slash() {
    RegexScan re = ScanJSRegex(i_);
    if (JsRegexAllowed(prev_, word_)) {
      if (!re.found) {
        Token('/', 1);
        return;
      }
      // Both slashes stay and the body goes from both views. For "/ab/g" at index 4, re.end is 8,
      // indexes 5 and 6 are blanked, and the loop below passes the flag to reach 9.
      m_.BlankAll(i_ + 1, re.end - 1);
      size_t j = re.end;
      while (j < s_.size() && IsIdentPart(static_cast<unsigned char>(s_[j]))) ++j;
      prev_ = ')';
      word_ = {};
      i_ = j;
      return;
    }
    // The previous token speaks for a division, yet the span could still be a literal, as in "if
    // (x) /'/.test(y)". Jumping over it unblanked keeps the quote inside from opening a string.
    if (re.found && BodyHasSpecial(i_, re.end)) {
      prev_ = ')';
      word_ = {};
      i_ = re.end;
      return;
    }
    Token('/', 1);
  }

  // The literal from the slash at p. A scan that starts inside the span of
  // the last full scan walks only to the first slash or bracket and then
  // takes that scan's answer, so a line of slashes is not rescanned from
  // every one of them.
  // Formerly scanJSRegex.
  RegexScan ScanJSRegex(size_t p) {
    // Reusing the answer is sound because a bracket puts both scans in the same state: after "["
    // both are inside a class, after "]" both are outside, so they end at the same place. A slash
    // met before any bracket closes the literal for the scan from p. The limit itself is excluded,
    // so the closing slash gets a scan of its own.
    if (memo_.valid && p > memo_.start && p < memo_.limit) {
      for (size_t j = p + 1; j < s_.size(); ++j) {
        char c = s_[j];
        if (c == '\\') {
          ++j;
        } else if (c == '\n') {
          return {};
        } else if (c == '/') {
          return {true, j + 1};
        } else if (c == '[' || c == ']') {
          return {memo_.found, memo_.result};
        }
      }
      return {};
    }
    RegexMemo rec;
    rec.valid = true;
    rec.start = p;
    // Starting at p means that no special character has been seen, since the body begins at p + 1.
    rec.last_special = p;
    bool in_class = false;
    size_t j = p + 1;
    rec.limit = s_.size();
    for (; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == '\\') {
        if (j + 1 < s_.size() && IsRegexSpecial(s_[j + 1])) rec.last_special = j + 1;
        ++j;
        continue;
      }
      if (c == '\n') {
        rec.limit = j;
        break;
      }
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      if (c == '/' && !in_class) {
        rec.found = true;
        rec.result = j + 1;
        rec.limit = j;
        break;
      }
      if (IsRegexSpecial(c)) rec.last_special = j;
    }
    memo_ = rec;
    return {rec.found, rec.result};
  }

  // Whether the literal's body (between p and end-1) holds a backtick,
  // "*", "'" or '"'.
  bool BodyHasSpecial(size_t p, size_t end) {
    // The remembered scan ended at the same slash and began earlier, so its last special character
    // lies in this body exactly when it is beyond p.
    if (memo_.valid && memo_.found && memo_.result == end && memo_.start < p)
      return memo_.last_special > p;
    for (size_t j = p + 1; j + 1 < end; ++j)
      if (IsRegexSpecial(s_[j])) return true;
    return false;
  }

  // Whether the line holding pos looks like markup; computed once a line.
  bool LineLooksLikeMarkup(size_t pos) {
    // The cached range is half open, from the line's first byte up to its end. A line counts as
    // markup if it holds "</" or "/>", or if its last character besides trailing blanks is ">".
    if (!markup_valid_ || pos < markup_start_ || pos >= markup_end_) {
      size_t start = 0;
      if (pos > 0) {
        size_t nl = s_.rfind('\n', pos - 1);
        start = nl == std::string_view::npos ? 0 : nl + 1;
      }
      size_t end = LineEnd(s_, pos);
      std::string_view line = s_.substr(start, end - start);
      bool markup = line.find("</") != std::string_view::npos ||
                    line.find("/>") != std::string_view::npos;
      if (!markup) {
        size_t last = line.find_last_not_of(" \t\r");
        markup = last != std::string_view::npos && line[last] == '>';
      }
      markup_valid_ = true;
      markup_start_ = start;
      markup_end_ = end;
      markup_ = markup;
    }
    return markup_;
  }

  bool JsxElementStart(size_t p) {
    // An element can start where an operand is expected, and also after four more words, as in
    // "export default <App/>". After ')' or '}' it could be a comparison as well, so there a name
    // must touch the "<" and the line must look like markup.
    bool expression = JsRegexAllowed(prev_, word_) ||
                      (prev_ == 'a' && WordIn(word_, {"default", "of", "await", "yield"}));
    if (!expression) {
      if (prev_ != ')' && prev_ != '}') return false;
      if (p + 1 >= s_.size() || !IsIdentStart(static_cast<unsigned char>(s_[p + 1]))) return false;
      if (!LineLooksLikeMarkup(p)) return false;
    }
    size_t j = SkipJSXSpace(s_, p + 1);
    if (j >= s_.size()) return false;
    if (s_[j] == '>') return true;
    if (!IsIdentStart(static_cast<unsigned char>(s_[j]))) return false;
    while (j < s_.size() && IsIdentPart(static_cast<unsigned char>(s_[j]))) ++j;
    j = SkipJSXSpace(s_, j);
    if (j >= s_.size()) return true;
    // A comma or the word "extends" after the first name marks type parameters, as in "<T,>(x) =>
    // x" or "<T extends U>". A longer name such as "extendsFoo" is still taken as an attribute.
    if (s_[j] == ',') return false;
    if (s_.substr(j, 7) == "extends") {
      if (j + 7 >= s_.size()) return false;
      return IsIdentPart(static_cast<unsigned char>(s_[j + 7]));
    }
    return true;
  }

  void OpenContainer(uint8_t kind) {
    // The depths must be saved before the reset below. With prev_ set to '{', a literal or an
    // element may come first in the container.
    stack_.push_back(jsResume{kind, braceDepth_, jsxDepth_});
    braceDepth_ = 0;
    prev_ = '{';
    word_ = {};
    mode_ = Mode::kCode;
    ++i_;
  }

  void ElementEnd() {
    // An element that was an attribute's value returns to the tag around it, with that tag's
    // depth. Otherwise the element ends as a finished value in code, so a slash after it divides.
    if (!stack_.empty() && stack_.back().kind == 4) {
      jsxDepth_ = stack_.back().jsxDepth;
      stack_.pop_back();
      mode_ = Mode::kTag;
      return;
    }
    mode_ = Mode::kCode;
    prev_ = ')';
    word_ = {};
    jsxDepth_ = 0;
  }

  void ScanJSXTag() {
    // The last byte that is not a space, used to tell "attr=<b/>" from the type arguments in
    // "<Foo<string> x>".
    unsigned char last = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      size_t skipped = SkipJSXComment(s_, i_);
      if (skipped != i_) {
        i_ = skipped;
        continue;
      }
      if (c == '{') {
        OpenContainer(1);
        return;
      }
      if (c == '>') {
        // The depth counts open elements that await a closing tag. In "<a><b/></a>" it becomes 1
        // at the first ">", stays 1 through "<b/>" and drops to 0 at "</a>", which ends the
        // element.
        ++jsxDepth_;
        mode_ = Mode::kChildren;
        ++i_;
        return;
      }
      if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        i_ += 2;
        if (jsxDepth_ > 0) {
          mode_ = Mode::kChildren;
        } else {
          ElementEnd();
        }
        return;
      }
      if (c == '<' && last == '=') {
        stack_.push_back(jsResume{4, braceDepth_, jsxDepth_});
        jsxDepth_ = 0;
        ++i_;
        last = 0;
        continue;
      }
      if (c == '<') {
        size_t stop = SkipTypeArguments(i_);
        last = static_cast<unsigned char>(s_[stop]);
        i_ = stop + 1;
        continue;
      }
      if (c == '"' || c == '\'') {
        // Attribute strings have no backslash escapes and may span lines, so the next equal quote
        // closes them.
        size_t close = s_.find(c, i_ + 1);
        size_t end = close == std::string_view::npos ? s_.size() : close;
        m_.BlankTokens(i_ + 1, end);
        last = static_cast<unsigned char>(c);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
        continue;
      }
      if (!IsJSSpace(static_cast<unsigned char>(c))) last = static_cast<unsigned char>(c);
      ++i_;
    }
  }

  // The ">" that balances the "<" at p, or the last byte of the input.
  // Formerly skipTypeArguments.
  size_t SkipTypeArguments(size_t p) {
    int depth = 0;
    for (size_t j = p; j < s_.size(); ++j) {
      if (s_[j] == '<') ++depth;
      if (s_[j] == '>' && --depth == 0) return j;
    }
    // Unbalanced brackets yield the last index, so the caller's step of one lands exactly on the
    // end of input.
    return s_.size() - 1;
  }

  void ScanJSXChildren() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '{') {
        OpenContainer(2);
        return;
      }
      if (c == '<') {
        size_t j = SkipJSXSpace(s_, i_ + 1);
        // A "<" followed by neither a name, ">" nor "/" is plain text and is passed over.
        if (j < s_.size() && (IsIdentStart(static_cast<unsigned char>(s_[j])) || s_[j] == '>')) {
          mode_ = Mode::kTag;
          ++i_;
          return;
        }
        if (j < s_.size() && s_[j] == '/') {
          i_ = ScanJSXCloseTag(s_, j + 1);
          if (jsxDepth_ > 0) --jsxDepth_;
          if (jsxDepth_ > 0) continue;
          ElementEnd();
          return;
        }
      }
      ++i_;
    }
  }

  struct RegexMemo {
    bool valid = false;
    size_t start = 0;
    size_t result = 0;
    size_t limit = 0;
    bool found = false;
    size_t last_special = 0;
  };

  Masker m_;
  // A view of the caller's text, as is word_, so that text must outlive the lexer.
  std::string_view s_;
  bool jsx_;
  size_t i_ = 0;
  Mode mode_ = Mode::kCode;
  // Class of the last token: 'a', '0', '"' or ')' as set above, otherwise the byte itself; 0
  // before the first token.
  unsigned char prev_ = 0;
  std::string_view word_;
  int braceDepth_ = 0;
  int jsxDepth_ = 0;
  std::vector<jsResume> stack_;
  bool unterminated_comment_ = false;
  RegexMemo memo_;
  bool markup_valid_ = false;
  size_t markup_start_ = 0;
  size_t markup_end_ = 0;
  bool markup_ = false;
};

}  // namespace

scanViews MaskJS(std::string_view text, bool jsx) { return JSLexer(text, jsx).Run(); }

// Names are matched exactly, and jsx has an effect for JavaScript and TypeScript alone. Any other
// language gets two plain copies of the text with nothing blanked.
scanViews BuildViews(std::string_view language, bool jsx, std::string_view text) {
  if (language == "python") return MaskPython(text);
  if (language == "javascript" || language == "typescript") return MaskJS(text, jsx);
  if (language == "shell") return MaskShell(text);
  return scanViews{std::string(text), std::string(text), false};
}

}  // namespace zv::scriptaudit
