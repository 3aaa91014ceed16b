/*
 * Implements a small Go-style template language over JSON values. The lexer splits the source into
 * text segments and token lists, one per "{{...}}" action; the parser consumes these in order and
 * builds a tree of nodes, pipelines, commands and operands; the executor walks that tree with a
 * current value, the dot, and appends to one output string. Parser and executor both keep
 * variables on a stack that is cut back when a block ends, so undefined names are rejected before
 * anything runs. Nesting depth, step count and output size are capped, since a template can loop
 * and nest.
 */
#include "state/contenttemplate/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/strutil/strutil.h"

namespace zv::contenttemplate {

// ---- the parse tree ----------------------------------------------------------

enum class OpKind { kDot, kField, kVariable, kIdent, kString, kNumber, kBool, kNil, kPipe };

// Declared ahead because the types form a cycle: a pipe holds commands, a command holds operands,
// and an operand may hold a parenthesised pipe.
struct Pipe;

// One term of a command. For (index .items 0).name the kind is kPipe, Sub holds the pipeline
// between the parentheses and Fields is {"name"}.
struct Operand {
  OpKind Kind = OpKind::kDot;
  size_t Pos = 0;
  std::string Text;                 // the source text, for messages
  std::string Name;                 // function or variable name
  json::Value Literal;              // strings, numbers, booleans
  // For a kField operand the leading name is in here too, so .a.b is stored as {"a", "b"} and read
  // from the dot.
  std::vector<std::string> Fields;  // the chain read after the operand
  std::shared_ptr<Pipe> Sub;        // a parenthesised pipeline
};

struct Command {
  size_t Pos = 0;
  std::vector<Operand> Args;
};

// Commands joined by "|", each result being handed to the next command as its last argument. In a
// range, "$i, $e := .items" gives Decls {"$i", "$e"} and one command.
struct Pipe {
  size_t Pos = 0;
  std::vector<std::string> Decls;
  bool Assign = false;  // "=" rather than ":="
  std::vector<Command> Cmds;
};

enum class NodeKind { kList, kText, kAction, kIf, kRange, kWith, kBreak, kContinue };

// One struct serves every kind, so which members are set depends on Kind. Control nodes use Sub
// for the condition or the ranged value; ElseBody stays null when there is no else, and the
// executor tests for that.
struct Node {
  NodeKind Kind = NodeKind::kList;
  size_t Pos = 0;
  std::string Text;  // kText
  std::shared_ptr<Pipe> Sub;
  std::vector<std::shared_ptr<Node>> List;   // kList
  std::shared_ptr<Node> Body, ElseBody;      // control nodes
};

namespace {

using json::Value;
using NodePtr = std::shared_ptr<Node>;

constexpr int kMaxParenDepth = 200;
// Blocks ({{if}}, {{range}}, {{with}}, each "else if" of a chain) nest no
// deeper than parentheses do: parsing and running a block recurse, so a
// template of thousands of nested blocks would otherwise run out of stack.
constexpr int kMaxBlockDepth = 200;
// 16 MiB. Exec checks it both for text written to the output and for strings that functions
// return.
constexpr size_t kMaxOutput = 16u << 20;
// Counts calls of Exec::Walk over a whole run. A range over a huge number with nothing in its body
// still uses a step per turn, since the body is itself a list node, so it stops here too.
constexpr int64_t kMaxSteps = 1'000'000;

// ---- the lexer ---------------------------------------------------------------

enum class Tok { kEOA, kIdent, kField, kVar, kDot, kDeclare, kAssign, kPipe, kLParen, kRParen, kComma,
                 kString, kNumber, kChar };

struct Token {
  Tok Kind = Tok::kEOA;
  size_t Pos = 0;
  std::string Text;   // as written
  // For a quoted string, the text with its escapes resolved. For a character constant, the code
  // point in decimal: 'a' is held as "97".
  std::string Decoded;  // decoded string
  // Tells a chain from two arguments: ".a.b" reads b out of a, while ".a .b" is two operands.
  bool SpaceBefore = false;
};

// The token list ends with a kEOA token, which the parser relies on when it looks ahead without
// checking the length. A comment is the exception: its list is empty and only the flag is set.
struct Action {
  size_t Pos = 0;  // of the "{{"
  std::vector<Token> Toks;
  bool Comment = false;
};

struct Segment {
  bool IsText = true;
  size_t Pos = 0;
  std::string Text;
  Action Act;
};

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a name with non-ASCII UTF-8 characters stays in one
// piece.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Cuts the source into segments, and actions into tokens, without judging the grammar. It holds
// only a view of the source, which has to outlive the lexer.
class Lexer {
 public:
  Lexer(std::string name, std::string_view src) : name_(std::move(name)), src_(src) {}

