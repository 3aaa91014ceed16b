/*
 * Reads bounded files and takes strict JSON through two passes. StrictJSON first runs Scanner over
 * the raw bytes, which enforces the size, depth and duplicate rules without building values, then
 * decodes and hands the document to a callback. The callback is expected to wrap each object in a
 * FieldReader, read the declared fields, and call Finish last, because Finish judges members
 * against the names asked for up to then. The path, pattern and identifier checks stand apart from
 * this and keep no state.
 */
#include "core/testimpact/strict.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"

namespace zv::testimpact {

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kPatternsMax = 1024;
constexpr size_t kSegmentsMax = 64;

// The structural scan: a token reader over the bytes that checks the
// limits as it goes and builds nothing.
class Scanner {
 public:
  // The scanner keeps a view, so the bytes must outlive it.
  explicit Scanner(std::string_view s) : s_(s) {}

  // The outermost value has depth 0. Whitespace may surround it, but a second value or stray byte
  // after it is refused.
  Error Document() {
    SkipSpace();
    if (Error e = Value(0)) return e;
    SkipSpace();
    if (pos_ != s_.size()) return Error::New("trailing JSON document");
    return Error();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Offsets in the message count from 1, so a bad first byte is at offset 1. Running out of input
  // is reported as such, whatever the context.
  Error Unexpected(std::string_view context) const {
    if (pos_ >= s_.size()) return Error::New("unexpected EOF");
    return Error::New(fmt::format("invalid character {} {} (offset {})", CharText(s_[pos_]), context, pos_ + 1));
  }
  static std::string CharText(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // Control bytes are shown in hexadecimal, a newline as '\x0a', so the message stays on one
    // line.
    if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    return fmt::format("'{}'", c);
  }

  Error Value(int depth) {
    // Depth 16 is still accepted. Seventeen nested arrays put the innermost at depth 16, which
    // passes if it is empty, while an element inside it would be at depth 17 and fail. The check
    // also bounds the recursion.
    if (depth > kStrictDepthMax) return Error::New("JSON nesting limit exceeded");
    if (pos_ >= s_.size()) return Unexpected("looking for beginning of value");
    const char c = s_[pos_];
    if (c == '{') return ObjectValue(depth);
    if (c == '[') return ArrayValue(depth);
    if (c == '"') {
      size_t len = 0;
      if (Error e = StringToken(&len, nullptr)) return e;
      if (len > kStrictStringMax) return Error::New("JSON string exceeds limit");
      return Error();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      // A match does not look at what follows the word: in "truex" the word is accepted and the
      // caller then trips over the x.
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return Error();
      }
      if (word[0] == c) {
        // Say where the literal goes wrong.
        for (size_t i = 0; i < word.size(); ++i, ++pos_) {
          // The whole word has already failed to match, so this loop is sure to stop at the first
          // differing byte or at the end of input, with pos_ on that place for the message.
          if (pos_ >= s_.size() || s_[pos_] != word[i]) return Unexpected(fmt::format("in literal {}", word));
        }
      }
    }
    return Unexpected("looking for beginning of value");
  }

  Error Number() {
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - b;
    };
    // A leading zero stands alone. For 012 the number ends after the 0, and the caller refuses the
    // 1 as an unexpected byte.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // Digits are required after the point, so "1." fails, as does "1e+" further down for its
      // exponent.
      if (digits() == 0) return Unexpected("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Unexpected("in exponent of numeric literal");
    }
    return Error();
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The negative result marks a byte that is no hexadecimal digit, since 0 is a valid digit
    // value.
    return -1;
  }

