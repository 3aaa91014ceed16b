/*
 * Reads Go source just far enough to list its imports, its functions and its simple table
 * literals. ScanGo turns the text into tokens and inserts the semicolons that Go implies at line
 * ends; Parser then walks the tokens with one shared cursor, p_, which its methods advance past
 * what they accept. Bodies and types are skipped by matching brackets, not parsed, so passing here
 * does not mean that the source compiles. Anything outside the expected shape ends in the same
 * Unparsable error. UnquoteGo decodes the string literals used as import paths and table keys.
 */
#include "core/testimpact/gosource.h"

#include <algorithm>
#include <array>

#include "core/testimpact/strict.h"

namespace zv::testimpact {

namespace {

using Kind = GoToken::Kind;

constexpr std::array<std::string_view, 25> kKeywords = {
    "break",  "case",   "chan",   "const", "continue", "default", "defer",  "else",   "fallthrough",
    "for",    "func",   "go",     "goto",  "if",       "import",  "interface", "map", "package",
    "range",  "return", "select", "struct", "switch",  "type",    "var"};

// Longest first, so a prefix never wins over the whole operator.
constexpr std::array<std::string_view, 47> kOperators = {
    "<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", ">=", ":=", "+=", "-=",
    "*=",  "/=",  "%=",  "&=",  "|=", "^=", "<<", ">>", "&^", "+",  "-",  "*",  "/",  "%",  "&",  "|",
    "^",   "<",   ">",   "=",   "!",  "(",  ")",  "[",  "]",  "{",  "}",  ",",  ".",  ":",  "~"};

Error Unparsable() { return Error::New("cannot parse E2E source"); }

// Bytes from 0x80 up count as letters, which keeps a UTF-8 identifier in one token without
// decoding it.
bool IsLetter(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsKeyword(std::string_view s) { return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end(); }

// Whether a line break after this token ends the statement.
bool EndsStatement(const GoToken& t) {
  switch (t.What) {
    case Kind::kIdent:
    case Kind::kNumber:
    case Kind::kString:
    case Kind::kRune:
      return true;
    case Kind::kKeyword:
      return t.Text == "break" || t.Text == "continue" || t.Text == "fallthrough" || t.Text == "return";
    case Kind::kOperator:
      return t.Text == "++" || t.Text == "--" || t.Text == ")" || t.Text == "]" || t.Text == "}";
    // A semicolon never calls for another, so blank lines add no further ones.
    case Kind::kSemicolon:
      return false;
  }
  return false;
}

// Identifiers and literals never match, whatever their text, so callers can compare with a keyword
// or operator directly.
bool Is(const GoToken& t, std::string_view text) {
  return (t.What == Kind::kOperator || t.What == Kind::kKeyword || t.What == Kind::kSemicolon) && t.Text == text;
}

class Parser {
 public:
  explicit Parser(std::vector<GoToken> tokens) : t_(std::move(tokens)) {}

  // Follows Go's order: the package clause, then the imports, then other declarations. An import
  // after the first declaration is refused.
  Result<GoFile> File() {
    GoFile f;
    if (!Take("package") || !TakeIdent() || !Semi()) return Unparsable();
    while (At("import")) {
      ++p_;
      if (TakeOp("(")) {
        while (!At(")")) {
          if (Error e = ImportSpec(f)) return e;
          // The last entry may stand right before ")" with no semicolon, as in import ("a"; "b").
          if (!Semi() && !At(")")) return Unparsable();
        }
        ++p_;
      } else if (Error e = ImportSpec(f)) {
        return e;
      }
      if (!Semi()) return Unparsable();
    }
    while (p_ < t_.size()) {
      if (At("func")) {
        if (Error e = Func(f)) return e;
      } else if (At("var") || At("const") || At("type")) {
        if (Error e = Decl(f)) return e;
      } else {
        return Unparsable();
      }
      // The semicolon may be missing only at the end of the tokens.
      if (!Semi() && p_ < t_.size()) return Unparsable();
    }
    return f;
  }

 private:
  bool At(std::string_view text) const { return p_ < t_.size() && Is(t_[p_], text); }
  bool AtKind(Kind k) const { return p_ < t_.size() && t_[p_].What == k; }
  bool Take(std::string_view text) {
    if (!At(text)) return false;
    ++p_;
    return true;
  }
  bool TakeOp(std::string_view text) { return Take(text); }
  bool TakeIdent() {
    if (!AtKind(Kind::kIdent)) return false;
    ++p_;
    return true;
  }
  bool Semi() {
    if (!AtKind(Kind::kSemicolon)) return false;
    ++p_;
    return true;
  }

  // From an opening bracket to just past its partner; false when they do
  // not balance.
  bool SkipBalanced() {
    int depth = 0;
    do {
      if (p_ >= t_.size()) return false;
      const GoToken& k = t_[p_++];
      if (k.What != Kind::kOperator) continue;
      if (k.Text == "(" || k.Text == "[" || k.Text == "{") ++depth;
      if (k.Text == ")" || k.Text == "]" || k.Text == "}") --depth;
      if (depth < 0) return false;
    } while (depth > 0);
    return true;
  }

  // To the end of one entry of an import, const, var or type declaration:
  // a semicolon or the group's ")" at depth 0 (not consumed).
  bool SkipDeclEntry(bool grouped) {
    while (p_ < t_.size()) {
      if (AtKind(Kind::kSemicolon) || (grouped && At(")"))) return true;
      // Brackets are skipped whole, so the semicolons inside struct { a int; b int } do not end
      // the entry.
      if (At("(") || At("[") || At("{")) {
        if (!SkipBalanced()) return false;
        continue;
      }
      if (At(")") || At("]") || At("}")) return false;
      ++p_;
    }
    // Running out of tokens is a valid end for a single declaration, but a group still lacks its
    // ")".
    return !grouped;
  }

  Error ImportSpec(GoFile& f) {
    GoImport imp;
    // The blank name "_" is scanned as an identifier, so it is covered here along with aliases and
    // the dot import.
    if (AtKind(Kind::kIdent) || At(".")) imp.Name = t_[p_++].Text;
    if (!AtKind(Kind::kString)) return Unparsable();
    auto path = UnquoteGo(t_[p_++].Text);
    if (!path.ok()) return Unparsable();
    imp.Path = *path;
    f.Imports.push_back(std::move(imp));
    return Error();
  }

  // Records one function or method from its func keyword to the end of its body, or of its
  // signature when it has none.
  Error Func(GoFile& f) {
    const size_t start = p_;
    GoFunc fn;
    ++p_;  // func
    if (At("(")) {
      fn.HasReceiver = true;
      if (!SkipBalanced()) return Unparsable();
    }
    if (!AtKind(Kind::kIdent)) return Unparsable();
    fn.Name = t_[p_++].Text;
    if (At("[")) {
      fn.HasTypeParams = true;
      if (!SkipBalanced()) return Unparsable();
    }
    if (!At("(")) return Unparsable();
    const size_t open = p_;
    if (!SkipBalanced()) return Unparsable();
    // p_ is now just past ")", so the range covers the tokens between the parentheses and is empty
    // for ().
    Params(open + 1, p_ - 1, fn);
    // Results: anything before the body or the end of the declaration.
    if (!At("{") && !AtKind(Kind::kSemicolon)) {
      fn.HasResults = true;
      while (p_ < t_.size() && !At("{") && !AtKind(Kind::kSemicolon)) {
        // The brace after struct or interface belongs to a result type. Without this step, func
        // f() struct{ X int } { ... } would take the type's fields for the body.
        if (At("struct") || At("interface")) {
          ++p_;
          if (!At("{") || !SkipBalanced()) return Unparsable();
          continue;
        }
        if (At("(") || At("[")) {
          if (!SkipBalanced()) return Unparsable();
          continue;
        }
        if (At(")") || At("]") || At("}")) return Unparsable();
        ++p_;
      }
    }
    if (At("{")) {
      fn.HasBody = true;
      const size_t body = p_;
      if (!SkipBalanced()) return Unparsable();
      // An identifier right before "(" is taken as a call, and the flag says whether a dot
      // precedes it: t.Run(x) gives Run with true, check(x) gives check with false. Conversions
      // such as string(b) are listed too.
      for (size_t i = body; i + 1 < p_; ++i) {
        if (t_[i].What == Kind::kIdent && Is(t_[i + 1], "(")) {
          fn.Calls.push_back(GoCall{t_[i].Text, i > 0 && Is(t_[i - 1], ".")});
        }
      }
    }
    std::string text;
    // Hashes the tokens, not the text, so indentation and // comments leave the digest unchanged.
    // The line break after each token keeps "a b" apart from "ab".
    for (size_t i = start; i < p_; ++i) {
      text += t_[i].Text;
      text += '\n';
    }
    fn.Digest = Digest(text);
    f.Funcs.push_back(std::move(fn));
    return Error();
  }

  // Splits the parameter list [from, to) at commas of depth 0.
  void Params(size_t from, size_t to, GoFunc& fn) {
    std::vector<std::vector<std::string>> entries;
    std::vector<std::string> cur;
    int depth = 0;
    for (size_t i = from; i < to; ++i) {
      const GoToken& k = t_[i];
      if (k.What == Kind::kOperator && (k.Text == "(" || k.Text == "[" || k.Text == "{")) ++depth;
      if (k.What == Kind::kOperator && (k.Text == ")" || k.Text == "]" || k.Text == "}")) --depth;
      if (depth == 0 && Is(k, ",")) {
        entries.push_back(std::move(cur));
        cur.clear();
        continue;
      }
      if (k.What == Kind::kSemicolon) continue;  // a line break before ")"
      cur.push_back(k.Text);
    }
    // A trailing comma leaves cur empty, so it adds no parameter.
    if (!cur.empty()) entries.push_back(std::move(cur));
    // Named form: some entry is a name followed by its type.
    bool named = false;
    for (const auto& e : entries) {
      // The dot test tells a qualified type from a name: t *testing.T counts as named, testing.T
      // alone does not. The keyword test does the same for types such as chan int.
      if (e.size() >= 2 && IsLetter(static_cast<unsigned char>(e[0][0])) && !IsKeyword(e[0]) && e[1] != ".") {
        named = true;
      }
    }
    std::vector<std::vector<std::string>> types(entries.size());
    // Goes from the last entry to the first so that a type can pass back along a run of names. For
    // (a, b int, t *testing.T), the last entry gives * testing . T, b gives int, and a then copies
    // int from b.
    for (size_t i = entries.size(); i-- > 0;) {
      if (!named) {
        types[i] = entries[i];
      } else if (entries[i].size() >= 2) {
        types[i].assign(entries[i].begin() + 1, entries[i].end());
      } else if (i + 1 < entries.size()) {
        types[i] = types[i + 1];  // a, b T: the names share the type after them
      }
    }
    fn.Params = std::move(types);
  }

  // Handles const and type as well, but only to step over them; Spec records nothing unless is_var
  // is set.
  Error Decl(GoFile& f) {
    ++p_;  // var, const or type
    const bool is_var = Is(t_[p_ - 1], "var");
    if (TakeOp("(")) {
      while (!At(")")) {
        if (p_ >= t_.size()) return Unparsable();
        // Spec stops at a semicolon without consuming it, so it is stepped over here; otherwise
        // the loop would not advance.
        if (AtKind(Kind::kSemicolon)) {
          ++p_;
          continue;
        }
        if (Error e = Spec(f, is_var, true)) return e;
      }
      ++p_;
      return Error();
    }
    return Spec(f, is_var, false);
  }

  // Finds the end of the entry first, then looks inside it. A var of another shape, such as one
  // with a declared type, is valid and merely goes unrecorded, which is why the later exits return
  // no error.
  Error Spec(GoFile& f, bool is_var, bool grouped) {
    const size_t start = p_;
    if (!SkipDeclEntry(grouped)) return Unparsable();
    const size_t end = p_;
    if (!is_var || end - start < 4 || t_[start].What != Kind::kIdent || !Is(t_[start + 1], "=")) return Error();
    // name = Type{...} and nothing after the literal.
    size_t i = start + 2;
    while (i < end && !Is(t_[i], "{")) {
      if (Is(t_[i], ",")) return Error();
      ++i;
    }
    // i == start + 2 means that no type stands before the brace.
    if (i >= end || i == start + 2 || !Is(t_[end - 1], "}")) return Error();
    int depth = 0;
    size_t close = i;
    for (size_t k = i; k < end; ++k) {
      if (t_[k].What != Kind::kOperator) continue;
      if (t_[k].Text == "{" || t_[k].Text == "(" || t_[k].Text == "[") ++depth;
      if (t_[k].Text == "}" || t_[k].Text == ")" || t_[k].Text == "]") --depth;
      if (depth == 0) {
        close = k;
        break;
      }
    }
    // The first brace must close at the very end. In []struct{ A int }{...} it closes after the
    // field list, so the entry is passed over.
    if (close != end - 1) return Error();
    std::vector<std::pair<std::string, std::string>> elements;
    std::vector<size_t> element;  // token positions of one element at depth 1
    // Keeps only elements of exactly three tokens, a string, a colon and an identifier: "a": A
    // gives the pair a, A. Others, such as "a": pkg.F with five tokens, are dropped, though the
    // literal itself is still recorded.
    auto flush = [&] {
      if (element.size() == 3 && t_[element[0]].What == Kind::kString && Is(t_[element[1]], ":") &&
          t_[element[2]].What == Kind::kIdent) {
        auto key = UnquoteGo(t_[element[0]].Text);
        if (key.ok()) elements.emplace_back(*key, t_[element[2]].Text);
      }
      element.clear();
    };
    depth = 0;
    for (size_t k = i + 1; k < close; ++k) {
      const GoToken& tk = t_[k];
      if (tk.What == Kind::kOperator && (tk.Text == "{" || tk.Text == "(" || tk.Text == "[")) ++depth;
      if (tk.What == Kind::kOperator && (tk.Text == "}" || tk.Text == ")" || tk.Text == "]")) --depth;
      if (depth == 0 && Is(tk, ",")) {
        flush();
        continue;
      }
      if (tk.What == Kind::kSemicolon) continue;
      element.push_back(k);
    }
    // Takes the last element when no comma follows it; after a trailing comma, element is empty
    // and nothing is added.
    flush();
    f.Literals.emplace_back(t_[start].Text, std::move(elements));
    return Error();
  }

  std::vector<GoToken> t_;
  size_t p_ = 0;
};

}  // namespace

// Each token keeps its source text, quotes included, so string tokens need UnquoteGo before use.
Result<std::vector<GoToken>> ScanGo(std::string_view s) {
  std::vector<GoToken> out;
  auto newline = [&] {
    if (!out.empty() && EndsStatement(out.back())) out.push_back(GoToken{Kind::kSemicolon, ";"});
  };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      newline();
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (s.compare(i, 2, "//") == 0) {
      const size_t end = s.find('\n', i);
      // Stops on the line break instead of past it, so the next round can still insert a
      // semicolon.
      i = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return Unparsable();
      // A block comment that spans lines acts as a line break, while one within a line acts as a
      // space.
      if (s.substr(i, end - i).find('\n') != std::string_view::npos) newline();
      i = end + 2;
      continue;
    }
    const size_t start = i;
    if (IsLetter(c)) {
      while (i < s.size() && (IsLetter(static_cast<unsigned char>(s[i])) || IsDigit(static_cast<unsigned char>(s[i])))) ++i;
      std::string word(s.substr(start, i - start));
      out.push_back(GoToken{IsKeyword(word) ? Kind::kKeyword : Kind::kIdent, std::move(word)});
      continue;
    }
    // A dot followed by a digit starts a number, so .5 is one token while the dot in x.y is an
    // operator.
    if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i]);
        // A sign belongs to the number only after an exponent letter: 1e+5 is one token. In
        // hexadecimal e is a digit, so 0x1e+5 gives three tokens, while 0x1p-2 stays one.
        if ((d == '+' || d == '-') && i > start && std::string_view("eEpP").find(s[i - 1]) != std::string_view::npos &&
            !(s[start] == '0' && start + 1 < s.size() && (s[start + 1] == 'x' || s[start + 1] == 'X') &&
              (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
          ++i;
          continue;
        }
        if (!IsLetter(d) && !IsDigit(d) && d != '.') break;
        ++i;
      }
      out.push_back(GoToken{Kind::kNumber, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < s.size() && s[i] != static_cast<char>(c)) {
        if (s[i] == '\n') return Unparsable();
        // Steps over the escaped character so that \" does not close the literal. If the backslash
        // is the last byte, i passes the end and the size test below refuses the source.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return Unparsable();
      ++i;
      out.push_back(GoToken{c == '"' ? Kind::kString : Kind::kRune, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '`') {
      const size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos) return Unparsable();
      i = end + 1;
      out.push_back(GoToken{Kind::kString, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == ';') {
      out.push_back(GoToken{Kind::kSemicolon, ";"});
      ++i;
      continue;
    }
    // The first match in kOperators wins, so <<= is not split into << and =. A character that
    // starts no known token fails the whole scan.
    bool matched = false;
    for (std::string_view op : kOperators) {
      if (s.compare(i, op.size(), op) == 0) {
        out.push_back(GoToken{Kind::kOperator, std::string(op)});
        i += op.size();
        matched = true;
        break;
      }
    }
    if (!matched) return Unparsable();
  }
  // Ends the last statement when the source has no final line break.
  newline();
  return out;
}

Result<GoFile> ParseGo(std::string_view source) {
  ZV_ASSIGN_OR_RETURN(std::vector<GoToken> tokens, ScanGo(source));
  return Parser(std::move(tokens)).File();
}

Result<std::string> UnquoteGo(std::string_view lit) {
  if (lit.size() >= 2 && lit.front() == '`' && lit.back() == '`') {
    std::string out;
    for (char ch : lit.substr(1, lit.size() - 2)) {
      // Go drops carriage returns from raw strings, so files with either kind of line ending give
      // the same value.
      if (ch != '\r') out += ch;
    }
    return out;
  }
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return Unparsable();
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    char ch = lit[i];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    // The escaped character must lie before the closing quote. For the three bytes "\" i becomes
    // 2, and 3 > 2 fails; for "\n", four bytes, 3 > 3 is false and decoding goes on.
    if (++i + 1 > lit.size() - 1) return Unparsable();
    switch (lit[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      // Other escapes (octal, hex, Unicode) name keys no class manifest
      // uses; such a key cannot be unquoted here and is skipped.
      default: return Unparsable();
    }
  }
  return out;
}

}  // namespace zv::testimpact