  // Alternates between text up to the next "{{" and the action that follows. Trimming works across
  // that border: in "a {{- .x -}} b" the left marker strips the blank after a, and the right one
  // is remembered in trim_next to strip the blank before b on the next turn.
  Result<std::vector<Segment>> Run() {
    std::vector<Segment> out;
    size_t i = 0;
    bool trim_next = false;
    // i equals the size when the source ends with an action. That last turn sees empty text, adds
    // no segment and leaves the loop.
    while (i <= src_.size()) {
      size_t open = src_.find("{{", i);
      std::string_view text = src_.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
      bool trim_left = false;
      // The minus is a trim marker only when white space follows it. Without that test "{{-3}}"
      // would lose the sign of its number.
      if (open != std::string_view::npos && open + 3 < src_.size() + 1 && src_.substr(open + 2, 1) == "-" &&
          open + 3 < src_.size() && IsSpaceByte(src_[open + 3])) {
        trim_left = true;
      }
      if (trim_next) {
        while (!text.empty() && IsSpaceByte(text.front())) text.remove_prefix(1);
      }
      if (trim_left) {
        while (!text.empty() && IsSpaceByte(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) {
        Segment s;
        // The start before trimming, so a position counts from the first blank that was cut away.
        s.Pos = i;
        s.Text = std::string(text);
        out.push_back(std::move(s));
      }
      if (open == std::string_view::npos) break;
      Segment s;
      s.IsText = false;
      s.Pos = open;
      s.Act.Pos = open;
      // A trim marker takes two bytes more, the minus and the white space byte after it.
      size_t j = open + 2 + (trim_left ? 2 : 0);
      ZV_ASSIGN_OR_RETURN(j, LexAction(j, &s.Act, &trim_next));
      out.push_back(std::move(s));
      i = j;
    }
    return out;
  }

 private:
  // The first line is 1. The position is clamped, so one past the end gives the last line.
  int LineOf(size_t pos) const { return 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + std::min(pos, src_.size()), '\n')); }
  Error Fail(size_t pos, const std::string& what) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, LineOf(pos), what));
  }

  // Lexes from just after the left delimiter to just after the right one.
  Result<size_t> LexAction(size_t j, Action* a, bool* trim_next) {
    *trim_next = false;
    // A comment stands alone in its action: "{{/*" ... "*/}}".
    if (src_.substr(j, 2) == "/*") {
      size_t end = src_.find("*/", j + 2);
      if (end == std::string_view::npos) return Fail(j, "unclosed comment");
      size_t k = end + 2;
      // A trimming close needs exactly one white space byte before "-}}", hence the step of 4. For
      // a plain close, "}}" must follow the comment at once.
      if (src_.substr(k, 4) == " -}}" || (k < src_.size() && IsSpaceByte(src_[k]) && src_.substr(k + 1, 3) == "-}}")) {
        *trim_next = true;
        k += 4;
      } else if (src_.substr(k, 2) == "}}") {
        k += 2;
      } else {
        return Fail(j, "comment ends before closing delimiter");
      }
      a->Comment = true;
      return k;
    }
    bool space = false;
    while (true) {
      // Reported at the opening "{{" rather than at the end of the source, which may be far below
      // the mistake.
      if (j >= src_.size()) return Fail(a->Pos, "unclosed action");
      char c = src_[j];
      if (IsSpaceByte(c)) {
        // " -}}" closes with a trim marker.
        size_t k = j;
        while (k < src_.size() && IsSpaceByte(src_[k])) ++k;
        // Looked for before the blanks are skipped as a separator. Otherwise the minus would be
        // read as the start of a token and fail.
        if (src_.substr(k, 3) == "-}}") {
          *trim_next = true;
          Token t;
          t.Kind = Tok::kEOA;
          t.Pos = k;
          a->Toks.push_back(t);
          return k + 3;
        }
        j = k;
        space = true;
        continue;
      }
      if (src_.substr(j, 2) == "}}") {
        Token t;
        t.Kind = Tok::kEOA;
        t.Pos = j;
        a->Toks.push_back(t);
        return j + 2;
      }
      Token t;
      t.Pos = j;
      t.SpaceBefore = space;
      space = false;
      // Raw strings in backquotes keep backslashes as they are and may span lines. Double-quoted
      // ones must close on their own line and are decoded by Unquote.
      if (c == '"' || c == '`') {
        size_t k = j + 1;
        std::string val;
        if (c == '`') {
          size_t end = src_.find('`', k);
          if (end == std::string_view::npos) return Fail(j, "unterminated raw quoted string");
          val = std::string(src_.substr(k, end - k));
          k = end + 1;
        } else {
          while (true) {
            if (k >= src_.size() || src_[k] == '\n') return Fail(j, "unterminated quoted string");
            if (src_[k] == '\\') {
              // Steps over the escaped byte as well, so the inner quote in "a\"b" does not end the
              // string.
              k += 2;
              continue;
            }
            if (src_[k] == '"') break;
            ++k;
          }
          // Moves past the closing quote, because Unquote is given the literal with both of its
          // quotes.
          ++k;
          if (!strutil::Unquote(src_.substr(j, k - j), &val)) {
            return Fail(j, fmt::format("invalid syntax in quoted string {}", src_.substr(j, k - j)));
          }
        }
        t.Kind = Tok::kString;
        t.Text = std::string(src_.substr(j, k - j));
        t.Decoded = std::move(val);
        a->Toks.push_back(std::move(t));
        j = k;
        continue;
      }
      if (c == '\'') {
        size_t k = j + 1;
        while (k < src_.size() && src_[k] != '\'' && src_[k] != '\n') k += src_[k] == '\\' ? 2 : 1;
        if (k >= src_.size() || src_[k] != '\'') return Fail(j, "unterminated character constant");
        std::string inner(src_.substr(j + 1, k - j - 1));
        std::string val;
        // The content is put into double quotes to reuse the string decoder; the next check then
        // demands exactly one rune, so 'ab' and '' are refused.
        if (!strutil::Unquote("\"" + inner + "\"", &val)) return Fail(j, "invalid character constant");
        char32_t cp = 0;
        if (strutil::DecodeRune(val, &cp) != val.size() || val.empty()) return Fail(j, "invalid character constant");
        t.Kind = Tok::kChar;
        t.Text = std::string(src_.substr(j, k + 1 - j));
        t.Decoded = std::to_string(static_cast<uint32_t>(cp));
        a->Toks.push_back(std::move(t));
        j = k + 1;
        continue;
      }
      // A colon is valid only as part of ":=". Alone it falls through to the "unexpected" error at
      // the end of the loop.
      if (c == ':' && src_.substr(j, 2) == ":=") {
        t.Kind = Tok::kDeclare;
        t.Text = ":=";
        a->Toks.push_back(std::move(t));
        j += 2;
        continue;
      }
      if (c == '=' || c == '|' || c == '(' || c == ')' || c == ',') {
        t.Kind = c == '=' ? Tok::kAssign : c == '|' ? Tok::kPipe : c == '(' ? Tok::kLParen : c == ')' ? Tok::kRParen : Tok::kComma;
        t.Text = std::string(1, c);
        a->Toks.push_back(std::move(t));
        ++j;
        continue;
      }
      // Only one name is taken per token. "$x.a" becomes a variable "$x" and a field ".a" without
      // a space before it, which ParseOperand joins again; a bare "$" is the root variable.
      if (c == '$' || c == '.') {
        size_t k = j + 1;
        while (k < src_.size() && IsAlnum(src_[k])) ++k;
        t.Text = std::string(src_.substr(j, k - j));
        if (c == '$') {
          t.Kind = Tok::kVar;
        } else if (k == j + 1) {
          // A lone dot, unless a number follows (".5").
          if (k < src_.size() && src_[k] >= '0' && src_[k] <= '9') return Fail(j, "bad number syntax");
          t.Kind = Tok::kDot;
        } else {
          // A digit right after the dot makes it a number, so .5 is not read as a field named 5.
          if (src_[j + 1] >= '0' && src_[j + 1] <= '9') {
            ZV_ASSIGN_OR_RETURN(k, LexNumber(j, &t));
            a->Toks.push_back(std::move(t));
            j = k;
            continue;
          }
          t.Kind = Tok::kField;
        }
        a->Toks.push_back(std::move(t));
        j = k;
        continue;
      }
      // A sign starts a number only with a digit or a dot behind it. There is no arithmetic, so
      // any other plus or minus here is an error.
      if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && j + 1 < src_.size() && ((src_[j + 1] >= '0' && src_[j + 1] <= '9') || src_[j + 1] == '.'))) {
        ZV_ASSIGN_OR_RETURN(size_t k, LexNumber(j, &t));
        a->Toks.push_back(std::move(t));
        j = k;
        continue;
      }
      // Keywords, true, false and nil are plain identifiers at this stage; the parser tells them
      // apart by their text and place.
      if (IsAlnum(c)) {
        size_t k = j;
        while (k < src_.size() && IsAlnum(src_[k])) ++k;
        t.Kind = Tok::kIdent;
        t.Text = std::string(src_.substr(j, k - j));
        a->Toks.push_back(std::move(t));
        j = k;
        continue;
      }
      char32_t cp = 0;
      // Decodes a whole rune so that the message quotes the character and not its first byte
      // alone. At least one byte is quoted even if nothing decodes.
      size_t n = strutil::DecodeRune(src_.substr(j), &cp);
      return Fail(j, fmt::format("unexpected {} in command", strutil::Quote(src_.substr(j, n == 0 ? 1 : n))));
    }
  }

  // Greedy on purpose: it takes letters, digits, underscores and dots, plus a sign after an
  // exponent letter, so 1e-3 is one token. Something like 12ab is taken whole as well and is
  // refused later by NumberValue.
  Result<size_t> LexNumber(size_t j, Token* t) {
    size_t k = j;
    if (src_[k] == '-' || src_[k] == '+') ++k;
    while (k < src_.size() && (IsAlnum(src_[k]) || src_[k] == '.' ||
                               ((src_[k] == '-' || src_[k] == '+') && (src_[k - 1] == 'e' || src_[k - 1] == 'E' || src_[k - 1] == 'p' || src_[k - 1] == 'P')))) {
      ++k;
    }
    t->Kind = Tok::kNumber;
    t->Text = std::string(src_.substr(j, k - j));
    return k;
  }

  std::string name_;
  std::string_view src_;
};

// ---- numbers -----------------------------------------------------------------

Result<Value> NumberValue(const std::string& text) {
  // Underscores are only separators for the reader: 1_000 is converted as 1000.
  std::string clean;
  for (char c : text) {
    if (c != '_') clean += c;
  }
  const char* s = clean.c_str();
  char* end = nullptr;
  bool neg = !clean.empty() && clean[0] == '-';
  std::string body = clean;
  // The prefix test needs the digits without their sign. For -0x10 the body is "0x10", which
  // converts to 16 and is negated on return.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body = body.substr(1);
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool octal_prefix = body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O');
  bool binary = body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B');
  if (hex || octal_prefix || binary) {
    int base = hex ? 16 : octal_prefix ? 8 : 2;
    errno = 0;
    long long v = std::strtoll(body.c_str() + 2, &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || body.size() == 2) return Error::New("bad number syntax: " + text);
    return Value(neg ? -v : v);
  }
  bool integral = body.find_first_of(".eE") == std::string::npos;
  if (integral) {
    errno = 0;
    // An integer too large for 64 bits sets errno and falls through to the double below, so
    // 99999999999999999999 becomes 1e20 instead of an error.
    long long v = std::strtoll(s, &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && !body.empty()) return Value(v);
  }
  errno = 0;
  double d = std::strtod(s, &end);
  if (end == nullptr || *end != '\0' || body.empty() || !std::isfinite(d)) return Error::New("bad number syntax: " + text);
  // A whole number written with an exponent becomes an integer: 1e3 is 1000, while 1.0 stays a
  // double. The bound lies under the 64-bit maximum, about 9.22e18, which keeps the cast in range.
  if (d == std::floor(d) && std::fabs(d) < 9.2e18 && body.find_first_of("eE") != std::string::npos) {
    return Value(static_cast<long long>(d));
  }
  return Value(d);
}