  // A string token; len is its unescaped length in bytes, and text (when
  // asked) the unescaped bytes.
  Error StringToken(size_t* len, std::string* text) {
    // Callers have already seen the quote at pos_, so it is skipped without a test.
    ++pos_;  // the opening quote
    size_t n = 0;
    while (true) {
      if (pos_ >= s_.size()) return Error::New("unexpected EOF");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        *len = n;
        return Error();
      }
      // Raw control bytes must be escaped in JSON. The cast matters where char is signed: without
      // it, bytes from 0x80 up would be negative and be refused here too.
      if (static_cast<unsigned char>(c) < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        if (text) text->push_back(c);
        ++n;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Error::New("unexpected EOF");
      const char e = s_[pos_];
      if (e == 'u') {
        uint32_t cp = 0;
        for (int i = 1; i <= 4; ++i) {
          // pos_ is on the u, so the digits are at pos_ + 1 to pos_ + 4, and each is checked
          // against the end before it is read.
          if (pos_ + static_cast<size_t>(i) >= s_.size()) return Error::New("unexpected EOF");
          const int h = Hex(s_[pos_ + static_cast<size_t>(i)]);
          if (h < 0) {
            pos_ += static_cast<size_t>(i);
            return Unexpected("in \\u hexadecimal character escape");
          }
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        // Skips the u and its four digits, leaving pos_ just after the escape, where a second half
        // would begin.
        pos_ += 5;
        // A surrogate pair is one code point of four bytes; a lone
        // surrogate reads as U+FFFD (three bytes).
        size_t bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
        // The low half needs six bytes, pos_ to pos_ + 5, so the bound covers each read below. If
        // it turns out not to be a low half, pos_ stays put and the next round reads that escape
        // by itself.
        if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 5 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          uint32_t lo = 0;
          bool ok = true;
          for (int i = 2; i <= 5 && ok; ++i) {
            const int h = Hex(s_[pos_ + static_cast<size_t>(i)]);
            ok = h >= 0;
            lo = lo * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
          }
          if (ok && lo >= 0xDC00 && lo < 0xE000) {
            pos_ += 6;
            bytes = 4;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
        }
        if (text) {
          if (bytes == 4) {
            strutil::AppendRune(text, static_cast<char32_t>(cp));
          } else if (cp >= 0xD800 && cp < 0xE000) {
            strutil::AppendRune(text, U'\uFFFD');
          } else {
            strutil::AppendRune(text, static_cast<char32_t>(cp));
          }
        }
        n += bytes;
        continue;
      }
      static constexpr std::string_view kEscapes = "\"\\/bfnrt";
      static constexpr std::string_view kValues = "\"\\/\b\f\n\r\t";
      // The two tables run in parallel: n is at index 5 in kEscapes, and index 5 of kValues is the
      // newline.
      const size_t at = kEscapes.find(e);
      if (at == std::string_view::npos) return Unexpected("in string escape code");
      if (text) text->push_back(kValues[at]);
      ++n;
      ++pos_;
    }
  }

  Error ObjectValue(int depth) {
    ++pos_;
    SkipSpace();
    std::vector<std::string> names;
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Error();
    }
    while (true) {
      SkipSpace();
      // A comma followed by a closing brace also ends here, which is how a trailing comma is
      // refused.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      std::string name;
      size_t len = 0;
      if (Error e = StringToken(&len, &name)) return e;
      if (len > kStrictNameMax || std::find(names.begin(), names.end(), name) != names.end()) {
        return Error::New(fmt::format("duplicate or invalid JSON field {}", strutil::Quote(name)));
      }
      names.push_back(std::move(name));
      // Checked after the push, so 4096 members pass and the next one fails.
      if (names.size() > kStrictElementsMax) return Error::New("JSON object exceeds limit");
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      if (Error e = Value(depth + 1)) return e;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Error();
      }
      return Unexpected("after object key:value pair");
    }
  }

  Error ArrayValue(int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Error();
    }
    size_t count = 0;
    while (true) {
      SkipSpace();
      // Counting before the element is read refuses element 4097 without scanning it. A trailing
      // comma leads to Value at the closing bracket, which is no start of a value.
      if (++count > kStrictElementsMax) return Error::New("JSON array exceeds limit");
      if (Error e = Value(depth + 1)) return e;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Error();
      }
      return Unexpected("after array element");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool EqualFold(std::string_view a, std::string_view b) { return strutil::ToLower(a) == strutil::ToLower(b); }

}  // namespace

