/*
 * Edits JSON with comments by splicing its text instead of writing it out anew. A recursive parser
 * turns the document into nodes that hold byte offsets, lookups walk those nodes, and the set and
 * remove operations insert, replace or erase the ranges found, so comments and layout elsewhere
 * survive. An edit shifts the offsets behind it, so SetJSONCMember parses again after creating a
 * parent, and a splice with two changes makes the later one in the document first. For comparison,
 * a value is stripped of comments, decoded and written in a compact form with sorted keys, whose
 * digest does not depend on layout.
 */
#include "adapters/opencode/jsonc.h"

#include <algorithm>
#include <map>

#include "adapters/writefamily/lifecycle.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {
namespace {

// The root is at depth 0, so a value at depth 512 still parses and one at 513 is refused. The
// limit bounds the recursion through value, ParseObject and ParseArray, so deeply nested input
// gives an error instead of exhausting the stack.
constexpr int kMaxDepth = 512;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Leaves out line breaks, so the indentation scans below stop at the end of a line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string ByteText(char c) { return std::string("'") + c + "'"; }

// Walks the text once with a single cursor. Each construct's method starts with pos_ on its first
// byte and leaves it just past its last; whitespace and comments between tokens are skipped by the
// surrounding method. Scalars are decoded only to check them, and the node keeps just their range.
class Parser {
 public:
  explicit Parser(std::string_view doc) : d_(doc) {}