// ---- the parser --------------------------------------------------------------

class Parser {
 public:
  Parser(std::string name, std::string_view src, const FuncMap& funcs, std::vector<Segment> segs)
      : name_(std::move(name)), src_(src), funcs_(funcs), segs_(std::move(segs)) {}

  Result<NodePtr> ParseAll() {
    // The root variable is defined from the start, so "$" passes the same check as declared
    // variables.
    vars_.push_back({"$"});
    std::string stop;
    ZV_ASSIGN_OR_RETURN(NodePtr list, ParseList(&stop));
    // At the top level no block is open, so an end or else that stopped the list has nothing to
    // close.
    if (!stop.empty()) return Fail(stopPos_, fmt::format("unexpected {{{{{}}}}}", stop));
    return list;
  }

 private:
  int LineOf(size_t pos) const { return 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + std::min(pos, src_.size()), '\n')); }
  Error Fail(size_t pos, const std::string& what) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, LineOf(pos), what));
  }

  // Parses nodes until {{end}} or {{else...}} (named in *stop, with the
  // rest of the else action left in elseToks_) or the end of the text.
  Result<NodePtr> ParseList(std::string* stop) {
    auto list = std::make_shared<Node>();
    list->Kind = NodeKind::kList;
    stop->clear();
    while (at_ < segs_.size()) {
      Segment& seg = segs_[at_++];
      if (seg.IsText) {
        auto n = std::make_shared<Node>();
        n->Kind = NodeKind::kText;
        n->Pos = seg.Pos;
        n->Text = seg.Text;
        list->List.push_back(std::move(n));
        continue;
      }
      if (seg.Act.Comment) continue;
      // Loads the action that ParseControl, ParsePipe and the others read through ti_. The end
      // token lets toks_[0] exist even for "{{}}".
      toks_ = seg.Act.Toks;
      ti_ = 0;
      const Token& first = toks_[0];
      if (first.Kind == Tok::kEOA) return Fail(first.Pos, "missing value for command");
      if (first.Kind == Tok::kIdent) {
        const std::string& w = first.Text;
        // Hands control back to the open block. ti_ is left just behind the word, where
        // ParseControl looks for the "if" or "with" of a chained else.
        if (w == "end" || w == "else") {
          *stop = w;
          stopPos_ = first.Pos;
          ++ti_;
          if (w == "end" && toks_[ti_].Kind != Tok::kEOA) return Fail(first.Pos, "unexpected token in end");
          return list;
        }
        if (w == "if" || w == "range" || w == "with") {
          ++ti_;
          ZV_ASSIGN_OR_RETURN(NodePtr n, ParseControl(w, first.Pos));
          list->List.push_back(std::move(n));
          continue;
        }
        if (w == "define" || w == "template" || w == "block") {
          return Fail(first.Pos, fmt::format("{} is not supported: named templates cannot be used in a post", w));
        }
        if (w == "break" || w == "continue") {
          // Checked here so that, when running, a break or continue has a range above it to act
          // on.
          if (rangeDepth_ == 0) return Fail(first.Pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", w));
          if (toks_[1].Kind != Tok::kEOA) return Fail(first.Pos, fmt::format("unexpected token in {}", w));
          auto n = std::make_shared<Node>();
          n->Kind = w == "break" ? NodeKind::kBreak : NodeKind::kContinue;
          n->Pos = first.Pos;
          list->List.push_back(std::move(n));
          continue;
        }
      }
      auto n = std::make_shared<Node>();
      n->Kind = NodeKind::kAction;
      n->Pos = first.Pos;
      ZV_ASSIGN_OR_RETURN(n->Sub, ParsePipe(false, true));
      list->List.push_back(std::move(n));
    }
    return list;
  }

  // Reads one if, range or with up to its own end, calling ParseList for each branch. Variables
  // follow the blocks: those of the pipeline are known in both branches, those of a branch only
  // there, and none after the end.
  Result<NodePtr> ParseControl(const std::string& w, size_t pos) {
    if (blockDepth_ >= kMaxBlockDepth) return Fail(pos, fmt::format("max block depth {} exceeded", kMaxBlockDepth));
    ++blockDepth_;
    // Lowers the depth on each way out, the early returns inside the macros included. A missed one
    // would use up the limit for the blocks that follow.
    struct Leave {
      int& Depth;
      ~Leave() { --Depth; }
    } leave{blockDepth_};
    auto n = std::make_shared<Node>();
    n->Kind = w == "if" ? NodeKind::kIf : w == "range" ? NodeKind::kRange : NodeKind::kWith;
    n->Pos = pos;
    const size_t mark = vars_.size();
    ZV_ASSIGN_OR_RETURN(n->Sub, ParsePipe(w == "range", true));
    // The pipeline's variables reach the closing end, else branches included.
    const size_t after_pipe = vars_.size();
    if (n->Kind == NodeKind::kRange) ++rangeDepth_;
    std::string stop;
    auto body = ParseList(&stop);
    // Lowered before the error check and before an else branch is read, so a break in that branch
    // is not counted as inside this range.
    if (n->Kind == NodeKind::kRange) --rangeDepth_;
    if (!body.ok()) return body.error();
    n->Body = *body;
    if (stop.empty()) return Fail(pos, fmt::format("unexpected EOF in {}", w));
    if (stop == "else") {
      // Forgets what the body declared but keeps the pipeline's own variables for the else branch.
      vars_.resize(after_pipe);
      // "else if" and "else with" chain a control node as the whole else.
      if (toks_[ti_].Kind == Tok::kIdent && (toks_[ti_].Text == "if" || toks_[ti_].Text == "with") &&
          n->Kind != NodeKind::kRange) {
        // Copied out, because the nested call loads other actions into toks_.
        const std::string inner = toks_[ti_].Text;
        size_t ipos = toks_[ti_].Pos;
        ++ti_;
        // The chained block consumes the single end that closes the whole chain, so this one
        // returns without looking for another. Each link adds a level to blockDepth_.
        ZV_ASSIGN_OR_RETURN(NodePtr chained, ParseControl(inner, ipos));
        auto wrap = std::make_shared<Node>();
        wrap->Kind = NodeKind::kList;
        wrap->List.push_back(std::move(chained));
        n->ElseBody = std::move(wrap);
        vars_.resize(mark);
        return n;
      }
      if (toks_[ti_].Kind != Tok::kEOA) return Fail(toks_[ti_].Pos, "unexpected token in else");
      ZV_ASSIGN_OR_RETURN(n->ElseBody, ParseList(&stop));
      // Stopping at a second else is an error here; an empty stop means the text ran out.
      if (stop != "end") return Fail(pos, stop.empty() ? fmt::format("unexpected EOF in {}", w) : "expected end; found {{else}}");
    }
    vars_.resize(mark);
    return n;
  }

  bool VarDefined(const std::string& v) const { return std::find(vars_.begin(), vars_.end(), v) != vars_.end(); }

  // A pipeline up to the end of the action (top) or the closing parenthesis.
  Result<std::shared_ptr<Pipe>> ParsePipe(bool range, bool top) {
    auto p = std::make_shared<Pipe>();
    // Callers enter with ti_ on the first token of the pipeline. It is left on the end token or on
    // the closing parenthesis, not behind it.
    p->Pos = toks_[ti_].Pos;
    // Declarations: "$x :=", "$x =", and in range "$i, $e :=".
    if (toks_[ti_].Kind == Tok::kVar) {
      // The tests look up to three tokens ahead. Each one is made only if the one before it
      // matched, so the look-ahead cannot run past the end token.
      size_t k = ti_ + 1;
      if (toks_[k].Kind == Tok::kDeclare || toks_[k].Kind == Tok::kAssign) {
        p->Decls.push_back(toks_[ti_].Text);
        p->Assign = toks_[k].Kind == Tok::kAssign;
        ti_ = k + 1;
      } else if (range && toks_[k].Kind == Tok::kComma && toks_[k + 1].Kind == Tok::kVar &&
                 toks_[k + 2].Kind == Tok::kDeclare) {
        p->Decls = {toks_[ti_].Text, toks_[k + 1].Text};
        ti_ = k + 3;
      }
      // "=" needs a variable that exists, while ":=" always adds a new entry, even for a name in
      // use. The later entry hides the earlier one until its block is cut off the stack.
      for (const std::string& d : p->Decls) {
        if (p->Assign) {
          if (!VarDefined(d)) return Fail(p->Pos, fmt::format("undefined variable \"{}\"", d));
        } else {
          vars_.push_back(d);
        }
      }
    }
    while (true) {
      ZV_ASSIGN_OR_RETURN(Command cmd, ParseCommand());
      p->Cmds.push_back(std::move(cmd));
      const Token& t = toks_[ti_];
      if (t.Kind == Tok::kPipe) {
        ++ti_;
        continue;
      }
      // What ends a pipeline depends on where it stands: the end of the action at the top, a ")"
      // inside parentheses. The other one found instead is an error.
      if (top && t.Kind == Tok::kEOA) break;
      if (!top && t.Kind == Tok::kRParen) break;
      if (t.Kind == Tok::kEOA) return Fail(t.Pos, "unclosed left paren");
      return Fail(t.Pos, fmt::format("unexpected {} in operand", strutil::Quote(t.Text)));
    }
    // A later stage receives a value, so literals are refused: in "x" | 5 the number cannot take
    // it. Fields, variables and the like pass here, but EvalCommand refuses them at run time when
    // a value is piped in.
    for (size_t i = 1; i < p->Cmds.size(); ++i) {
      OpKind k = p->Cmds[i].Args[0].Kind;
      if (k != OpKind::kIdent && k != OpKind::kField && k != OpKind::kVariable && k != OpKind::kPipe && k != OpKind::kDot) {
        return Fail(p->Cmds[i].Pos, fmt::format("non executable command in pipeline stage {}", i + 1));
      }
    }
    return p;
  }

  // Collects operands until a pipe, a ")" or the end token, none of which it consumes. The first
  // operand is the function or the value itself, and the rest are its arguments.
  Result<Command> ParseCommand() {
    Command c;
    c.Pos = toks_[ti_].Pos;
    while (true) {
      const Token& t = toks_[ti_];
      if (t.Kind == Tok::kEOA || t.Kind == Tok::kPipe || t.Kind == Tok::kRParen) break;
      // Arguments must be set apart, so print"x" is an error. Field chains do not get here, as
      // ParseOperand has already taken them.
      if (!c.Args.empty() && !t.SpaceBefore) {
        return Fail(t.Pos, fmt::format("missing space before {}", strutil::Quote(t.Text)));
      }
      ZV_ASSIGN_OR_RETURN(Operand op, ParseOperand());
      c.Args.push_back(std::move(op));
    }
    if (c.Args.empty()) return Fail(toks_[ti_].Pos, "missing value for command");
    // nil is allowed as an argument, as in "eq .x nil", but has nothing to print or call by
    // itself.
    if (c.Args[0].Kind == OpKind::kNil) return Fail(c.Pos, "nil is not a command");
    return c;
  }

  Result<Operand> ParseOperand() {
    const Token t = toks_[ti_++];
    Operand op;
    op.Pos = t.Pos;
    switch (t.Kind) {
      case Tok::kDot:
        op.Kind = OpKind::kDot;
        break;
      case Tok::kField:
        op.Kind = OpKind::kField;
        op.Fields.push_back(t.Text.substr(1));
        break;
      case Tok::kVar:
        // A misspelt variable is caught while parsing, even in a branch that would not run.
        if (!VarDefined(t.Text)) return Fail(t.Pos, fmt::format("undefined variable \"{}\"", t.Text));
        op.Kind = OpKind::kVariable;
        op.Name = t.Text;
        break;
      case Tok::kString:
        op.Kind = OpKind::kString;
        op.Literal = Value(t.Decoded);
        break;
      case Tok::kChar:
        op.Kind = OpKind::kNumber;
        // A character constant is a plain number from here on: 'a' is the integer 97.
        op.Literal = Value(static_cast<long long>(std::stoll(t.Decoded)));
        break;
      case Tok::kNumber: {
        auto v = NumberValue(t.Text);
        if (!v.ok()) return Fail(t.Pos, v.error().Message());
        op.Kind = OpKind::kNumber;
        op.Literal = *v;
        break;
      }
      case Tok::kIdent:
        if (t.Text == "true" || t.Text == "false") {
          op.Kind = OpKind::kBool;
          op.Literal = Value(t.Text == "true");
        } else if (t.Text == "nil") {
          op.Kind = OpKind::kNil;
        } else {
          // Has to agree with the branches of Exec::Call. A name listed only here would parse and
          // then fail at run time as not defined; one handled only there could not be used at all.
          static const std::set<std::string> kBuiltins = {"and", "or", "not", "len", "index", "slice",
                                                           "print", "printf", "println", "eq", "ne", "lt",
                                                           "le", "gt", "ge", "html", "js", "urlquery"};
          if (kBuiltins.count(t.Text) == 0 && funcs_.count(t.Text) == 0) {
            return Fail(t.Pos, fmt::format("function {} not defined", strutil::Quote(t.Text)));
          }
          op.Kind = OpKind::kIdent;
          op.Name = t.Text;
        }
        break;
      case Tok::kLParen: {
        // Not lowered on the error returns, because an error ends the whole parse and the parser
        // is not used again.
        if (++parenDepth_ > kMaxParenDepth) return Fail(t.Pos, "max expression depth exceeded");
        op.Kind = OpKind::kPipe;
        ZV_ASSIGN_OR_RETURN(op.Sub, ParsePipe(false, false));
        --parenDepth_;
        // ParsePipe returns only when it stands on the ")", so one step is enough.
        ++ti_;  // the ")"
        break;
      }
      default:
        return Fail(t.Pos, fmt::format("unexpected {} in operand", strutil::Quote(t.Text)));
    }
    // A field chain written right after the operand: $x.a.b, (pipe).a, .a.b.
    while (toks_[ti_].Kind == Tok::kField && !toks_[ti_].SpaceBefore) {
      // Literals and function names have no fields. To read a field of a result, the call goes in
      // parentheses: (index .items 0).name.
      if (op.Kind == OpKind::kString || op.Kind == OpKind::kNumber || op.Kind == OpKind::kBool ||
          op.Kind == OpKind::kNil || op.Kind == OpKind::kIdent) {
        return Fail(toks_[ti_].Pos, "unexpected . after term");
      }
      op.Fields.push_back(toks_[ti_].Text.substr(1));
      ++ti_;
    }
    // The message text runs from this operand to the next token and is then trimmed. In ".a.b |
    // len" the next token is the pipe, which leaves ".a.b".
    const size_t end = ti_ < toks_.size() ? toks_[ti_].Pos : t.Pos;
    op.Text = std::string(strutil::TrimSpace(src_.substr(t.Pos, end > t.Pos ? end - t.Pos : 0)));
    return op;
  }

  std::string name_;
  std::string_view src_;
  const FuncMap& funcs_;
  std::vector<Segment> segs_;
  size_t at_ = 0;
  std::vector<Token> toks_;
  size_t ti_ = 0;
  // Where the last end or else was found, kept for the error in ParseAll.
  size_t stopPos_ = 0;
  int rangeDepth_ = 0;
  int parenDepth_ = 0;
  int blockDepth_ = 0;
  // Names in scope, the innermost last, with "$" at the bottom. Blocks remember the size and
  // shrink back to it.
  std::vector<std::string> vars_;
};