std::string Digest(std::string_view data) { return digest::Sha256Hex(data); }

// Reads from the descriptor's current position and leaves it open for its owner.
Result<std::string> BoundedRead(int fd, const std::string& name, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for at most one byte beyond the limit, which is enough to tell a full document from one
    // too long. With a limit of 10, 11 bytes stop the loop and are refused, while 10 bytes need
    // one more read that returns 0.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is repeated with nothing lost.
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", name, fsutil::Errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) return Error::New(fmt::format("document exceeds {} bytes", limit));
  return out;
}

Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  auto f = fsutil::OpenRegularNoFollow(path);
  if (!f.ok()) return f.error();
  return BoundedRead(f->fd(), path, limit);
}

bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // Explicit ASCII ranges keep the answer independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool RelativePath(std::string_view path, bool dot_allowed) {
  // Handled first because the segment loop below would refuse a dot in any case.
  if (path == ".") return dot_allowed;
  if (path.empty() || path.size() > kPathMax) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || path.front() == '/') {
    return false;
  }
  // Clean slash form: every segment is a name, none "." or "..".
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty segments cover both "a//b" and "a/", where the part after the last slash is empty.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Error ValidatePatterns(const std::vector<std::string>& patterns) {
  if (patterns.size() > kPatternsMax) return Error::New("test impact: excessive glob patterns");
  for (const std::string& p : patterns) {
    const size_t segments = static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1;
    if (!RelativePath(p, false) || segments > kSegmentsMax || p.find_first_of("[]{}") != std::string::npos) {
      return Error::New(fmt::format("test impact: invalid owned/docs glob {}", strutil::Quote(p)));
    }
  }
  return Error();
}

Error StrictScan(std::string_view data) {
  if (data.size() > kStrictDocumentMax) return Error::New("document exceeds byte limit");
  return Scanner(data).Document();
}

// Keeps a pointer into v, so v must outlive the reader. A value that is no object is not reported
// at once: field reads then find nothing, and Finish or Shape gives the error.
FieldReader::FieldReader(std::string record, const json::Value& v) : record_(std::move(record)) {
  if (!v.is_object()) {
    shape_ = Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", json::TypeName(v), record_));
    return;
  }
  object_ = &v.as_object();
  used_.assign(object_->size(), false);
}

const json::Value* FieldReader::Take(std::string_view field) {
  // Recorded even when the member is absent, since Finish accepts just the names recorded here. A
  // declared field that is never asked for would therefore be refused as unknown.
  taken_.push_back(strutil::ToLower(field));
  if (!object_) return nullptr;
  size_t i = 0;
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object_->members()) {
    // The first member that matches wins; a later one differing by case is left for Finish to
    // refuse.
    if (!found && EqualFold(name, field)) {
      found = &value;
      used_[i] = true;
    }
    ++i;
  }
  // A null reads as absent, yet its name is already recorded, so Finish does not call it unknown.
  if (found && found->is_null()) return nullptr;
  return found;
}

Error FieldReader::TypeError(std::string_view field, const json::Value& v, std::string_view want) const {
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", json::TypeName(v),
                                record_, field, want));
}

Error FieldReader::String(std::string_view field, std::string* out) {
  const json::Value* v = Take(field);
  if (!v) return Error();
  if (!v->is_string()) return TypeError(field, *v, "string");
  *out = v->as_string();
  return Error();
}

Error FieldReader::Bool(std::string_view field, bool* out) {
  const json::Value* v = Take(field);
  if (!v) return Error();
  if (!v->is_bool()) return TypeError(field, *v, "bool");
  *out = v->as_bool();
  return Error();
}

Error FieldReader::Int(std::string_view field, int64_t* out) {
  const json::Value* v = Take(field);
  if (!v) return Error();
  if (!v->is_number()) return TypeError(field, *v, "int");
  const std::string& text = v->number_text();
  int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so 1.0 and 1e3 are refused although their values are whole. A
  // number outside 64 bits fails through the error code.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Error::New(fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type int", text,
                                  record_, field));
  }
  *out = n;
  return Error();
}