  Result<JsoncNode> Root() {
    if (d_.size() > 2 && d_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (Error e = SkipSpace()) return e;
    auto v = value(0);
    if (!v.ok()) return v.error();
    if (!v->object) return Error::New("root is not an object");
    if (Error e = SkipSpace()) return e;
    // Only whitespace and comments may follow the root, so a second value or a stray brace is an
    // error.
    if (pos_ < d_.size()) return Error::New(fmt::format("unexpected content at offset {}", pos_));
    return v;
  }

 private:
  Error SkipSpace() {
    while (pos_ < d_.size()) {
      char c = d_[pos_];
      if (IsWs(c)) {
        ++pos_;
      } else if (d_.substr(pos_, 2) == "//") {
        size_t lf = d_.find('\n', pos_);
        // Stops on the line break rather than past it; the next turn takes it as whitespace.
        pos_ = lf == std::string_view::npos ? d_.size() : lf;
      } else if (d_.substr(pos_, 2) == "/*") {
        size_t close = d_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Error::New("unterminated block comment");
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Finds the closing quote first, then gives the slice with both quotes to json::Decode, which
  // resolves the escapes and rejects malformed ones. A raw line break before the closing quote
  // counts as an unterminated string.
  Result<std::string> str() {
    const size_t open = pos_;
    size_t i = pos_ + 1;
    while (true) {
      if (i >= d_.size() || d_[i] == '\n')
        return Error::New(fmt::format("unterminated string at offset {}", open));
      if (d_[i] == '\\') {
        // Steps over the backslash and whatever follows it, so an escaped quote does not end the
        // string. This can move past the end of the text, which the bounds check at the top of the
        // loop catches.
        i += 2;
        continue;
      }
      if (d_[i] == '"') break;
      ++i;
    }
    pos_ = i + 1;
    auto decoded = json::Decode(d_.substr(open, pos_ - open));
    if (!decoded.ok() || !decoded->is_string())
      return Error::New(fmt::format("invalid string at offset {}", open));
    return decoded->as_string();
  }

  Result<JsoncNode> value(int depth) {
    if (depth > kMaxDepth) return Error::New(fmt::format("nesting too deep at offset {}", pos_));
    if (pos_ >= d_.size()) return Error::New("unexpected end of document");
    const char c = d_[pos_];
    if (c == '"') {
      JsoncNode n;
      n.start = pos_;
      auto s = str();
      if (!s.ok()) return s.error();
      n.end = pos_;
      return n;
    }
    if (c == '{') return ParseObject(depth);
    if (c == '[') return ParseArray(depth);
    // A bare word also ends at a slash, so in "true// note" the literal is just "true". Quotes and
    // colons do not end it; they become part of the word, which then fails to decode.
    size_t i = pos_;
    while (i < d_.size() && !IsWs(d_[i]) && d_[i] != ',' && d_[i] != ']' && d_[i] != '}' &&
           d_[i] != '/')
      ++i;
    // The word is empty when the byte itself is a delimiter, such as the comma in "[,]".
    if (i == pos_)
      return Error::New(fmt::format("unexpected {} at offset {}", ByteText(c), pos_));
    auto lit = json::Decode(d_.substr(pos_, i - pos_));
    if (!lit.ok() || !(lit->is_bool() || lit->is_null() || lit->is_number()))
      return Error::New(fmt::format("invalid literal at offset {}", pos_));
    JsoncNode n;
    n.start = pos_;
    n.end = i;
    pos_ = i;
    return n;
  }

  // Formerly `object`.
  Result<JsoncNode> ParseObject(int depth) {
    JsoncNode n;
    n.object = true;
    n.start = pos_;
    ++pos_;
    while (true) {
      if (Error e = SkipSpace()) return e;
      if (pos_ >= d_.size()) return Error::New("unterminated object");
      // Tested at the start of each turn, so both "{}" and an object ending in a trailing comma
      // close here.
      if (d_[pos_] == '}') {
        ++pos_;
        n.end = pos_;
        return n;
      }
      if (d_[pos_] != '"')
        return Error::New(fmt::format("expected member name at offset {}", pos_));
      JsoncMember m;
      m.keyStart = pos_;
      auto key = str();
      if (!key.ok()) return key.error();
      m.key = std::move(key).value();
      if (Error e = SkipSpace()) return e;
      if (pos_ >= d_.size() || d_[pos_] != ':')
        return Error::New(fmt::format("expected ':' at offset {}", pos_));
      ++pos_;
      if (Error e = SkipSpace()) return e;
      auto v = value(depth + 1);
      if (!v.ok()) return v.error();
      m.value = std::move(v).value();
      if (Error e = SkipSpace()) return e;
      if (pos_ < d_.size() && d_[pos_] == ',') {
        // The comma's place is remembered because insertion and removal must know whether this
        // member already has a separator and where it is.
        m.comma = static_cast<int64_t>(pos_);
        ++pos_;
        n.members.push_back(std::move(m));
        continue;
      }
      n.members.push_back(std::move(m));
      if (Error e = SkipSpace()) return e;
      // Goes round again without consuming the brace, so the closing code at the top is the one
      // place that sets the end.
      if (pos_ < d_.size() && d_[pos_] == '}') continue;
      return Error::New(fmt::format("expected ',' or '}}' at offset {}", pos_));
    }
  }

  // Formerly `array`.
  Result<JsoncNode> ParseArray(int depth) {
    JsoncNode n;
    n.start = pos_;
    ++pos_;
    while (true) {
      if (Error e = SkipSpace()) return e;
      if (pos_ >= d_.size()) return Error::New("unterminated array");
      if (d_[pos_] == ']') {
        ++pos_;
        n.end = pos_;
        return n;
      }
      // Elements are checked and then discarded. An array node keeps only its range and has object
      // false, so a lookup path cannot lead into an array.
      auto v = value(depth + 1);
      if (!v.ok()) return v.error();
      if (Error e = SkipSpace()) return e;
      if (pos_ >= d_.size())
        return Error::New(fmt::format("expected ',' or ']' at offset {}", pos_));
      if (d_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (d_[pos_] == ']') continue;
      return Error::New(fmt::format("expected ',' or ']' at offset {}", pos_));
    }
  }

  // Borrowed from the caller. Nodes hold copied keys and plain offsets, so they do not depend on
  // this view staying alive.
  std::string_view d_;
  size_t pos_ = 0;
};

// The JSON string form of a text: \" \\ \b \f \n \r \t, other control
// bytes as \u00xx, U+2028/U+2029 escaped, invalid bytes as \ufffd, all else
// as it is (html escapes only when asked).
void AppendEscaped(std::string* out, std::string_view s, bool html) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          if (c < 0x20) {
            *out += fmt::format("\\u{:04x}", c);
          } else if (html && (c == '<' || c == '>' || c == '&')) {
            *out += fmt::format("\\u{:04x}", c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    if (n == 0) {
      *out += "\\ufffd";
      // Moves on by a single byte, so decoding resumes right behind the bad one and valid text
      // after it is not swallowed.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      *out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

// Writes the compact form that gets hashed: no whitespace, object keys in byte order, array order
// kept. For example, {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}. Changing this output changes
// every digest and so breaks comparison with stored ones.
void Canonical(const json::Value& v, std::string* out) {
  switch (v.type()) {
    case json::Type::Null: *out += "null"; return;
    case json::Type::Bool: *out += v.as_bool() ? "true" : "false"; return;
    case json::Type::Number: *out += v.number_text(); return;
    case json::Type::String: AppendEscaped(out, v.as_string(), false); return;
    case json::Type::Array: {
      out->push_back('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        Canonical(e, out);
      }
      out->push_back(']');
      return;
    }
    case json::Type::Object: {
      // The later of two equal keys wins.
      std::map<std::string, const json::Value*> sorted;
      for (const auto& [k, mv] : v.as_object()) sorted[k] = &mv;
      out->push_back('{');
      bool first = true;
      for (const auto& [k, mv] : sorted) {
        if (!first) out->push_back(',');
        first = false;
        AppendEscaped(out, k, false);
        out->push_back(':');
        Canonical(*mv, out);
      }
      out->push_back('}');
      return;
    }
  }
}

// Uses "\n" throughout; WithNewline converts it afterwards. The opening bracket gets no prefix
// because the text is placed right after a key, while lines below it get the prefix plus one
// indent per level. Line breaks inside strings are escaped, so the later conversion touches layout
// only.
void Render(const json::Value& v, const std::string& prefix, std::string_view indent, int level,
            std::string* out) {
  auto pad = [&](int n) {
    std::string p = prefix;
    for (int i = 0; i < n; ++i) p += indent;
    return p;
  };
  switch (v.type()) {
    case json::Type::Array: {
      if (v.as_array().empty()) {
        *out += "[]";
        return;
      }
      *out += "[";
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        *out += first ? "\n" : ",\n";
        first = false;
        *out += pad(level + 1);
        Render(e, prefix, indent, level + 1, out);
      }
      *out += "\n" + pad(level) + "]";
      return;
    }
    case json::Type::Object: {
      if (v.as_object().empty()) {
        *out += "{}";
        return;
      }
      *out += "{";
      bool first = true;
      for (const auto& [k, mv] : v.as_object()) {
        *out += first ? "\n" : ",\n";
        first = false;
        *out += pad(level + 1);
        AppendEscaped(out, k, false);
        *out += ": ";
        Render(mv, prefix, indent, level + 1, out);
      }
      *out += "\n" + pad(level) + "}";
      return;
    }
    default:
      Canonical(v, out);
  }
}

// The search begins at the byte before at, so a line break at that very offset belongs to the line
// it ends. Offset 0 is handled apart because at - 1 would wrap around.
size_t LineStart(std::string_view doc, size_t at) {
  size_t lf = at == 0 ? std::string_view::npos : doc.rfind('\n', at - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

// The text before at on its line, and whether it is blanks only.
std::pair<std::string, bool> LineIndent(std::string_view doc, size_t at) {
  const size_t s = LineStart(doc, at);
  std::string text(doc.substr(s, at - s));
  bool blanks = std::all_of(text.begin(), text.end(), IsBlank);
  return {text, blanks};
}

// Gives the leading blanks of the line even when other text stands before at. For a key inside "
// "a": {"b": 1}" it returns two spaces, where LineIndent returns all the text before the key and
// false.
std::string LineStartIndent(std::string_view doc, size_t at) {
  size_t s = LineStart(doc, at);
  size_t e = s;
  while (e < doc.size() && IsBlank(doc[e])) ++e;
  return std::string(doc.substr(s, e - s));
}

// Looks past blanks and a // comment for the line break and returns its offset, or that of the
// "\r" in front of it. When something else follows on the line, or the document ends first, it
// returns from unchanged, so callers then work directly at the value or comma.
size_t LineTailEnd(std::string_view doc, size_t from) {
  size_t i = from;
  while (i < doc.size() && IsBlank(doc[i])) ++i;
  if (doc.substr(i, 2) == "//") {
    size_t lf = doc.find('\n', i);
    i = lf == std::string_view::npos ? doc.size() : lf;
  }
  if (i < doc.size() && doc[i] == '\n') return (i > 0 && doc[i - 1] == '\r') ? i - 1 : i;
  if (i < doc.size() && doc[i] == '\r') return i;
  return from;
}

// The key of a spliced member has <, > and & escaped, unlike keys inside the rendered value. The
// parser decodes keys, so later lookups still find it.
std::string EncodeKey(std::string_view key) {
  std::string out;
  AppendEscaped(&out, key, true);
  return out;
}

// Expects text whose line breaks are plain "\n" and must convert it only once: a second pass over
// "\r\n" would give "\r\r\n".
std::string WithNewline(std::string text, std::string_view newline) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (newline != "\n") text = strutil::ReplaceAll(text, "\n", newline);
  return text;
}

// Adds a member at the end of obj, which must have been parsed from exactly this doc and must not
// hold the key yet, since that is not checked here. A last member without a comma gets one, and
// the new member goes on a line of its own.
std::string InsertMember(std::string_view doc, const JsoncNode& obj, std::string_view key,
                         const json::Value& value, std::string_view newline,
                         std::string_view indent) {
  std::string out(doc);
  if (!obj.members.empty()) {
    const JsoncMember& m = obj.members.back();
    auto [before, blanks] = LineIndent(doc, m.keyStart);
    // A last member alone on its line lends its indentation. In a one-line object such as {"a": 1}
    // there is none to copy, so the indent of the object's line plus one unit is used.
    const std::string memberIndent =
        blanks ? before : LineStartIndent(doc, obj.start) + std::string(indent);
    std::string text = std::string(newline) + memberIndent + EncodeKey(key) + ": " +
                       WithNewline(RenderJSONValue(value, memberIndent, "\n", indent), newline);
    // Keeps the user's style: if the last member had a trailing comma, the new one gets it too.
    if (m.comma >= 0) text += ",";
    const size_t from = m.comma >= 0 ? static_cast<size_t>(m.comma) + 1 : m.value.end;
    // Places the new line behind a trailing // comment, so that comment stays beside the member it
    // describes.
    const size_t at = LineTailEnd(doc, from);
    out.insert(at, text);
    // Done after the larger insertion because this offset is never behind at; the other way round,
    // at would be off by one.
    if (m.comma < 0) out.insert(m.value.end, ",");
    return out;
  }
  const std::string o = LineStartIndent(doc, obj.start);
  const std::string memberIndent = o + std::string(indent);
  const size_t close = obj.end - 1;
  // Only whitespace before the closing brace is replaced, so comments in an otherwise empty object
  // stay. The new text starts with a line break, which keeps the member out of a // comment on the
  // line above.
  size_t cut = close;
  while (cut > obj.start + 1 && IsWs(doc[cut - 1])) --cut;
  std::string text = std::string(newline) + memberIndent + EncodeKey(key) + ": " +
                     WithNewline(RenderJSONValue(value, memberIndent, "\n", indent), newline) +
                     std::string(newline) + o;
  out.replace(cut, close - cut, text);
  return out;
}

std::string JoinPath(const std::vector<std::string>& path, size_t n) {
  std::vector<std::string> parts(path.begin(), path.begin() + static_cast<long>(n));
  return strutil::Join(parts, ".");
}

}  // namespace

Result<JsoncNode> ParseJSONC(std::string_view doc) { return Parser(doc).Root(); }

// Looks at all members instead of stopping at the first match, because with a repeated key it
// would be unclear which one an edit should change. The pointer returned leads into object and
// lasts only as long as it does.
Result<const JsoncMember*> FindJSONCMember(const JsoncNode& object, std::string_view key) {
  const JsoncMember* found = nullptr;
  for (const JsoncMember& m : object.members) {
    if (m.key != key) continue;
    if (found != nullptr) return Error::New("duplicate key " + strutil::Quote(key));
    found = &m;
  }
  return found;
}

Result<const JsoncNode*> LookupJSONCObject(const JsoncNode& root,
                                           const std::vector<std::string>& path) {
  const JsoncNode* at = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    auto m = FindJSONCMember(*at, path[i]);
    if (!m.ok()) return m.error();
    // A missing key is no error, unlike a value of the wrong kind. For the path mcp, servers, a
    // document without mcp gives nullptr, while one where mcp is an array gives an error. An empty
    // path gives the root itself.
    if (*m == nullptr) return static_cast<const JsoncNode*>(nullptr);
    if (!(*m)->value.object)
      return Error::New(strutil::Quote(strutil::Join(path, ".")) + " is not an object");
    at = &(*m)->value;
  }
  return at;
}

// Scans without parsing, so malformed input is not reported here but left to the decoder. Strings
// are copied whole, which keeps the "//" of a URL inside them.
std::string StripJSONC(std::string_view b) {
  std::string out;
  size_t i = 0;
  auto nextSignificant = [&](size_t from) {
    size_t j = from;
    while (j < b.size()) {
      if (IsWs(b[j])) {
        ++j;
      } else if (b.substr(j, 2) == "//") {
        size_t lf = b.find('\n', j);
        j = lf == std::string_view::npos ? b.size() : lf;
      } else if (b.substr(j, 2) == "/*") {
        size_t close = b.find("*/", j + 2);
        if (close == std::string_view::npos) return b.size();
        j = close + 2;
      } else {
        return j;
      }
    }
    return b.size();
  };
  while (i < b.size()) {
    const char c = b[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < b.size() && b[j] != '"') j += b[j] == '\\' ? 2 : 1;
      // An escape at the very end can carry j beyond the text, so it is clamped before slicing.
      j = std::min(j + 1, b.size());
      out.append(b.substr(i, j - i));
      i = j;
    } else if (b.substr(i, 2) == "//") {
      size_t lf = b.find('\n', i);
      i = lf == std::string_view::npos ? b.size() : lf;
    } else if (b.substr(i, 2) == "/*") {
      size_t close = b.find("*/", i + 2);
      if (close == std::string_view::npos) return out;
      i = close + 2;
    } else if (c == ',') {
      size_t n = nextSignificant(i + 1);
      if (!(n < b.size() && (b[n] == '}' || b[n] == ']'))) out.push_back(c);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Two spellings of one value, differing only in comments, spacing, trailing commas or key order,
// give the same digest.
Result<std::string> CanonicalJSONCHash(std::string_view bytes) {
  auto v = json::Decode(StripJSONC(bytes));
  if (!v.ok()) return v.error();
  return CanonicalValueHash(*v);
}

Result<std::string> CanonicalValueHash(const json::Value& value) {
  std::string text;
  Canonical(value, &text);
  return writefamily::HashBytes(text);
}

// The indent unit is taken from the first root member that stands indented on its own line, or is
// two spaces when there is none. A single "\r\n" anywhere selects that newline for all inserted
// text.
std::pair<std::string, std::string> DetectJSONCLayout(std::string_view doc,
                                                      const JsoncNode& root) {
  std::string newline = doc.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  for (const JsoncMember& m : root.members) {
    auto [before, blanks] = LineIndent(doc, m.keyStart);
    if (blanks && !before.empty()) return {newline, before};
  }
  return {newline, "  "};
}

std::string RenderJSONValue(const json::Value& value, std::string_view prefix,
                            std::string_view newline, std::string_view indent) {
  std::string out;
  Render(value, std::string(prefix), indent, 0, &out);
  return WithNewline(std::move(out), newline);
}

// Works in two stages on a copy: first each missing object along the path is created, then the
// member is replaced or inserted. On an error the caller's bytes are untouched. For the path mcp
// on "{}", an empty mcp object is spliced in first, and the second stage then finds it.
Result<std::string> SetJSONCMember(std::string_view docIn, const std::vector<std::string>& path,
                                   std::string_view key, const json::Value& value) {
  std::string doc(docIn);
  for (size_t i = 0; i < path.size(); ++i) {
    // Parsed afresh on each turn, since an insertion in the previous one moved the offsets.
    auto root = ParseJSONC(doc);
    if (!root.ok()) return root.error();
    auto parent = LookupJSONCObject(*root, std::vector<std::string>(path.begin(),
                                                                    path.begin() + static_cast<long>(i)));
    if (!parent.ok()) return parent.error();
    if (*parent == nullptr) return Error::New(strutil::Quote(JoinPath(path, i)) + " is not an object");
    auto m = FindJSONCMember(**parent, path[i]);
    if (!m.ok()) return m.error();
    if (*m == nullptr) {
      auto [nl, unit] = DetectJSONCLayout(doc, *root);
      doc = InsertMember(doc, **parent, path[i], json::Value::MakeObject(), nl, unit);
    } else if (!(*m)->value.object) {
      return Error::New(strutil::Quote(JoinPath(path, i + 1)) + " is not an object");
    }
  }
  auto root = ParseJSONC(doc);
  if (!root.ok()) return root.error();
  auto [nl, unit] = DetectJSONCLayout(doc, *root);
  auto obj = LookupJSONCObject(*root, path);
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return Error::New(strutil::Quote(strutil::Join(path, ".")) + " is not an object");
  auto m = FindJSONCMember(**obj, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return InsertMember(doc, **obj, key, value, nl, unit);
  const JsoncMember& mem = **m;
  // Only the value's range is replaced, so the key's spelling, its comma and the comments around
  // it stay, while comments inside the old value are lost.
  std::string text = RenderJSONValue(value, LineStartIndent(doc, mem.keyStart), nl, unit);
  doc.replace(mem.value.start, mem.value.end - mem.value.start, text);
  return doc;
}

Result<std::pair<std::string, bool>> RemoveJSONCMember(std::string_view docIn,
                                                       const std::vector<std::string>& path,
                                                       std::string_view key) {
  std::string doc(docIn);
  auto root = ParseJSONC(doc);
  if (!root.ok()) return root.error();
  auto obj = LookupJSONCObject(*root, path);
  if (!obj.ok()) return obj.error();
  // Nothing to remove is a normal result: the document comes back unchanged with false.
  if (*obj == nullptr) return std::make_pair(doc, false);
  auto found = FindJSONCMember(**obj, key);
  if (!found.ok()) return found.error();
  if (*found == nullptr) return std::make_pair(doc, false);
  const JsoncNode& o = **obj;
  const JsoncMember& m = **found;
  // The found pointer refers into the members vector, so the subtraction yields its position.
  size_t index = static_cast<size_t>(&m - o.members.data());
  size_t cutEnd = m.comma >= 0 ? static_cast<size_t>(m.comma) + 1 : m.value.end;
  size_t cutStart = m.keyStart;
  auto [before, blanks] = LineIndent(doc, m.keyStart);
  // A member that starts an indented line has its whole line removed. One that shares its line, or
  // starts at column 0, loses only its own bytes and comma.
  const bool fromLineStart = blanks && !before.empty();
  if (fromLineStart) {
    cutStart = LineStart(doc, m.keyStart);
    size_t t = LineTailEnd(doc, cutEnd);
    // When a // comment follows the member, the comment and its line break stay; otherwise the
    // line break goes too, so no empty line is left.
    if (doc.substr(cutEnd, t - cutEnd).find("//") == std::string::npos) {
      cutEnd = t;
      if (cutEnd < doc.size() && doc[cutEnd] == '\r') ++cutEnd;
      if (cutEnd < doc.size() && doc[cutEnd] == '\n') ++cutEnd;
    }
  }
  doc.erase(cutStart, cutEnd - cutStart);
  // Removing the last member would leave the comma before it dangling: {"a":1,"b":2} without b
  // would be {"a":1,}. The previous comma lies in front of the erased range, so its offset is
  // still right.
  if (m.comma < 0 && index > 0) {
    const JsoncMember& prev = o.members[index - 1];
    if (prev.comma >= 0) doc.erase(static_cast<size_t>(prev.comma), 1);
  }
  // Once the only member is gone, leftover whitespace is collapsed to "{}", the form callers
  // recognise as empty. If a comment remains inside, the text is not blank and is kept.
  if (m.comma < 0 && o.members.size() == 1 && fromLineStart) {
    size_t close = doc.find('}', o.start);
    if (close != std::string::npos &&
        strutil::TrimSpace(std::string_view(doc).substr(o.start + 1, close - o.start - 1)).empty())
      doc.erase(o.start + 1, close - o.start - 1);
  }
  return std::make_pair(doc, true);
}

}  // namespace zv::opencode