// ---- printing ------------------------------------------------------------------

std::string GoType(const Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "<nil>";
    case json::Type::Bool: return "bool";
    // Judged by value and not by spelling: IntOf accepts any whole number, so 2.0 is reported as
    // int and 2.5 as float64.
    case json::Type::Number: return IntOf(v) ? "int" : "float64";
    case json::Type::String: return "string";
    case json::Type::Array: return "[]interface {}";
    case json::Type::Object: return "map[string]interface {}";
  }
  return "?";
}

// The flag only concerns a null that is the whole value. Nested calls pass false, so a null alone
// can print as "<no value>", but inside a list it gives "[1 <nil>]".
std::string Format(const Value& v, bool top_null_no_value) {
  switch (v.type()) {
    case json::Type::Null: return top_null_no_value ? "<no value>" : "<nil>";
    case json::Type::Bool: return v.as_bool() ? "true" : "false";
    case json::Type::Number: return v.number_text();
    case json::Type::String: return v.as_string();
    case json::Type::Array: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += " ";
        first = false;
        out += Format(e, false);
      }
      return out + "]";
    }
    case json::Type::Object: {
      std::vector<std::pair<std::string, const Value*>> members;
      for (const auto& m : v.as_object()) members.emplace_back(m.first, &m.second);
      // Sorted by key so that equal objects print alike whatever their member order: {"b":2,"a":1}
      // gives "map[a:1 b:2]".
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + Format(*val, false);
      }
      return out + "]";
    }
  }
  return "";
}

