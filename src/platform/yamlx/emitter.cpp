// The emitter. Nodes read from a text keep their source form (scalar text as
// written, flow collections as written, block indentation, separators,
// comments), which is written back while the node is unedited; everything
// else is written in the house layout: four spaces per level, block
// collections, one-line flow collections, and plain scalars only when they
// read back as the same value.

#include <algorithm>

#include "platform/yamlx/emit_internal.h"
#include "platform/yamlx/scalar.h"
#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {

class Emitter {
 public:
  explicit Emitter(bool use_source_form) : use_source_(use_source_form) {}

  std::string& out() { return out_; }

  void EmitDocument(const Document& doc);
  void EmitRoot(const Node& root);
  // One-line flow form of any node.
  void Flow(const Node& n, int ctx, bool in_flow = true);

 private:
  static bool IsBlockCollection(const Node& n) {
    return (n.IsMapping() || n.IsSequence()) && !n.flow_ && !n.empty();
  }
  bool IsBlockScalar(const Node& n) const;
  // A flow collection whose last entry is only an anchor or tag: written as
  // it stood inside another flow collection, its closing bracket would meet
  // the outer one ("[[!t]]", which libfyaml refuses).
  static bool EndsInPropsOnly(const Node& n) {
    const Node* last = nullptr;
    if (n.IsMapping() && !n.pairs().empty()) last = &n.pairs().back().value;
    if (n.IsSequence() && !n.items().empty()) last = &n.items().back();
    return last && last->IsScalar() && last->text().empty() &&
           (!last->anchor().empty() || last->explicit_tag());
  }
  // A block scalar read from a text, with content lines to write back.
  bool HasBlockSource(const Node& n) const {
    // A kept block cut off by the end of the text has no final line break,
    // which cannot be written back in block form.
    // Content no deeper than the enclosing block (which libfyaml accepts)
    // would swallow whatever follows at that depth.
    // A last line of only blanks deeper than the content belongs to the
    // value, but the source lines end at the last line with text.
    // A root block with an anchor or tag may have its content moved right
    // of them (EmitRoot), while an indentation indicator in its header
    // still counts from the margin: such a block is written anew.
    if (&n == root_ && (!n.anchor().empty() || n.explicit_tag()) &&
        n.block_header_.find_first_of("123456789") != std::string::npos)
      return false;
    return use_source_ && !n.block_header_.empty() && !n.raw_.empty() &&
           (n.raw_.back() == '\n' || n.block_header_.find('+') == std::string::npos) &&
           n.raw_column_ > n.raw_context_ &&
           (n.block_header_.find('+') != std::string::npos || !EndsInBlankLine(n.text()));
  }
  static bool EndsInBlankLine(std::string_view t) {
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    size_t nl = t.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
    return !last.empty() && last.find_first_not_of(" \t") == std::string_view::npos;
  }

  int Column() const {
    size_t nl = out_.rfind('\n');
    if (nl != std::string::npos) return static_cast<int>(out_.size() - nl - 1);
    // The byte-order mark takes no column: the reader counts from after it.
    size_t start = out_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return static_cast<int>(out_.size() - start);
  }
  void Indent(int col) { out_.append(static_cast<size_t>(std::max(col, 0)), ' '); }
  void Newline() { out_ += '\n'; }
  void Lines(const std::vector<CommentLine>& lines, int col);
  void LineComment(const Comments& c);
  void LineComment(const Node& value, const Node* key);
  // Anchor and tag; returns whether anything was written.
  bool Props(const Node& n, bool in_flow = false);
  std::string TagText(const Node& n, bool in_flow = false) const;

  void BlockMapping(const Node& m, int col, bool first_inline);
  void BlockSequence(const Node& s, int col, bool first_inline);
  void BlockScalar(const Node& n, int ctx);
  // Header, line comment and content lines of a block scalar.
  void BlockScalarBody(const Node& value, const Node* key, int ctx);
  // After "key:" or "-": a block collection, block scalar or inline value.
  void ValueAfterIndicator(const Node& value, const Node* key, int ctx, const std::string& sep,
                           bool in_sequence);
  std::string ScalarText(const Node& n, bool in_flow, int ctx);

