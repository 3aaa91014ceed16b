/*
 * Checks a JSON text once and then reads values straight from its bytes, building no tree. Whole
 * runs the Validator and returns a Raw, a view into the caller's text that must not outlive it.
 * The decoding and skipping functions rely on that check: they index without testing bounds or
 * syntax, so they may be used only on validated text. Strings and numbers are converted only when
 * asked for.
 */
#include "runtime/sessions/jsonscan.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strutil/strutil.h"

namespace zv::sessions::jsonscan {
namespace {

// Bounds the recursion between value, object and array, and with it the stack: 10000 nested
// containers pass, one more fails.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A recursive descent parser in which each method takes the position of its first byte and moves
// it past the value only on success. On failure bad_ and what_ describe the spot, and the false
// return unwinds to Run.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  // Writes out only on success. The white space around the value is allowed but not part of the
  // result: " 12 " yields "12".
  Error Run(Raw* out) {
    size_t i = detail::SkipSpace(s_, 0);
    if (i >= s_.size()) return Error::New("json: unexpected end of JSON input");
    size_t start = i;
    if (!value(i, 0)) return err();
    size_t end = i;
    i = detail::SkipSpace(s_, i);
    if (i < s_.size()) {
      bad_ = i;
      what_ = "after top-level value";
      return err();
    }
    out->text = s_.substr(start, end - start);
    out->kind = detail::KindAt(s_[start]);
    return {};
  }

 private:
  // A failure position at or past the end means the input was cut short, so it gets the
  // end-of-input message whatever what_ says.
  Error err() const {
    if (bad_ >= s_.size()) return Error::New("json: unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[bad_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                              : fmt::format("'\\x{:02x}'", c);
    return Error::New(fmt::format("json: invalid character {} {} (offset {})", shown, what_, bad_));
  }
  bool fail(size_t at, const char* what) {
    bad_ = at;
    what_ = what;
    return false;
  }

  // Does not skip white space; callers do that first. Anything with no other known first byte goes
  // to number, which reports it if it is none.
  bool value(size_t& i, int depth) {
    if (i >= s_.size()) return fail(i, "looking for beginning of value");
    switch (s_[i]) {
      case '{': return object(i, depth + 1);
      case '[': return array(i, depth + 1);
      case '"': return string(i);
      case 't': return literal(i, "true");
      case 'f': return literal(i, "false");
      case 'n': return literal(i, "null");
      default: return number(i);
    }
  }

  // What follows the word is left to the caller: in "truex" the literal passes and Run refuses the
  // x.
  bool literal(size_t& i, std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i + k >= s_.size() || s_[i + k] != word[k]) return fail(i + k, "in literal");
    }
    i += word.size();
    return true;
  }

  bool number(size_t& i) {
    size_t j = i;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (j >= s_.size()) return fail(j, "in numeric literal");
    // A leading zero ends the integer part, so "01" stops after the 0 and the caller refuses the
    // 1.
    if (s_[j] == '0') {
      ++j;
    } else if (s_[j] >= '1' && s_[j] <= '9') {
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    } else {
      return fail(j, j == i ? "looking for beginning of value" : "in numeric literal");
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return fail(j, "after decimal point");
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return fail(j, "in exponent");
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    i = j;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Checks escapes and control bytes but not UTF-8, and lets lone surrogates pass; decodeInto
  // deals with those.
  bool string(size_t& i) {
    size_t j = i + 1;
    while (true) {
      if (j >= s_.size()) return fail(j, "in string literal");
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c < 0x20) return fail(j, "in string literal");
      if (c == '\\') {
        ++j;
        if (j >= s_.size()) return fail(j, "in string escape code");
        char e = s_[j];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k)
            if (j + k >= s_.size() || hex(s_[j + k]) < 0) return fail(j + k, "in \\u hexadecimal character escape");
          // j stands on the u, so 5 steps over it and its four digits.
          j += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return fail(j, "in string escape code");
      }
      ++j;
    }
    i = j + 1;
    return true;
  }

  bool object(size_t& i, int depth) {
    if (depth > kMaxDepth) return fail(i, "exceeding max depth");
    size_t j = detail::SkipSpace(s_, i + 1);
    if (j < s_.size() && s_[j] == '}') {
      i = j + 1;
      return true;
    }
    while (true) {
      if (j >= s_.size() || s_[j] != '"') return fail(j, "looking for beginning of object key string");
      if (!string(j)) return false;
      j = detail::SkipSpace(s_, j);
      if (j >= s_.size() || s_[j] != ':') return fail(j, "after object key");
      j = detail::SkipSpace(s_, j + 1);
      if (!value(j, depth)) return false;
      j = detail::SkipSpace(s_, j);
      if (j < s_.size() && s_[j] == ',') {
        // Back at the top a quote is required, so a trailing comma as in {"a":1,} is refused.
        // Repeated keys are not detected.
        j = detail::SkipSpace(s_, j + 1);
        continue;
      }
      if (j < s_.size() && s_[j] == '}') {
        i = j + 1;
        return true;
      }
      return fail(j, "after object key:value pair");
    }
  }