std::optional<double> DoubleOf(const Value& v) {
  double d = 0;
  if (v.is_number() && v.GetDouble(&d)) return d;
  return std::nullopt;
}

// ---- printf ---------------------------------------------------------------------

std::string Pad(std::string s, int width, bool left, bool zero) {
  // Width is counted in runes, so accented text lines up like plain text.
  int n = static_cast<int>(strutil::RuneCount(s));
  if (width <= n) return s;
  if (left) return s + std::string(width - n, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-5" in width 4 becomes "-005".
    size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    return s.substr(0, sign) + std::string(width - n, '0') + s.substr(sign);
  }
  return std::string(width - n, ' ') + s;
}

// Formats in the manner of Go's fmt. A wrong verb, a missing argument or one too many does not
// fail the template but leaves a "%!" note in the text, as Go does. argi moves along the
// arguments, including those taken by "*".
std::string Sprintf(const std::string& f, const std::vector<Value>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    ++i;
    bool left = false, plus = false, zero = false, space = false, sharp = false;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') left = true;
      else if (c == '+') plus = true;
      else if (c == '0') zero = true;
      else if (c == ' ') space = true;
      else if (c == '#') sharp = true;
      else break;
    }
    // -1 stands for not given, which for the precision differs from 0: "%.0f" drops the decimals,
    // while "%f" uses six.
    int width = -1, prec = -1;
    // Reads digits, or takes the next argument for "*". Both ways are limited to a million, which
    // bounds the padding and keeps the multiplication by ten inside an int. An argument that is no
    // integer is still used up.
    auto read_int = [&](int* into) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size()) {
          if (auto n = IntOf(args[argi])) *into = static_cast<int>(std::clamp<int64_t>(*n, -1000000, 1000000));
          ++argi;
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        *into = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          *into = std::min(*into * 10 + (f[i] - '0'), 1000000);
          ++i;
        }
      }
    };
    read_int(&width);
    // A negative width given through "*" asks for left alignment, so -8 means eight columns padded
    // on the right.
    if (width < 0 && width != -1) {
      left = true;
      width = -width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means zero. A negative value from "*" counts as no precision, since
      // the code below tests only for below zero or not.
      prec = 0;
      read_int(&prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // Handled before the argument check, so "%%" prints a percent sign and uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& a = args[argi++];
    // Names the verb, the type and the value: "%d" with the string x gives "%!d(string=x)".
    auto bad = [&] { return fmt::format("%!{}({}={})", verb, GoType(a), Format(a, false)); };
    std::string s;
    // Adds only the marks asked for with "+" or a blank, "+" winning over the blank. A negative
    // number already carries its minus.
    auto sign = [&](std::string num, bool negative) {
      if (!negative) {
        if (plus) num = "+" + num;
        else if (space) num = " " + num;
      }
      return num;
    };
    switch (verb) {
      case 'v':
      case 's':
        // Like Go, "%s" does not print numbers, booleans or null: 5 comes out as "%!s(int=5)". Use
        // "%v" for those.
        if (verb == 's' && !a.is_string() && !a.is_array() && !a.is_object()) {
          s = bad();
          break;
        }
        s = Format(a, false);
        if (prec >= 0 && a.is_string()) {
          std::string cut;
          size_t k = 0;
          // Cuts after prec runes, not bytes, so no character is split: "%.2s" of "héllo" is "hé".
          // The step is at least one byte, which keeps k moving when nothing decodes.
          for (int n = 0; n < prec && k < s.size(); ++n) {
            char32_t cp = 0;
            size_t len = strutil::DecodeRune(std::string_view(s).substr(k), &cp);
            k += len == 0 ? 1 : len;
          }
          s = s.substr(0, k);
        }
        if (verb == 'v' && a.is_number()) s = sign(s, !s.empty() && s[0] == '-');
        break;
      case 'd':
        if (auto n = IntOf(a)) {
          s = sign(std::to_string(*n), *n < 0);
        } else {
          s = bad();
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        if (auto d = DoubleOf(a)) {
          // Builds the fmt specification at run time: precision 2 with verb f gives "{:.2f}". The
          // branches below replace it when no precision was given.
          std::string spec = "{:" + std::string(prec >= 0 ? "." + std::to_string(prec) : "") + std::string(1, verb == 'F' ? 'f' : verb) + "}";
          if (prec < 0 && (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')) {
            spec = "{:." + std::string("6") + std::string(1, verb == 'F' ? 'f' : verb) + "}";
          }
          if (prec < 0 && (verb == 'g' || verb == 'G')) spec = "{}";
          s = sign(fmt::format(fmt::runtime(spec), *d), *d < 0);
        } else {
          s = bad();
        }
        break;
      case 't':
        s = a.is_bool() ? (a.as_bool() ? "true" : "false") : bad();
        break;
      case 'q':
        if (a.is_string()) s = strutil::Quote(a.as_string());
        else if (auto n = IntOf(a); n && *n >= 0 && *n <= 0x10FFFF) {
          std::string r;
          strutil::AppendRune(&r, static_cast<char32_t>(*n));
          s = "'" + r + "'";
        } else {
          s = bad();
        }
        break;
      case 'x':
      case 'X':
        if (a.is_string()) {
          const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          // Works byte by byte with two digits each: "hi" gives 6869. The loop variable is
          // unsigned so that the shift yields 0 to 15 for bytes above 0x7F too.
          for (unsigned char c : a.as_string()) {
            s += digits[c >> 4];
            s += digits[c & 15];
          }
          if (sharp) s = (verb == 'x' ? "0x" : "0X") + s;
        } else if (auto n = IntOf(a)) {
          s = fmt::format(fmt::runtime(verb == 'x' ? "{:x}" : "{:X}"), *n < 0 ? -*n : *n);
          if (sharp) s = (verb == 'x' ? "0x" : "0X") + s;
          // The sign is put on after the prefix, so -255 with "%#x" reads -0xff.
          if (*n < 0) s = "-" + s;
        } else {
          s = bad();
        }
        break;
      case 'c':
        if (auto n = IntOf(a); n && *n >= 0 && *n <= 0x10FFFF) {
          strutil::AppendRune(&s, static_cast<char32_t>(*n));
        } else {
          s = bad();
        }
        break;
      default:
        s = bad();
    }
    // Zero padding applies to numbers only, and left alignment overrides it, since zeros on the
    // right would change the value.
    out += Pad(s, width, left, zero && !left && (a.is_number()));
  }
  // Arguments that no verb used are listed at the end, for example "%!(EXTRA int=3)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += GoType(args[k]) + "=" + Format(args[k], false);
    }
    out += ")";
  }
  return out;
}

// Puts a blank between two neighbours only when neither is a string, as Go's Sprint does: 1, 2,
// "a", 3 gives "1 2a3".
std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].is_string() && !args[i - 1].is_string()) out += " ";
    out += Format(args[i], false);
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A NUL byte becomes U+FFFD, written here as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // char may be signed. Without the cast, bytes from 0x80 up could be negative, fall below 0x20
    // and be escaped, which would break UTF-8 text that has to pass unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (u < 0x20) out += fmt::format("\\u{:04X}", u);
        else out += c;
    }
  }
  return out;
}