Error FieldReader::Number(std::string_view field, double* out) {
  const json::Value* v = Take(field);
  if (!v) return Error();
  if (!v->is_number() || !v->GetDouble(out)) return TypeError(field, *v, "float64");
  return Error();
}

Error FieldReader::Strings(std::string_view field, std::optional<std::vector<std::string>>* out) {
  const json::Value* v = Take(field);
  if (!v) {
    // Unlike the scalar readers, which leave the target alone, an absent list clears it.
    out->reset();
    return Error();
  }
  if (!v->is_array()) return TypeError(field, *v, "[]string");
  std::vector<std::string> list;
  for (const json::Value& e : v->as_array()) {
    if (e.is_null()) {
      // A null element becomes an empty string, so the positions and count of the list are kept.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(field, e, "string");
    list.push_back(e.as_string());
  }
  *out = std::move(list);
  return Error();
}

Error FieldReader::Strings(std::string_view field, std::vector<std::string>* out) {
  std::optional<std::vector<std::string>> list;
  if (Error e = Strings(field, &list)) return e;
  *out = list ? std::move(*list) : std::vector<std::string>{};
  return Error();
}

Error FieldReader::StringListMap(std::string_view field,
                                 std::map<std::string, std::optional<std::vector<std::string>>>* out) {
  const json::Value* v = Take(field);
  // Cleared before any check, so old entries do not survive an absent field. After an error the
  // map may hold the entries read so far.
  out->clear();
  if (!v) return Error();
  if (!v->is_object()) return TypeError(field, *v, "map[string][]string");
  for (const auto& [name, list] : v->as_object().members()) {
    // A null list is stored as nullopt and so stays distinct from an empty array.
    if (list.is_null()) {
      (*out)[name] = std::nullopt;
      continue;
    }
    if (!list.is_array()) return TypeError(field, list, "[]string");
    std::vector<std::string> items;
    for (const json::Value& e : list.as_array()) {
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) return TypeError(field, e, "string");
      items.push_back(e.as_string());
    }
    (*out)[name] = std::move(items);
  }
  return Error();
}

Error FieldReader::Objects(std::string_view field, bool* present,
                           const std::function<Error(const json::Value& element)>& read) {
  const json::Value* v = Take(field);
  *present = v != nullptr;
  if (!v) return Error();
  if (!v->is_array()) return TypeError(field, *v, "array");
  // Elements are passed on unchecked, nulls included, so read must judge their type. The first
  // error stops the walk.
  for (const json::Value& e : v->as_array()) {
    if (Error err = read(e)) return err;
  }
  return Error();
}

Error FieldReader::Finish() {
  if (!object_) return shape_;
  std::vector<std::string> seen;
  for (const auto& [name, value] : object_->members()) {
    const std::string lower = strutil::ToLower(name);
    // Unknown names are tested before duplicates, in document order, so the first offending member
    // decides the error.
    if (std::find(taken_.begin(), taken_.end(), lower) == taken_.end()) {
      return Error::New(fmt::format("json: unknown field {}", strutil::Quote(name)));
    }
    // With "groups" and "Groups" both present, the second lowers to a name already seen and is
    // refused.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return Error::New(fmt::format("duplicate or invalid JSON field {}", strutil::Quote(name)));
    }
    seen.push_back(lower);
  }
  return Error();
}

Error StrictJSON(std::string_view data, const std::function<Error(const json::Value& doc)>& read) {
  // The scan must come first, so that the decoder builds values just from input whose size and
  // nesting are already bounded.
  if (Error e = StrictScan(data)) return e;
  json::DecodeOptions o;
  o.max_depth = 64;  // the scan has held the document to its own, lower limit
  o.reject_duplicate_keys = true;
  auto doc = json::Decode(data, o);
  if (!doc.ok()) return doc.error();
  // Undeclared members are refused if read calls Finish on its readers; nothing here does it for
  // them.
  return read(*doc);
}

}  // namespace zv::testimpact