  bool array(size_t& i, int depth) {
    if (depth > kMaxDepth) return fail(i, "exceeding max depth");
    size_t j = detail::SkipSpace(s_, i + 1);
    if (j < s_.size() && s_[j] == ']') {
      i = j + 1;
      return true;
    }
    while (true) {
      // After a comma this demands another value, which makes "[1,]" fail at the bracket.
      if (!value(j, depth)) return false;
      j = detail::SkipSpace(s_, j);
      if (j < s_.size() && s_[j] == ',') {
        j = detail::SkipSpace(s_, j + 1);
        continue;
      }
      if (j < s_.size() && s_[j] == ']') {
        i = j + 1;
        return true;
      }
      return fail(j, "after array element");
    }
  }

  std::string_view s_;
  size_t bad_ = 0;
  const char* what_ = "";
};

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

unsigned hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hexv(s[i + k]));
  return v;
}

// Takes the text with its quotes and copies the stretches between backslashes in one piece.
// Validation ensures that a backslash is never the last byte and that four hex digits follow each
// u.
void decodeInto(std::string_view quoted, std::string* out) {
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  out->clear();
  out->reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out->append(s.substr(i));
      return;
    }
    out->append(s.substr(i, bs - i));
    char e = s[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        char32_t cp = hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            char32_t lo = hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        strutil::AppendRune(out, cp);
        break;
      }
      default: out->push_back(e); break;  // " \ /
    }
  }
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

Result<Raw> Whole(std::string_view text) {
  Raw r;
  Validator v(text);
  if (Error err = v.Run(&r)) return err;
  return r;
}

// Does not look at the kind; on anything but a string it would just strip the first and last byte.
std::string String(const Raw& s) {
  std::string out;
  decodeInto(s.text, &out);
  return out;
}

// False also for values that are not booleans, so check the kind where the difference matters.
bool Bool(const Raw& b) { return b.kind == Kind::Bool && b.text[0] == 't'; }

// The whole number must be an integer in range: 1.0, 1e3 and 9223372036854775808 all fail. On
// failure *out may still have changed, as 1.5 leaves 1 in it.
bool Int64(const Raw& n, int64_t* out) {
  if (n.kind != Kind::Number) return false;
  const char* b = n.text.data();
  const char* e = b + n.text.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

namespace detail {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The first byte is enough to tell the kind, given that the text was validated.
Kind KindAt(char c) {
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

// The first byte at or after j that the table marks. std::string_view's
// find_first_of looks every byte up in the set with a call of its own, which
// made it the hottest spot of a transcript scan.
namespace {
struct ByteSet {
  bool in[256] = {};
  explicit ByteSet(std::string_view chars) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    for (char c : chars) in[static_cast<unsigned char>(c)] = true;
  }
  size_t find(std::string_view s, size_t j) const {
    while (j < s.size() && !in[static_cast<unsigned char>(s[j])]) ++j;
    return j < s.size() ? j : std::string_view::npos;
  }
};
}  // namespace

// Returns the position just past the value that starts at i, without decoding it. Needs i on the
// value's first byte, not on white space.
size_t End(std::string_view s, size_t i) {
  static const ByteSet kStringStops("\"\\");
  static const ByteSet kNestStops("\"{}[]");
  char c = s[i];
  if (c == '"') {
    size_t j = i + 1;
    while (true) {
      size_t q = kStringStops.find(s, j);
      if (s[q] == '"') return q + 1;
      // Steps over the backslash and the byte after it, so an escaped quote does not end the
      // string.
      j = q + 2;
    }
  }
  if (c == '{' || c == '[') {
    // In {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9. Bracket types need no matching
    // in validated text.
    int depth = 0;
    size_t j = i;
    while (true) {
      size_t k = kNestStops.find(s, j);
      char d = s[k];
      if (d == '"') {
        // Jumps over the whole string, so brackets inside it are not counted.
        j = End(s, k);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return k + 1;
      }
      j = k + 1;
    }
  }
  // Numbers and literals have no closing byte; they run to a delimiter, white space or the end of
  // the text.
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !isSpace(s[j])) ++j;
  return j;
}

std::string DecodeKey(std::string_view quoted) {
  std::string out;
  decodeInto(quoted, &out);
  return out;
}

}  // namespace detail
}  // namespace zv::sessions::jsonscan