  // Starts a line that holds a node (a key or a dash): what follows is no
  // longer inside a block scalar.
  void NodeLine(int col) {
    after_keep_ = false;
    block_content_col_ = -1;
    Indent(col);
  }

  bool use_source_;
  // The document's root while it is written.
  const Node* root_ = nullptr;
  bool in_key_ = false;  // keys must stay on one line
  // Set after a block scalar's content: the content column and whether the
  // scalar keeps its trailing line breaks.
  int block_content_col_ = -1;
  bool after_keep_ = false;
  // The last Flow call wrote an alias, or an anchor or tag with no value
  // after it: a ":" right after would be read as part of the name.
  bool props_only_ = false;
  std::string out_;
};

std::string CommentText(std::string_view text);

namespace {

bool HasProps(const Node& n) { return !n.anchor().empty() || n.explicit_tag(); }

// Whether a line of the text starts, after its spaces, with a tab.
bool TabAfterIndentation(std::string_view raw) {
  size_t p = 0;
  while (p < raw.size()) {
    size_t q = raw.find_first_not_of(' ', p);
    if (q != std::string_view::npos && raw[q] == '\t') return true;
    size_t nl = raw.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return false;
}

// Literal blocks carry any text of printable lines, except lines of only
// blanks and a first line that starts blank or empty, whose reading depends
// on how the reader detects the block's indentation.
bool LiteralRepresentable(std::string_view s) {
  if (s.empty() || s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
  size_t p = 0;
  while (p <= s.size()) {
    size_t nl = s.find('\n', p);
    std::string_view line =
        s.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
    if (!line.empty() && line.find_first_not_of(" \t") == std::string_view::npos) return false;
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  // Line breaks other than "\n" and a byte order mark do not survive.
  return s.find("\xC2\x85") == std::string_view::npos &&
         s.find("\xE2\x80\xA8") == std::string_view::npos &&
         s.find("\xE2\x80\xA9") == std::string_view::npos &&
         s.find("\xEF\xBB\xBF") == std::string_view::npos;
}

// A tag holds URI characters only; the reader decodes "%XX" in a tag, so
// any other byte of a tag's value (a blank, "#", "{", a "%" of its own,
// non-ASCII text) is written so, and reads back as the same tag. (libfyaml
// 0.7 refuses a character past ASCII right after another escaped character,
// "%20%C3%A9": no text it reads holds such a tag, and no tag made here does.)
std::string UriEscaped(std::string_view tag) {
  constexpr std::string_view kUriMarks = "-;/?:@&=+$,_.!~*'()[]";
  std::string out;
  for (char ch : tag) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        kUriMarks.find(ch) != std::string_view::npos) {
      out += ch;
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

std::string Emitter::TagText(const Node& n, bool in_flow) const {
  if (!n.explicit_tag()) return {};
  const std::string& t = n.tag();
  // Inside a flow collection a short tag must not hold ",[]{}" (libfyaml
  // reads "!t," as the tag "!t,", another reader as "!t" then a comma): the
  // verbatim form says the same tag without doubt.
  bool verbatim = in_flow && t.find_first_of(",[]{}") != std::string::npos;
  if (verbatim) {
    if (t.substr(0, 2) == "!!") return "!<tag:yaml.org,2002:" + UriEscaped(t.substr(2)) + ">";
    return "!<" + UriEscaped(t) + ">";
  }
  if (use_source_ && !n.tag_text_.empty()) return n.tag_text_;
  // libfyaml reads "%XX" of a byte past ASCII only in the verbatim form, so
  // a tag that needs any escape is written verbatim.
  std::string escaped = UriEscaped(t);
  if (escaped == t && !t.empty() && t[0] == '!') return t;
  if (t.substr(0, 2) == "!!") return "!<tag:yaml.org,2002:" + UriEscaped(t.substr(2)) + ">";
  return "!<" + escaped + ">";
}

bool Emitter::Props(const Node& n, bool in_flow) {
  bool any = false;
  if (!n.anchor().empty()) {
    out_ += "&" + n.anchor();
    any = true;
  }
  std::string tag = TagText(n, in_flow);
  if (!tag.empty()) {
    if (any) out_ += ' ';
    out_ += tag;
    any = true;
  }
  return any;
}

bool Emitter::IsBlockScalar(const Node& n) const {
  // An empty block scalar reads back differently at the end of a text
  // (libfyaml 0.7), so the empty string is always written quoted.
  if (!n.IsScalar() || n.tag() != kStrTag || n.text().empty()) return false;
  if (n.style_ != ScalarStyle::Literal && n.style_ != ScalarStyle::Folded) return false;
  // After "&a |" on the root's first line libfyaml reads a tab that starts a
  // content line's text as indentation, and refuses it: such text is quoted.
  if (&n == root_ && HasProps(n) && TabAfterIndentation(n.text())) return false;
  if (HasBlockSource(n)) return true;
  return LiteralRepresentable(n.text());
}

// Comment text as it may stand on a line: starting with "#", without line
// breaks or trailing blanks (comments made by code may hold anything).
std::string CommentText(std::string_view text) {
  std::string t;
  if (text.empty() || text[0] != '#') t = "# ";
  for (char c : text) t += (c == '\n' || c == '\r') ? ' ' : c;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

void Emitter::Lines(const std::vector<CommentLine>& lines, int col) {
  for (const CommentLine& l : lines) {
    // Right after a block scalar, a blank line would join a "|+" value and
    // a comment as deep as its content would be read as content.
    if (l.text.empty() && after_keep_) continue;
    if (!l.text.empty()) {
      int at = col + l.offset;
      if (block_content_col_ >= 0 && at >= block_content_col_) at = block_content_col_ - 1;
      after_keep_ = false;
      block_content_col_ = -1;
      size_t p = 0;
      // A comment made by code may span lines: one comment line each.
      while (true) {
        size_t nl = l.text.find('\n', p);
        std::string_view part = std::string_view(l.text).substr(
            p, nl == std::string::npos ? std::string::npos : nl - p);
        Indent(at);
        out_ += CommentText(part);
        if (nl == std::string::npos) break;
        Newline();
        p = nl + 1;
      }
    }
    Newline();
  }
}

void Emitter::LineComment(const Comments& c) {
  if (c.line.empty()) return;
  out_.append(static_cast<size_t>(std::max(c.line_gap, 1)), ' ');
  out_ += CommentText(c.line);
}

void Emitter::LineComment(const Node& value, const Node* key) {
  if (!value.comments().line.empty()) {
    LineComment(value.comments());
  } else if (key) {
    LineComment(key->comments());
  }
}

std::string Emitter::ScalarText(const Node& n, bool in_flow, int ctx) {
  if (use_source_ && !n.raw_.empty() && n.block_header_.empty()) {
    // Text that runs over several lines is written as it was only where it
    // stood: same column, same enclosing indentation.
    // A plain scalar folded over lines is always written on one line: what
    // may follow it decides how its continuation lines read.
    bool fits = !n.raw_multiline_ || (!in_key_ && n.style_ != ScalarStyle::Plain &&
                                      Column() == n.raw_column_ && ctx == n.raw_context_);
    if (fits && in_flow && n.style_ == ScalarStyle::Plain && !detail::SafePlain(n.text(), true))
      fits = false;
    // "?", "-" or ":" then a blank is an indicator wherever it is written
    // again; libfyaml reads it as text only after a tab (":\t?").
    if (fits && n.style_ == ScalarStyle::Plain && n.raw_.size() >= 1 &&
        std::string_view("-?:").find(n.raw_[0]) != std::string_view::npos &&
        (n.raw_.size() == 1 || n.raw_[1] == ' ' || n.raw_[1] == '\t'))
      fits = false;
    // "---" or "..." at the start of a line would end the document.
    if (fits && Column() == 0 && n.style_ == ScalarStyle::Plain &&
        (n.raw_.compare(0, 3, "---") == 0 || n.raw_.compare(0, 3, "...") == 0))
      fits = false;
    // U+FEFF where a document may begin would be read as a byte-order mark.
    if (fits && n.raw_.compare(0, 3, "\xEF\xBB\xBF") == 0) fits = false;
    if (fits) return n.raw_;
  }
  const std::string& t = n.text();
  if (n.tag() != kStrTag) {
    if (n.IsNull() && t.empty()) return in_flow ? "null" : "";
    if (n.style_ == ScalarStyle::SingleQuoted || n.style_ == ScalarStyle::DoubleQuoted ||
        !detail::SafePlain(t, in_flow)) {
      // A typed value whose text is not a plain scalar (only possible with an
      // explicit tag) keeps its tag and is quoted.
      if (n.explicit_tag() || detail::ResolvePlainTag(t) == n.tag()) {
        if (detail::ResolvePlainTag(t) == n.tag() && n.style_ != ScalarStyle::SingleQuoted &&
            n.style_ != ScalarStyle::DoubleQuoted)
          return t;
        return detail::DoubleQuoted(t);
      }
    }
    return t;
  }
  switch (n.style_) {
    case ScalarStyle::SingleQuoted:
      if (auto q = detail::SingleQuoted(t)) return *q;
      return detail::DoubleQuoted(t);
    case ScalarStyle::DoubleQuoted:
    case ScalarStyle::Literal:
    case ScalarStyle::Folded:
      return detail::DoubleQuoted(t);
    case ScalarStyle::Plain:
    case ScalarStyle::Any:
      break;
  }
  if (detail::SafePlain(t, in_flow)) return t;
  return detail::DoubleQuoted(t);
}

void Emitter::Flow(const Node& n, int ctx, bool in_flow) {
  props_only_ = false;
  bool props = Props(n, in_flow);
  if (n.IsAlias()) {
    if (props) out_ += ' ';
    out_ += "*" + n.text();
    props_only_ = true;
    return;
  }
  if (n.IsScalar()) {
    // The blank after the props first: text written as it stood in the
    // source is only so where it starts at its old column.
    if (props) out_ += ' ';
    std::string t = ScalarText(n, in_flow, ctx);
    if (props && t.empty()) out_.pop_back();
    out_ += t;
    props_only_ = props && t.empty();
    return;
  }
  if (props) out_ += ' ';
  if (use_source_ && !n.raw_.empty() && detail::CanonicalFlow(n) == n.raw_canonical_ &&
      (!n.raw_multiline_ || (!in_key_ && Column() == n.raw_column_ && ctx == n.raw_context_)) &&
      !(in_flow && EndsInPropsOnly(n))) {
    out_ += n.raw_;
    props_only_ = false;
    return;
  }
  props_only_ = false;
  if (n.IsMapping()) {
    out_ += '{';
    bool first = true;
    for (const Pair& p : n.pairs()) {
      if (!first) out_ += ", ";
      first = false;
      bool was_key = in_key_;
      in_key_ = true;
      Flow(p.key, ctx);
      in_key_ = was_key;
      out_ += props_only_ ? " : " : ": ";
      Flow(p.value, ctx);
    }
    out_ += '}';
  } else {
    out_ += '[';
    bool first = true;
    for (const Node& item : n.items()) {
      if (!first) out_ += ", ";
      first = false;
      Flow(item, ctx);
    }
    out_ += ']';
  }
  props_only_ = false;
}

void Emitter::BlockScalar(const Node& n, int ctx) {
  int delta = n.indent_delta_ > 0 ? n.indent_delta_ : 4;
  (void)ctx;
  if (HasBlockSource(n)) {
    out_ += n.block_header_;
    // The caller writes the line comment and the line break.
    return;
  }
  const std::string& t = n.text();
  std::string chomp;
  size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\n') ++trailing;
  if (trailing == 0) {
    chomp = "-";
  } else if (trailing > 1 || trailing == t.size()) {
    chomp = "+";
  }
  std::string header = "|" + chomp;
  (void)delta;
  out_ += header;
}

void Emitter::ValueAfterIndicator(const Node& value, const Node* key, int ctx,
                                  const std::string& sep, bool in_sequence) {
  if (IsBlockCollection(value)) {
    if (HasProps(value)) {
      out_ += ' ';
      Props(value);
    }
    LineComment(value, key);
    Newline();
    int delta = value.indent_delta_;
    int child = ctx + (delta >= 0 ? delta : 4);
    if (value.IsMapping() && child <= ctx) child = ctx + 4;
    if (value.IsSequence() && (child < ctx || (in_sequence && child <= ctx))) child = ctx + 4;
    if (value.IsMapping()) {
      BlockMapping(value, child, false);
    } else {
      BlockSequence(value, child, false);
    }
    return;
  }
  if (IsBlockScalar(value)) {
    out_ += ' ';
    BlockScalarBody(value, key, ctx);
    return;
  }
  // Inline.
  size_t before = out_.size();
  out_ += sep.empty() ? std::string(in_sequence ? " " : ": ") : sep;
  size_t after_sep = out_.size();
  Flow(value, ctx, false);
  if (out_.size() == after_sep) {
    // Nothing to write (an empty null): no separator either.
    out_.resize(before);
    if (!in_sequence) out_ += ':';
  }
  LineComment(value, key);
  Newline();
}

void Emitter::BlockScalarBody(const Node& value, const Node* key, int ctx) {
  if (Props(value)) out_ += ' ';
  BlockScalar(value, ctx);
  LineComment(value, key);
  Newline();
  int delta = value.indent_delta_ > 0 ? value.indent_delta_ : 4;
  int content_col = ctx + delta;
  if (HasBlockSource(value)) {
    // The lines move as far as the enclosing block moved.
    int shift = ctx - value.raw_context_;
    const std::string& raw = value.raw_;
    bool any_text = false;
    size_t p = 0;
    while (p < raw.size()) {
      size_t eol = raw.find('\n', p);
      std::string_view line =
          std::string_view(raw).substr(p, eol == std::string::npos ? std::string::npos : eol - p);
      // A line of only blanks deeper than the content holds the blanks past
      // the indentation as text: it moves with the block like any other.
      const bool text = line.find_first_not_of(" \t") != std::string_view::npos ||
                        (value.raw_column_ >= 0 && line.size() > static_cast<size_t>(value.raw_column_));
      if (text) {
        any_text = any_text || line.find_first_not_of(" \t") != std::string_view::npos;
        if (shift >= 0) {
          Indent(shift);
          out_ += line;
        } else {
          size_t lead = line.find_first_not_of(' ');
          out_ += line.substr(std::min<size_t>(lead, static_cast<size_t>(-shift)));
        }
      } else if (shift >= 0) {
        out_ += line;
      }
      Newline();
      if (eol == std::string::npos) break;
      p = eol + 1;
    }
    // Without a line of text the content's column is the first deeper
    // line's, whatever it is: a comment after it stays at the enclosing
    // column.
    block_content_col_ = any_text ? content_col : ctx + 1;
    after_keep_ = value.block_header_.find('+') != std::string::npos;
    return;
  }
  std::string body = value.text();
  if (!body.empty() && body.back() == '\n') body.pop_back();  // ends the last line
  size_t p = 0;
  while (true) {
    size_t eol = body.find('\n', p);
    std::string_view line =
        std::string_view(body).substr(p, eol == std::string::npos ? std::string::npos : eol - p);
    if (!line.empty()) {
      Indent(content_col);
      out_ += line;
    }
    Newline();
    if (eol == std::string::npos) break;
    p = eol + 1;
  }
  // The same without a line of text.
  block_content_col_ = body.find_first_not_of('\n') != std::string::npos ? content_col : ctx + 1;
  after_keep_ = value.text().size() > 1 && value.text().back() == '\n' &&
                value.text()[value.text().size() - 2] == '\n';
}

void Emitter::BlockMapping(const Node& m, int col, bool first_inline) {
  bool first = true;
  for (const Pair& p : m.pairs()) {
    if (!(first && first_inline)) {
      Lines(p.key.comments().head, col);
      NodeLine(col);
    }
    first = false;
    // A collection key is written in flow form, which is a valid one-line
    // implicit key.
    if (p.key.IsNull() && p.key.text().empty() && !HasProps(p.key)) {
      // An empty key is written in the explicit form, which no text before
      // it can be mistaken to continue.
      out_ += '?';
      Newline();
      NodeLine(col);
    }
    in_key_ = true;
    Flow(p.key, col, !p.key.IsScalar());
    in_key_ = false;
    // "*a:" would name the anchor "a:".
    if (props_only_ && (p.separator.empty() || p.separator[0] == ':'))
      out_ += ' ';  // "*a:" would name the anchor "a:"
    if (IsBlockCollection(p.value) || IsBlockScalar(p.value)) {
      out_ += ':';
      ValueAfterIndicator(p.value, &p.key, col, {}, false);
    } else {
      ValueAfterIndicator(p.value, &p.key, col, p.separator, false);
    }
  }
  Lines(m.comments().foot, col);
}

void Emitter::BlockSequence(const Node& s, int col, bool first_inline) {
  bool first = true;
  for (const Node& item : s.items()) {
    if (!(first && first_inline)) {
      Lines(item.comments().head, col);
      if (IsBlockCollection(item) && item.IsMapping() && !HasProps(item) && !item.pairs().empty())
        Lines(item.pairs().front().key.comments().head,
              col + (item.indent_delta_ > 0 ? item.indent_delta_ : 2));
      NodeLine(col);
    }
    first = false;
    out_ += '-';
    if (IsBlockCollection(item) && !HasProps(item)) {
      int delta = item.IsMapping() ? (item.indent_delta_ > 0 ? item.indent_delta_ : 2) : 2;
      out_.append(static_cast<size_t>(delta - 1), ' ');
      if (item.IsMapping()) {
        BlockMapping(item, col + delta, true);
      } else {
        BlockSequence(item, col + delta, true);
      }
      continue;
    }
    if (IsBlockCollection(item)) {
      // An anchored or tagged collection item: props on the dash line.
      out_ += ' ';
      Props(item);
      LineComment(item.comments());
      Newline();
      if (item.IsMapping()) {
        BlockMapping(item, col + 2, false);
      } else {
        BlockSequence(item, col + 2, false);
      }
      continue;
    }
    ValueAfterIndicator(item, nullptr, col, {}, true);
  }
  Lines(s.comments().foot, col);
}

void Emitter::EmitRoot(const Node& root) {
  root_ = &root;
  Lines(root.comments().head, 0);
  if (IsBlockCollection(root)) {
    int col = root.indent_delta_ > 0 ? root.indent_delta_ : 0;
    if (HasProps(root)) {
      Props(root);
      LineComment(root.comments());
      Newline();
    }
    if (root.IsMapping()) {
      BlockMapping(root, col, false);
    } else {
      BlockSequence(root, col, false);
    }
    return;
  }
  if (IsBlockScalar(root)) {
    // libfyaml refuses a root block scalar with an anchor or tag whose
    // content starts left of the "|" or ">" ("&a |" then "  text"): such
    // content moves right as far as needed, which leaves the value as it was.
    int ctx = 0;
    if (HasProps(root)) {
      int header_col = static_cast<int>(TagText(root).size());
      if (!root.anchor().empty())
        header_col += static_cast<int>(root.anchor().size()) + 1 + (header_col > 0 ? 1 : 0);
      header_col += 1;
      int content_col = HasBlockSource(root) ? root.raw_column_ - root.raw_context_
                                             : (root.indent_delta_ > 0 ? root.indent_delta_ : 4);
      ctx = std::max(0, header_col - content_col);
    }
    BlockScalarBody(root, nullptr, ctx);
    return;
  }
  Flow(root, 0, false);
  LineComment(root.comments());
  Newline();
}

void Emitter::EmitDocument(const Document& doc) {
  if (doc.byte_order_mark && use_source_) out_ += "\xEF\xBB\xBF";
  for (const std::string& l : doc.header) {
    out_ += l;
    Newline();
  }
  if (doc.root) EmitRoot(*doc.root);
  // Lines after the content go to the left margin, where no block scalar
  // above can take them as its own.
  for (const std::string& l : doc.footer) {
    size_t b = l.find_first_not_of(" \t");
    if (b == std::string::npos) {
      if (!after_keep_) Newline();
      continue;
    }
    out_ += l.substr(b);
    Newline();
  }
}

namespace detail {

std::string CanonicalFlow(const Node& node) {
  Emitter e(false);
  e.Flow(node, 0);
  return std::move(e.out());
}

}  // namespace detail

std::string Emit(const Document& doc) {
  Emitter e(true);
  e.EmitDocument(doc);
  std::string out = std::move(e.out());
  if (doc.newline == "\r\n") {
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  }
  return out;
}

std::string EmitNode(const Node& node) {
  Document doc;
  doc.root = node;
  return Emit(doc);
}

std::string EmitFlow(const Node& node) {
  Emitter e(true);
  e.Flow(node, 0);
  return std::move(e.out());
}

}  // namespace zv::yamlx