// ---- execution ------------------------------------------------------------------

enum class Flow { kNormal, kBreak, kContinue };

// Runs a parsed tree. Walk handles nodes and calls EvalPipe for their pipelines; that goes through
// EvalCommand to Call or EvalArg, which may come back to EvalPipe for parentheses. SetRoot has to
// run before Walk, as the lookup of "$" needs the first stack entry. The name, functions and
// output are references owned by the caller.
class Exec {
 public:
  Exec(const std::string& name, const FuncMap& funcs, std::string& out) : name_(name), funcs_(funcs), out_(out) {}

  Result<Flow> Walk(const Node& n, const Value& dot) {
    if (++steps_ > kMaxSteps) return Error::New(fmt::format("template: {}: execution stopped after {} steps", name_, kMaxSteps));
    switch (n.Kind) {
      case NodeKind::kList:
        for (const auto& child : n.List) {
          ZV_ASSIGN_OR_RETURN(Flow f, Walk(*child, dot));
          // A break or continue skips the remaining siblings and travels up through the enclosing
          // lists, ifs and withs to the nearest range.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeKind::kText:
        ZV_TRY_STATUS(Emit(n.Text, n.Pos));
        return Flow::kNormal;
      case NodeKind::kAction: {
        ZV_ASSIGN_OR_RETURN(Value v, EvalPipe(dot, *n.Sub));
        // An action that declares or assigns prints nothing: {{$x := 1}} only sets the variable.
        if (n.Sub->Decls.empty()) ZV_TRY_STATUS(Emit(PrintValue(v), n.Pos));
        return Flow::kNormal;
      }
      case NodeKind::kIf:
      case NodeKind::kWith: {
        // The condition may declare a variable, so the mark is taken before it is evaluated. The
        // resize below then drops both that variable and those of the branch.
        const size_t mark = vars_.size();
        ZV_ASSIGN_OR_RETURN(Value v, EvalPipe(dot, *n.Sub));
        Result<Flow> f = Flow::kNormal;
        if (Truth(v)) {
          // Only with changes the dot, and only for its body; the else branch keeps the outer one.
          f = Walk(*n.Body, n.Kind == NodeKind::kWith ? v : dot);
        } else if (n.ElseBody) {
          f = Walk(*n.ElseBody, dot);
        }
        vars_.resize(mark);
        return f;
      }
      case NodeKind::kRange:
        return Range(n, dot);
      case NodeKind::kBreak:
        return Flow::kBreak;
      case NodeKind::kContinue:
        return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  void SetRoot(const std::optional<Value>& data) {
    // Tells no data from data that is null. Both give a null dot, but a field read on it is
    // reported differently.
    hasData_ = data.has_value();
    vars_.push_back({"$", data.value_or(Value())});
  }

  const std::string* Src = nullptr;

 private:
  Error Emit(const std::string& s, size_t pos) {
    // Tested before appending, so the output does not grow past the cap by even one large piece.
    if (out_.size() + s.size() > kMaxOutput) {
      return Fail(pos, "", fmt::format("output exceeds {} bytes", kMaxOutput));
    }
    out_ += s;
    return {};
  }

  Error Fail(size_t pos, const std::string& at, const std::string& what) const {
    int line = 1;
    size_t last_nl = std::string::npos;
    if (Src != nullptr) {
      for (size_t i = 0; i < pos && i < Src->size(); ++i) {
        if ((*Src)[i] == '\n') {
          ++line;
          last_nl = i;
        }
      }
    }
    size_t col = last_nl == std::string::npos ? pos : pos - last_nl - 1;
    return Error::New(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", name_, line, col,
                                  strutil::Quote(name_), at, what));
  }

  // Evaluates the pipeline once, then runs the body for each element of an array, each member of
  // an object, or each number below an integer. The else branch runs if there was no turn at all.
  Result<Flow> Range(const Node& n, const Value& dot) {
    const size_t mark = vars_.size();
    ZV_ASSIGN_OR_RETURN(Value v, EvalPipe(dot, *n.Sub, /*range_decls=*/true));
    // The declared variables take each key and element in turn.
    const std::vector<std::string>& decls = n.Sub->Decls;
    // Does one turn: a single variable gets the element, a pair gets key and element, and the dot
    // is the element either way. Variables the body declared are dropped afterwards, so they do
    // not pile up over the turns.
    auto one = [&](const Value& key, const Value& elem) -> Result<Flow> {
      const size_t inner = vars_.size();
      if (decls.size() == 1) {
        SetVar(decls[0], elem);
      } else if (decls.size() == 2) {
        SetVar(decls[0], key);
        SetVar(decls[1], elem);
      }
      auto f = Walk(*n.Body, elem);
      vars_.resize(inner);
      return f;
    };
    size_t count = 0;
    Error failed;
    auto visit = [&](const Value& key, const Value& elem) -> Result<bool> {
      ++count;
      ZV_ASSIGN_OR_RETURN(Flow f, one(key, elem));
      // Only a break ends the loop. A continue has done its work once the body stopped early, so
      // it counts as a normal turn.
      return f != Flow::kBreak;
    };
    bool iterable = true;
    if (v.is_array()) {
      for (size_t i = 0; i < v.as_array().size(); ++i) {
        auto go = visit(Value(static_cast<long long>(i)), v.as_array()[i]);
        if (!go.ok()) { failed = go.error(); break; }
        if (!*go) break;
      }
    } else if (v.is_object()) {
      std::vector<std::string> keys;
      for (const auto& m : v.as_object()) keys.push_back(m.first);
      // Sorted so that an object is visited in the same order on each run, matching the order in
      // which Format prints it.
      std::sort(keys.begin(), keys.end());
      for (const std::string& k : keys) {
        auto go = visit(Value(k), *v.as_object().Find(k));
        if (!go.ok()) { failed = go.error(); break; }
        if (!*go) break;
      }
    } else if (auto num = IntOf(v)) {
      // range 3 visits 0, 1 and 2, with key and element the same. Zero or a negative number makes
      // no turn.
      for (int64_t i = 0; i < *num; ++i) {
        auto go = visit(Value(static_cast<long long>(i)), Value(static_cast<long long>(i)));
        if (!go.ok()) { failed = go.error(); break; }
        if (!*go) break;
      }
    } else if (!v.is_null()) {
      iterable = false;
    }
    if (failed) {
      vars_.resize(mark);
      return failed;
    }
    if (!iterable) {
      vars_.resize(mark);
      return Fail(n.Pos, "range", fmt::format("range can't iterate over {}", Format(v, false)));
    }
    Result<Flow> f = Flow::kNormal;
    if (count == 0 && n.ElseBody) f = Walk(*n.ElseBody, dot);
    vars_.resize(mark);
    if (!f.ok()) return f;
    return Flow::kNormal;
  }

  void SetVar(const std::string& name, const Value& v) {
    // Searches from the top, so an assignment reaches the innermost variable of that name. It
    // changes the entry in place, and the new value outlasts the block when the variable was
    // declared outside it.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
  }

  // The pointer leads into vars_ and is valid only until the stack changes, so use it at once.
  const Value* VarValue(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  // Runs the commands left to right, handing each result on as the last argument of the next:
  // "abc" | printf "%s!" calls printf with "%s!" and "abc". The variables are set only after the
  // last command.
  Result<Value> EvalPipe(const Value& dot, const Pipe& p, bool range_decls = false) {
    std::optional<Value> final;
    for (const Command& c : p.Cmds) {
      ZV_ASSIGN_OR_RETURN(Value v, EvalCommand(dot, c, final));
      final = std::move(v);
    }
    Value result = final.value_or(Value());
    if (!range_decls) {
      for (const std::string& d : p.Decls) {
        if (p.Assign) {
          SetVar(d, result);
        } else {
          vars_.push_back({d, result});
        }
      }
    } else {
      // In a range the names just get their places on the stack, holding null. Range fills them
      // anew for each turn.
      for (const std::string& d : p.Decls) vars_.push_back({d, Value()});
    }
    return result;
  }

  // Reads a chain of fields one by one. A null at the end of the chain is a normal result, but
  // reading through one is an error: with {"a":null}, .a is null and .a.b fails. root_nil only
  // selects the message for missing data.
  Result<Value> Fields(const Value& start, const Operand& op, size_t from, bool root_nil) {
    Value cur = start;
    bool at_root = root_nil;
    for (size_t i = from; i < op.Fields.size(); ++i) {
      const std::string& f = op.Fields[i];
      if (cur.is_object()) {
        const Value* m = cur.as_object().Find(f);
        if (m == nullptr) return Fail(op.Pos, op.Text, fmt::format("map has no entry for key {}", strutil::Quote(f)));
        cur = *m;
      } else if (cur.is_null()) {
        if (at_root) return Fail(op.Pos, op.Text, fmt::format("nil data; no entry for key {}", strutil::Quote(f)));
        return Fail(op.Pos, op.Text, fmt::format("nil pointer evaluating interface {{}}.{}", f));
      } else {
        return Fail(op.Pos, op.Text, fmt::format("can't evaluate field {} in type {}", f, GoType(cur)));
      }
      at_root = false;
    }
    return cur;
  }

  // The value of an operand used as an argument (a function name calls the
  // function without arguments).
  Result<Value> EvalArg(const Value& dot, const Operand& op) {
    switch (op.Kind) {
      case OpKind::kDot:
        return dot;
      case OpKind::kField:
        return Fields(dot, op, 0, !hasData_ && IsRootDot(dot));
      case OpKind::kVariable: {
        const Value* v = VarValue(op.Name);
        if (v == nullptr) return Fail(op.Pos, op.Text, fmt::format("undefined variable: {}", op.Name));
        return Fields(*v, op, 0, op.Name == "$" && !hasData_);
      }
      case OpKind::kString:
      case OpKind::kNumber:
      case OpKind::kBool:
        return op.Literal;
      case OpKind::kNil:
        return Value();
      case OpKind::kIdent:
        // A function name used as an argument is called with nothing, not passed along as a value.
        return Call(dot, op, {}, std::nullopt);
      case OpKind::kPipe: {
        const size_t mark = vars_.size();
        auto v = EvalPipe(dot, *op.Sub);
        // Drops variables declared inside the parentheses, on success and on failure alike.
        vars_.resize(mark);
        if (!v.ok()) return v.error();
        return Fields(*v, op, 0, false);
      }
    }
    return Value();
  }

  bool IsRootDot(const Value& dot) const { return &dot == &vars_.front().second || dot.is_null(); }

  Result<Value> EvalCommand(const Value& dot, const Command& c, const std::optional<Value>& final) {
    const Operand& first = c.Args[0];
    if (first.Kind == OpKind::kIdent) {
      std::vector<const Operand*> rest;
      for (size_t i = 1; i < c.Args.size(); ++i) rest.push_back(&c.Args[i]);
      return Call(dot, first, rest, final);
    }
    // Only functions take arguments. This catches both "{{.name 1}}" and a value piped into a
    // field.
    if (c.Args.size() > 1 || final) {
      return Fail(first.Pos, first.Text, fmt::format("can't give argument to non-function {}", first.Text));
    }
    return EvalArg(dot, first);
  }

  // Runs one function. Except for and / or, all arguments are evaluated first, left to right, with
  // the piped value last. The caller's function map is searched before the built-in ones, so an
  // entry there can replace len or print, but not and / or.
  Result<Value> Call(const Value& dot, const Operand& fn, const std::vector<const Operand*>& ops,
                     const std::optional<Value>& final) {
    const std::string& name = fn.Name;
    auto fail = [&](const std::string& what) { return Fail(fn.Pos, fn.Text, what); };
    // and / or stop at the first argument that decides them.
    if (name == "and" || name == "or") {
      const size_t n = ops.size() + (final ? 1 : 0);
      if (n < 1) return fail(fmt::format("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < ops.size()) {
          ZV_ASSIGN_OR_RETURN(v, EvalArg(dot, *ops[i]));
        } else {
          v = *final;
        }
        // For or the first true value decides, for and the first false one. The value itself is
        // returned and not a boolean: or "" "x" gives "x". Later arguments are not evaluated, so a
        // missing key among them raises no error.
        if (Truth(v) == (name == "or")) return v;
      }
      return v;
    }
    std::vector<Value> args;
    for (const Operand* o : ops) {
      ZV_ASSIGN_OR_RETURN(Value v, EvalArg(dot, *o));
      args.push_back(std::move(v));
    }
    if (final) args.push_back(*final);
    // A text a function makes counts against the output cap as if it were
    // written out: a value doubled in a loop stops at the cap, not when the
    // memory runs out.
    auto made = [&](Value v) -> Result<Value> {
      if (v.is_string()) {
        // The sum only grows: strings that were thrown away or overwritten still count until the
        // run ends.
        made_ += v.as_string().size();
        if (out_.size() + made_ > kMaxOutput) {
          return fail(fmt::format("output exceeds {} bytes (values made along the way count too)", kMaxOutput));
        }
      }
      return v;
    };
    if (auto it = funcs_.find(name); it != funcs_.end()) {
      auto r = it->second(args);
      if (!r.ok()) return fail(fmt::format("error calling {}: {}", name, r.error().Message()));
      return made(std::move(r).value());
    }
    auto want = [&](size_t n) -> Error {
      if (args.size() == n) return {};
      return fail(fmt::format("wrong number of args for {}: want {} got {}", name, n, args.size()));
    };
    if (name == "not") {
      ZV_TRY_STATUS(want(1));
      return Value(!Truth(args[0]));
    }
    if (name == "len") {
      ZV_TRY_STATUS(want(1));
      const Value& a = args[0];
      // Length in runes, the same unit slice uses, so "é" has length 1.
      if (a.is_string()) return Value(static_cast<long long>(strutil::RuneCount(a.as_string())));
      if (a.is_array()) return Value(static_cast<long long>(a.as_array().size()));
      if (a.is_object()) return Value(static_cast<long long>(a.as_object().size()));
      return fail(fmt::format("error calling len: len of type {}", GoType(a)));
    }
    if (name == "index") {
      if (args.empty()) return fail("wrong number of args for index: want at least 1 got 0");
      // Goes one level deeper per argument: index .m "a" 0 takes member a and then its first
      // element. Without further arguments the value itself comes back.
      Value cur = args[0];
      for (size_t i = 1; i < args.size(); ++i) {
        if (cur.is_array()) {
          auto k = IntOf(args[i]);
          if (!k) return fail(fmt::format("error calling index: cannot index slice/array with type {}", GoType(args[i])));
          if (*k < 0 || static_cast<size_t>(*k) >= cur.as_array().size()) {
            return fail(fmt::format("error calling index: index out of range: {}", *k));
          }
          // Taken into next first, because cur, which holds the element, is about to be
          // overwritten.
          Value next = cur.as_array()[static_cast<size_t>(*k)];
          cur = std::move(next);
        } else if (cur.is_object()) {
          if (!args[i].is_string()) return fail(fmt::format("error calling index: value has type {}; should be string", GoType(args[i])));
          const Value* m = cur.as_object().Find(args[i].as_string());
          // A missing key gives null here, unlike a field such as .m.a, which fails. This is how a
          // template can ask for a key that may be absent.
          Value next = m ? *m : Value();
          cur = std::move(next);
        } else if (cur.is_null()) {
          return fail("error calling index: index of untyped nil");
        } else {
          return fail(fmt::format("error calling index: can't index item of type {}", GoType(cur)));
        }
      }
      return cur;
    }
    if (name == "slice") {
      if (args.empty() || args.size() > 4) return fail(fmt::format("wrong number of args for slice: want 1 to 4 got {}", args.size()));
      const Value& a = args[0];
      std::vector<std::string> runes;
      size_t len = 0;
      if (a.is_string()) {
        std::string_view s = a.as_string();
        // Splits the string into runes so that the indexes count characters: slice "héllo" 1 3
        // gives "él". At least one byte is taken each time, so the loop ends on undecodable input
        // too.
        for (size_t k = 0; k < s.size();) {
          char32_t cp = 0;
          size_t n = strutil::DecodeRune(s.substr(k), &cp);
          n = n == 0 ? 1 : n;
          runes.emplace_back(s.substr(k, n));
          k += n;
        }
        len = runes.size();
        if (args.size() == 4) return fail("error calling slice: cannot 3-index slice a string");
      } else if (a.is_array()) {
        len = a.as_array().size();
      } else {
        return fail(fmt::format("error calling slice: can't slice item of type {}", GoType(a)));
      }
      std::vector<int64_t> idx;
      for (size_t i = 1; i < args.size(); ++i) {
        auto k = IntOf(args[i]);
        if (!k) return fail(fmt::format("error calling slice: cannot index slice/array with type {}", GoType(args[i])));
        idx.push_back(*k);
      }
      // A missing start means 0 and a missing end the full length. The end is exclusive, and start
      // equal to end gives an empty result.
      int64_t lo = idx.size() > 0 ? idx[0] : 0;
      int64_t hi = idx.size() > 1 ? idx[1] : static_cast<int64_t>(len);
      if (lo < 0 || hi < lo || hi > static_cast<int64_t>(len)) {
        return fail(fmt::format("error calling slice: invalid slice index: {} > {}", lo, hi));
      }
      if (a.is_string()) {
        std::string out;
        for (int64_t k = lo; k < hi; ++k) out += runes[static_cast<size_t>(k)];
        return made(Value(std::move(out)));
      }
      json::Array out(a.as_array().begin() + lo, a.as_array().begin() + hi);
      return Value(std::move(out));
    }
    if (name == "print") return made(Value(Sprint(args)));
    if (name == "println") {
      std::string out;
      // Unlike print, this sets a blank between all arguments, strings included.
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += " ";
        out += Format(args[i], false);
      }
      return made(Value(out + "\n"));
    }
    if (name == "printf") {
      if (args.empty() || !args[0].is_string()) {
        return fail(args.empty() ? "wrong number of args for printf: want at least 1 got 0"
                                 : fmt::format("wrong type for value; expected string; got {}", GoType(args[0])));
      }
      std::vector<Value> rest(args.begin() + 1, args.end());
      return made(Value(Sprintf(args[0].as_string(), rest)));
    }
    if (name == "html") return made(Value(HTMLEscape(Sprint(args))));
    if (name == "js") return made(Value(JSEscape(Sprint(args))));
    if (name == "urlquery") return made(Value(strutil::QueryEscape(Sprint(args))));
    if (name == "eq" || name == "ne") {
      if (args.size() < 2 || (name == "ne" && args.size() != 2)) {
        return fail(fmt::format("wrong number of args for {}: want 2 got {}", name, args.size()));
      }
      bool equal = false;
      // eq may take several candidates and is true if the first argument equals one of them: eq .x
      // 1 2 3. It stops at the first match, so a candidate of another type behind it raises no
      // error.
      for (size_t i = 1; i < args.size() && !equal; ++i) {
        ZV_ASSIGN_OR_RETURN(int cmp, Compare(fn, args[0], args[i], true));
        equal = cmp == 0;
      }
      return Value(name == "eq" ? equal : !equal);
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      ZV_TRY_STATUS(want(2));
      ZV_ASSIGN_OR_RETURN(int cmp, Compare(fn, args[0], args[1], false));
      if (name == "lt") return Value(cmp < 0);
      if (name == "le") return Value(cmp <= 0);
      if (name == "gt") return Value(cmp > 0);
      return Value(cmp >= 0);
    }
    return fail(fmt::format("function {} not defined", strutil::Quote(name)));
  }

  // -1, 0 or 1; for equality any two values of one basic kind compare.
  Result<int> Compare(const Operand& fn, const Value& a, const Value& b, bool equality) {
    auto fail = [&](const std::string& what) { return Fail(fn.Pos, fn.Text, fmt::format("error calling {}: {}", fn.Name, what)); };
    if (a.is_number() && b.is_number()) {
      // Two integers are compared as integers, because large ones that differ could round to the
      // same double. A fraction on either side moves both to double.
      auto ia = IntOf(a), ib = IntOf(b);
      if (ia && ib) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
      double da = *DoubleOf(a), db = *DoubleOf(b);
      return da < db ? -1 : da > db ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Here 1 only means different and says nothing about order, which is why booleans are admitted
    // for equality alone.
    if (equality && a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool() ? 0 : 1;
    if (equality && a.is_null() && b.is_null()) return 0;
    // Comes before the array and object check, so eq .list nil is simply false instead of a type
    // error.
    if (equality && (a.is_null() || b.is_null())) return 1;
    if (a.is_array() || a.is_object() || b.is_array() || b.is_object()) {
      return fail(fmt::format("non-comparable type {}", GoType(a.is_array() || a.is_object() ? a : b)));
    }
    if (!equality && (a.is_bool() || a.is_null())) return fail("invalid type for comparison");
    // Values are not converted to match: eq 1 "1" is an error and not false.
    return fail("incompatible types for comparison");
  }

  const std::string& name_;
  const FuncMap& funcs_;
  std::string& out_;
  // The scope stack. "$" is at the front for the whole run, and a later entry hides an earlier one
  // of the same name.
  std::vector<std::pair<std::string, Value>> vars_;
  bool hasData_ = false;
  int64_t steps_ = 0;
  size_t made_ = 0;  // bytes of the texts functions made so far
};

}  // namespace

// Lexes, parses and packs the result. The source is copied first, because lexer and parser keep
// views into it; the tree itself owns its strings and needs none of those views afterwards.
Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  auto source = std::make_shared<std::string>(text);
  Lexer lex(name, *source);
  ZV_ASSIGN_OR_RETURN(std::vector<Segment> segs, lex.Run());
  Parser parser(name, *source, funcs, std::move(segs));
  ZV_ASSIGN_OR_RETURN(NodePtr root, parser.ParseAll());
  // The source stays with the tree, for the positions of execution errors.
  auto holder = std::make_shared<Node>();
  holder->Kind = NodeKind::kList;
  holder->Text = *source;
  // The holder's only child is the real root, which Execute picks up as List[0]. The holder itself
  // just carries the source text.
  holder->List.push_back(std::move(root));
  Template t;
  t.name_ = std::move(name);
  t.root_ = std::move(holder);
  // Moved only after parsing, as the parser refers to funcs until then.
  t.funcs_ = std::make_shared<const FuncMap>(std::move(funcs));
  return t;
}

// Each call builds its own Exec, so variables, step count and output start fresh and the template
// stays unchanged. On an error the partial output is dropped.
Result<std::string> Template::Execute(const std::optional<json::Value>& data) const {
  std::string out;
  Exec exec(name_, *funcs_, out);
  exec.Src = &root_->Text;
  exec.SetRoot(data);
  const json::Value& dot = data ? *data : json::Value();
  json::Value root_dot = dot;
  ZV_ASSIGN_OR_RETURN(Flow f, exec.Walk(*root_->List[0], root_dot));
  (void)f;
  return out;
}

// For text that goes into the output: a null shows as "<no value>". FormatValue writes the same
// null as "<nil>".
std::string PrintValue(const json::Value& v) { return Format(v, true); }
std::string FormatValue(const json::Value& v) { return Format(v, false); }

// Null, false, zero and anything empty are false. A string is judged by length alone, so "0" and
// "false" are both true.
bool Truth(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return false;
    case json::Type::Bool: return v.as_bool();
    case json::Type::Number: {
      double d = 0;
      return v.GetDouble(&d) && d != 0;
    }
    case json::Type::String: return !v.as_string().empty();
    case json::Type::Array: return !v.as_array().empty();
    case json::Type::Object: return !v.as_object().empty();
  }
  return false;
}

std::optional<int64_t> IntOf(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  int64_t i = 0;
  if (v.GetInt64(&i)) return i;
  double d = 0;
  // Accepts a double that is whole, so 3.0 gives 3 while 2.5 gives nothing. The bound is below the
  // 64-bit maximum, beyond which the cast would be undefined.
  if (v.GetDouble(&d) && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  return std::nullopt;
}

}  // namespace zv::contenttemplate
