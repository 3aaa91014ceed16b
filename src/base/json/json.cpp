/*
 * Turns JSON text into Value trees and back, and implements the Value and Object types that sit
 * between. Decoding runs a recursive descent Parser over the text; its first error unwinds every
 * level and is reported with line and column, and the same parser can check text without building
 * values. Encoding walks the tree with an Encoder that appends to one string, escaping text
 * through AppendQuoted. Numbers stay as text throughout, so digits survive a round trip unless
 * canonical output is asked for. Containers are shared between copies of a Value until one is
 * opened for writing, which is what CopyFrom and Detach manage between them.
 */
#include "base/json/json.h"
#include "base/json/prefix.h"

#include "base/strutil/strutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zv::json {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

size_t DecodeRune(std::string_view s, size_t i, char32_t* cp) {
  // The callers here treat a result of 0 as an invalid sequence at s[i], and otherwise as the
  // number of bytes the character takes. The index must not exceed s.size(), or substr throws.
  return strutil::DecodeRune(s.substr(i), cp);
}

void AppendUTF8(std::string& out, char32_t cp) { strutil::AppendRune(&out, cp); }

constexpr char32_t kReplacement = 0xFFFD;

// The three bytes a lone UTF-16 surrogate is kept as in a decoded string
// (DecodeOptions::keep_invalid_utf8): its code point encoded the way UTF-8
// encodes any other, which no valid UTF-8 text contains.
void AppendKeptSurrogate(std::string& out, long u) {
  // For 0xD800 this gives ED A0 80, and KeptSurrogateAt turns those three bytes back into 0xD800.
  out.push_back(static_cast<char>(0xE0 | (u >> 12)));
  out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
}

// The surrogate kept at s[i] by AppendKeptSurrogate, or -1.
long KeptSurrogateAt(std::string_view s, size_t i) {
  if (i + 3 > s.size()) return -1;
  const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
             b2 = static_cast<unsigned char>(s[i + 2]);
  // ED followed by A0 to BF is exactly the surrogate range: A0 to AF are high halves and B0 to BF
  // low ones. ED with a smaller second byte is an ordinary character and must not match.
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return -1;
  return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

// The character at s[i] between single quotes, the way error messages show
// an offending character: 'x', '\n', '\'', '"', '\x01', 'é', '\u00a0',
// '\xff' (an invalid byte).
std::string QuoteChar(std::string_view s, size_t i) {
  if (s[i] == '\'') return "'\\''";
  if (s[i] == '"') return "'\"'";
  char32_t cp = 0;
  size_t n = DecodeRune(s, i, &cp);
  // An invalid sequence is quoted as its single first byte. Quote puts double quotes around the
  // text, which the next line swaps for single ones; the two quote characters are handled above
  // because their escaping differs between the styles.
  std::string q = strutil::Quote(s.substr(i, n == 0 ? 1 : n));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---------------------------------------------------------------------------
// Numbers

// How far the number grammar matched from s[i], and where it broke off.
enum class NumState { Ok, BadAfterMinus, BadAfterDot, BadExponent };

// On failure len is the offset of the character that broke the grammar, so i + len is where the
// error belongs; for "1.x" it is 2. It may equal the remaining length, which means the text ended
// too early.
struct NumScan {
  size_t len = 0;
  NumState state = NumState::Ok;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

NumScan ScanNumber(std::string_view s, size_t i) {
  size_t start = i, n = s.size();
  NumScan r;
  if (i < n && s[i] == '-') i++;
  if (i >= n || !IsDigit(s[i])) {
    r.len = i - start;
    r.state = NumState::BadAfterMinus;
    return r;
  }
  // A leading zero stands alone. For "01" the scan succeeds with length 1 and leaves the second
  // digit to the caller, which rejects it as a stray character or, in IsNumberText, as a length
  // mismatch.
  if (s[i] == '0') {
    i++;
  } else {
    while (i < n && IsDigit(s[i])) i++;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (i >= n || !IsDigit(s[i])) {
      r.len = i - start;
      r.state = NumState::BadAfterDot;
      return r;
    }
    while (i < n && IsDigit(s[i])) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= n || !IsDigit(s[i])) {
      r.len = i - start;
      r.state = NumState::BadExponent;
      return r;
    }
    while (i < n && IsDigit(s[i])) i++;
  }
  r.len = i - start;
  return r;
}

// ---------------------------------------------------------------------------
// Decoding

class Parser {
 public:
  // build false: the text is only checked, as Decode would read it; no
  // value is made (Run returns null).
  Parser(std::string_view text, const DecodeOptions& opts, bool build = true)
      : s_(text), opts_(opts), build_(build) {}

  // Unlike RunPrefix, this accepts nothing but blanks after the value, so "1 2" fails at the
  // second number.
  Result<Value> Run() {
    Value v;
    if (!ParseValue(&v, 0)) return Fail();
    SkipSpace();
    if (i_ < s_.size()) {
      SetError(i_, "invalid character " + QuoteChar(s_, i_) + " after top-level value");
      return Fail();
    }
    return v;
  }

  // The first value; *end is where the text after it (and its blanks) starts.
  Result<Value> RunPrefix(size_t* end) {
    Value v;
    if (!ParseValue(&v, 0)) return Fail();
    SkipSpace();
    *end = i_;
    return v;
  }

 private:
  std::string_view s_;
  // Held by reference, so the options must outlive the parser; the entry points use the parser as
  // a temporary within one statement.
  const DecodeOptions& opts_;
  // Checking only, and object keys need no index: repeats are neither
  // refused nor folded.
  const bool build_ = true;
  // Next unread byte. The parse methods start with it on the first byte of their construct and, on
  // success, leave it just past the last one.
  size_t i_ = 0;
  size_t err_at_ = 0;
  std::string err_;

  // Returns false so that a parse method can record the error and give up in one statement.
  // Callers return at once on false, so the first error is the one reported.
  bool SetError(size_t at, std::string msg) {
    err_at_ = at;
    err_ = std::move(msg);
    return false;
  }
  // The position is one past the last byte, which QuoteChar could not read, so running out of text
  // needs its own message instead of Invalid.
  bool Eof() { return SetError(s_.size(), "unexpected end of JSON input"); }
  bool Invalid(size_t at, std::string_view context) {
    return SetError(at, "invalid character " + QuoteChar(s_, at) + " " + std::string(context));
  }

  Error Fail() const {
    // Position: 1-based line, and column in characters within that line.
    size_t line = 1, col = 1;
    for (size_t k = 0; k < err_at_ && k < s_.size(); k++) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '\n') {
        line++;
        col = 1;
      } else if ((c & 0xC0) != 0x80) {
        col++;
      }
    }
    return Error::New(fmt::format("json: {} (line {}, column {})", err_, line, col));
  }

  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      i_++;
    }
  }

  // Skips blanks before the value but not after it; the callers do that before looking for their
  // own delimiter. Depth grows for arrays and objects alone, so scalars do not count towards the
  // limit.
  bool ParseValue(Value* out, int depth) {
    SkipSpace();
    if (i_ >= s_.size()) return Eof();
    char c = s_[i_];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ParseString(&str)) return false;
        if (build_) *out = Value(std::move(str));
        return true;
      }
      case 't':
        return ParseLiteral("true", Value(true), out);
      case 'f':
        return ParseLiteral("false", Value(false), out);
      case 'n':
        return ParseLiteral("null", Value(), out);
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber(out);
        return Invalid(i_, "looking for beginning of value");
    }
  }

  bool ParseLiteral(std::string_view word, Value v, Value* out) {
    // Starts at 1 because the switch in ParseValue has already matched the first letter. What
    // follows the word is not examined here: "truex" passes and is refused by the caller at the x.
    for (size_t k = 1; k < word.size(); k++) {
      size_t at = i_ + k;
      if (at >= s_.size()) return Eof();
      if (s_[at] != word[k]) {
        return Invalid(at, fmt::format("in literal {} (expecting '{}')", word, word[k]));
      }
    }
    i_ += word.size();
    if (build_) *out = std::move(v);
    return true;
  }

  bool ParseNumber(Value* out) {
    NumScan r = ScanNumber(s_, i_);
    size_t at = i_ + r.len;
    switch (r.state) {
      case NumState::Ok:
        break;
      case NumState::BadAfterMinus:
        if (at >= s_.size()) return Eof();
        return Invalid(at, "in numeric literal");
      case NumState::BadAfterDot:
        if (at >= s_.size()) return Eof();
        return Invalid(at, "after decimal point in numeric literal");
      case NumState::BadExponent:
        if (at >= s_.size()) return Eof();
        return Invalid(at, "in exponent of numeric literal");
    }
    // The source text of the number is stored as written, so "1.0" and integers too long for a
    // double keep their digits.
    if (build_) *out = Value::NumberLiteral(std::string(s_.substr(i_, r.len)));
    i_ = at;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" at s_[at]; -1 with the error set
  // when they are not there.
  long ReadHex4(size_t at) {
    long v = 0;
    for (size_t k = 0; k < 4; k++) {
      if (at + k >= s_.size()) {
        Eof();
        return -1;
      }
      int h = Hex(s_[at + k]);
      if (h < 0) {
        Invalid(at + k, "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  // Value of "\uXXXX" at s_[at] when it is there and well formed, else -1;
  // sets no error (used to look ahead for the second half of a pair).
  long PeekEscapedUnit(size_t at) const {
    // Six bytes are needed for a whole escape, so the length test has to come before any indexing.
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = 2; k < 6; k++) {
      int h = Hex(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Appends the decoded text to out, for values and object keys alike. Each round copies a run of
  // plain ASCII in one go, then deals with the single byte that stopped it: closing quote, control
  // character, non-ASCII sequence or backslash. The text is decoded even when only checking, since
  // keys may be needed to find repeats.
  bool ParseString(std::string* out) {
    i_++;  // opening quote
    size_t n = s_.size();
    while (true) {
      size_t run = i_;
      while (i_ < n) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      out->append(s_.data() + run, i_ - run);
      if (i_ >= n) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      // Raw control characters are refused inside strings, line breaks included; they have to be
      // written as escapes.
      if (c < 0x20) return Invalid(i_, "in string literal");
      if (c >= 0x80) {
        char32_t cp;
        size_t len = DecodeRune(s_, i_, &cp);
        if (len == 0) {
          // Refusing takes precedence over keeping. Otherwise one byte at a time is consumed, so
          // several bad bytes in a row become as many replacement characters.
          if (opts_.reject_invalid_utf8) return SetError(i_, "invalid UTF-8 in string");
          if (opts_.keep_invalid_utf8) out->push_back(s_[i_]);
          else AppendUTF8(*out, kReplacement);
          i_++;
        } else {
          out->append(s_.data() + i_, len);
          i_ += len;
        }
        continue;
      }
      // Backslash escape.
      if (i_ + 1 >= n) return Eof();
      char e = s_[i_ + 1];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          long u = ReadHex4(i_ + 2);
          if (u < 0) return false;
          // Steps over the whole escape now, so that the peek below looks at what follows it. The
          // continue at the end of this case then skips the two-byte step used by the short
          // escapes.
          i_ += 6;
          if (u >= 0xD800 && u < 0xDC00) {
            long lo = PeekEscapedUnit(i_);
            if (lo >= 0xDC00 && lo < 0xE000) {
              i_ += 6;
              AppendUTF8(*out,
                         static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
            } else if (opts_.keep_invalid_utf8) {
              AppendKeptSurrogate(*out, u);
            } else {
              // A lone high surrogate; whatever follows is read on its own.
              AppendUTF8(*out, kReplacement);
            }
          } else if (u >= 0xDC00 && u < 0xE000) {
            if (opts_.keep_invalid_utf8) AppendKeptSurrogate(*out, u);
            else AppendUTF8(*out, kReplacement);
          } else {
            AppendUTF8(*out, static_cast<char32_t>(u));
          }
          continue;
        }
        default:
          return Invalid(i_ + 1, "in string escape code");
      }
      i_ += 2;
    }
  }

  bool CheckDepth(int depth) {
    // The outermost container has depth 1. With max_depth 2, [[1]] is accepted and [[[1]]] is
    // refused at its third bracket. This is also what bounds the recursion of the parser.
    if (depth > opts_.max_depth) return SetError(i_, "exceeded max depth");
    return true;
  }

  bool ParseArray(Value* out, int depth) {
    if (!CheckDepth(depth)) return false;
    i_++;
    Array arr;
    SkipSpace();
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] == ']') {
      i_++;
      if (build_) *out = Value(std::move(arr));
      return true;
    }
    // Target for elements when only checking; nothing is stored in it, so one serves the whole
    // array.
    Value scratch;
    while (true) {
      Value* item = &scratch;
      // The pointer stays good while the element is parsed, because nested containers fill vectors
      // of their own and arr does not grow until the next round.
      if (build_) item = &arr.emplace_back();
      if (!ParseValue(item, depth)) return false;
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      char c = s_[i_];
      if (c == ',') {
        // After a comma the loop insists on another value, so "[1,]" fails at the bracket instead
        // of being taken as a one-element array.
        i_++;
        continue;
      }
      if (c == ']') {
        i_++;
        if (build_) *out = Value(std::move(arr));
        return true;
      }
      return Invalid(i_, "after array element");
    }
  }

  bool ParseObject(Value* out, int depth) {
    if (!CheckDepth(depth)) return false;
    i_++;
    Object obj;
    // Key -> index, built once an object grows past a few members so that
    // duplicate detection stays linear overall.
    std::unordered_map<std::string, size_t> index;
    // Below this size a linear Find is used, so small objects do not pay for a hash table.
    constexpr size_t kIndexFrom = 16;
    SkipSpace();
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] == '}') {
      i_++;
      if (build_) *out = Value(std::move(obj));
      return true;
    }
    while (true) {
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] != '"') return Invalid(i_, "looking for beginning of object key string");
      // Remembered so that a duplicate is reported at the opening quote of the repeated key rather
      // than after its value.
      size_t key_at = i_;
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      if (s_[i_] != ':') return Invalid(i_, "after object key");
      i_++;
      Value v;
      // The value is parsed before the key is compared with earlier ones, so a syntax error inside
      // a repeated member's value is reported ahead of the duplicate.
      if (!ParseValue(&v, depth)) return false;
      // Existing member with this key, if any. A check only keeps the
      // members when it must refuse a repeated key.
      if (build_ && opts_.keep_duplicate_keys && !opts_.reject_duplicate_keys) {
        obj.Append(std::move(key), std::move(v));
      } else if (build_ || opts_.reject_duplicate_keys) {
        Value* existing = nullptr;
        if (obj.size() >= kIndexFrom) {
          // Filled once, when the object first reaches the threshold, from the members already
          // stored. Positions are kept rather than pointers because appending may move the
          // members.
          if (index.empty()) {
            const auto& ms = obj.members();
            for (size_t k = 0; k < ms.size(); k++) index.emplace(ms[k].first, k);
          }
          auto it = index.find(key);
          if (it != index.end()) existing = &(obj.begin() + it->second)->second;
        } else {
          existing = obj.Find(key);
        }
        if (existing) {
          // Without refusal the last value wins but keeps the first position: {"a":1,"b":2,"a":3}
          // becomes a:3, b:2.
          if (opts_.reject_duplicate_keys) {
            return SetError(key_at, "duplicate key " + Quote(key, false));
          }
          *existing = std::move(v);
        } else {
          // Must run before Append: obj.size() is then the position the new member is about to
          // take, and the key has not been moved away yet. While the index is empty there is
          // nothing to keep in step.
          if (!index.empty()) index.emplace(key, obj.size());
          obj.Append(std::move(key), std::move(v));
        }
      }

      SkipSpace();
      if (i_ >= s_.size()) return Eof();
      char c = s_[i_];
      if (c == ',') {
        i_++;
        continue;
      }
      if (c == '}') {
        i_++;
        if (build_) *out = Value(std::move(obj));
        return true;
      }
      return Invalid(i_, "after object key:value pair");
    }
  }
};

// ---------------------------------------------------------------------------
// Encoding

constexpr char kHex[] = "0123456789abcdef";

// For each byte, whether a run of bytes copied as they are stops at it: the
// ASCII bytes that need an escape, and every non-ASCII byte, whose sequence
// is checked (and U+2028/U+2029 looked for) before it is copied. Row 1 also
// stops at '<', '>' and '&' for escape_html.
constexpr auto kQuoteStops = [] {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (int html = 0; html < 2; html++) {
    for (int c = 0; c < 256; c++) {
      t[html][c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ||
                   (html && (c == '<' || c == '>' || c == '&'));
    }
  }
  return t;
}();

void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool escape_ls,
                  bool keep_invalid = false) {
  const auto& stop = kQuoteStops[escape_html ? 1 : 0];
  const char* p = s.data();
  const size_t n = s.size();
  // Most strings need no escape at all: one allocation for the text and its
  // quotes, then whole runs appended at once.
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Bytes from start up to i are accepted but not yet copied. An escape flushes them, writes
  // itself, then moves start past the replaced input; valid characters just advance i and remain
  // in the run.
  size_t i = 0, start = 0;
  auto flush = [&] { out.append(p + start, i - start); };
  auto at = [&](size_t k) { return stop[static_cast<unsigned char>(p[k])]; };
  for (;;) {
    // Eight bytes at a time while none of them stops the run: one branch for
    // the eight, not one each.
    while (i + 8 <= n && !(at(i) | at(i + 1) | at(i + 2) | at(i + 3) | at(i + 4) | at(i + 5) |
                           at(i + 6) | at(i + 7))) {
      i += 8;
    }
    while (i < n && !at(i)) i++;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      if (keep_invalid) {
        // A kept lone surrogate goes back to its escape; any other invalid
        // byte is written as it was read.
        if (long u = KeptSurrogateAt(s, i); u >= 0) {
          // A high one held right before a low one stays the six bytes it is
          // held as, both of them: as two escapes they would read back as
          // the one character the pair makes.
          if (u < 0xDC00 && KeptSurrogateAt(s, i + 3) >= 0xDC00) {
            // Moves i but not start, so all six bytes go out unchanged with the next flush.
            i += 6;
            continue;
          }
          flush();
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
          i += 3;
          start = i;
        } else {
          i++;
        }
        continue;
      }
      flush();
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (escape_ls && (cp == 0x2028 || cp == 0x2029)) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

// Collects the output in out, which Encode takes once Write has returned. The options are held by
// reference and must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(const EncodeOptions& o) : o_(o) {}

  // The level is the nesting depth of v and affects indentation alone. A container writes its
  // members at level + 1 and its closing bracket at its own level.
  void Write(const Value& v, int level) {
    switch (v.type()) {
      case Type::Null:
        out += "null";
        break;
      case Type::Bool:
        out += v.as_bool() ? "true" : "false";
        break;
      case Type::Number: {
        double d = 0;
        // Canonical form goes through a double, so different spellings of one value agree: "1.0"
        // gives 1 and "1e2" gives 100. Integers beyond 2^53 may be rounded by this. A number no
        // finite double can represent, such as 1e400, keeps its text.
        if (o_.canonical && v.GetDouble(&d)) {
          out += Value(d).number_text();
        } else {
          out += v.number_text();
        }
        break;
      }
      case Type::String:
        AppendQuoted(out, v.as_string(), o_.escape_html, o_.escape_line_separators,
                     o_.keep_invalid_utf8);
        break;
      case Type::Array: {
        const Array& a = v.as_array();
        if (a.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        for (size_t k = 0; k < a.size(); k++) {
          if (k) out.push_back(',');
          NewLine(level + 1);
          Write(a[k], level + 1);
        }
        NewLine(level);
        out.push_back(']');
        break;
      }
      case Type::Object: {
        const Object& obj = v.as_object();
        if (obj.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        bool first = true;
        // Shared by the sorted and the unsorted branch; first has to live outside it so that
        // commas fall between members whichever are skipped.
        auto member = [&](const Member& m) {
          if (!first) out.push_back(',');
          first = false;
          NewLine(level + 1);
          AppendQuoted(out, m.first, o_.escape_html, o_.escape_line_separators,
                       o_.keep_invalid_utf8);
          out.push_back(':');
          if (!o_.indent.empty()) out.push_back(' ');
          Write(m.second, level + 1);
        };
        if (o_.canonical) {
          // Byte order of the keys; a key given twice is written once, with
          // the value given last (the stable sort keeps their order).
          std::vector<const Member*> sorted;
          sorted.reserve(obj.size());
          for (const Member& m : obj) sorted.push_back(&m);
          std::stable_sort(sorted.begin(), sorted.end(),
                           [](const Member* a, const Member* b) { return a->first < b->first; });
          // Equal keys are adjacent after the sort, so a member is written when the next key
          // differs. Members a:1, b:2, a:3 sort to a:1, a:3, b:2 and come out as a:3, b:2.
          for (size_t k = 0; k < sorted.size(); k++)
            if (k + 1 == sorted.size() || sorted[k + 1]->first != sorted[k]->first)
              member(*sorted[k]);
        } else {
          for (const Member& m : obj) member(m);
        }
        NewLine(level);
        out.push_back('}');
        break;
      }
    }
  }

  std::string out;

 private:
  const EncodeOptions& o_;

  void NewLine(int level) {
    // An empty indent means one-line output, and then the prefix is not written either.
    if (o_.indent.empty()) return;
    out.push_back('\n');
    out += o_.prefix;
    for (int k = 0; k < level; k++) out += o_.indent;
  }
};

// The const accessors return references, so a value without a container needs a lasting empty one
// to refer to.
const Array& EmptyArray() {
  static const Array a;
  return a;
}
const Object& EmptyObject() {
  static const Object o;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> init) {
  members_.reserve(init.size());
  // Goes through Set, so a key listed twice ends up as one member with the later value in the
  // earlier place.
  for (const Member& m : init) Set(m.first, m.second);
}

// Replaces the value of the first member with this key in place, or adds a member at the end. The
// search is linear, so building a large object this way takes quadratic time.
Object& Object::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
  } else {
    members_.emplace_back(std::move(key), std::move(v));
  }
  return *this;
}

// Adds without looking for the key, so repeats are possible. The parser uses it after its own
// duplicate check, or when duplicates are to be kept.
Object& Object::Append(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

// With repeated keys the first member is found. The pointer is into the member vector, so adding
// or erasing members can invalidate it.
const Value* Object::Find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Removes the first member with this key; a later repeat stays and becomes the one Find returns.
// The order of the others is unchanged.
bool Object::Erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::SortKeys() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
}

// Member order does not matter, so {"a":1,"b":2} equals {"b":2,"a":1}. Pointers are sorted instead
// of the members, leaving both objects untouched. The sort is stable, so repeated keys are
// compared in the order they were given.
bool Object::operator==(const Object& o) const {
  if (members_.size() != o.members_.size()) return false;
  std::vector<const Member*> a, b;
  a.reserve(members_.size());
  b.reserve(members_.size());
  for (const Member& m : members_) a.push_back(&m);
  for (const Member& m : o.members_) b.push_back(&m);
  auto by_key = [](const Member* x, const Member* y) { return x->first < y->first; };
  std::stable_sort(a.begin(), a.end(), by_key);
  std::stable_sort(b.begin(), b.end(), by_key);
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k]->first != b[k]->first || a[k]->second != b[k]->second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(long long v) : type_(Type::Number), str_(std::to_string(v)) {}
Value::Value(unsigned long long v) : type_(Type::Number), str_(std::to_string(v)) {}

Value::Value(double v) {
  if (!std::isfinite(v)) return;  // null
  type_ = Type::Number;
  // Shortest digits that read back as v: fixed notation for ordinary
  // magnitudes, exponent notation for very small and very large ones, with a
  // one-digit negative exponent written without its leading zero (1e-7).
  // Fixed notation pads the shortest digits with zeros (2^64 is
  // 18446744073709552000, not its exact 18446744073709551616), the text
  // other JSON writers give, which digests over these documents rely on.
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    // "1e-07" loses its zero and becomes "1e-7", while "1e-10" has no zero at that spot and stays
    // as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    str_ = std::move(s);
    return;
  }
  // d.ddde±XX: lay the digits out around the decimal point.
  size_t e = s.find('e');
  int exponent = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (a == 0) {
    out += "0";
  } else if (exponent >= 0) {
    // The exponent is one less than the number of digits before the point. For 1234.5 the digits
    // are 12345 and the exponent 3, so four go before the point. For 100 the single digit 1 has
    // exponent 2 and gets two zeros.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // For 0.00012 the digits are 12 and the exponent is -4, so three zeros come between the point
    // and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  str_ = std::move(out);
}

Value::Value(Array a) : type_(Type::Array), arr_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Object o) : type_(Type::Object), obj_(std::make_shared<Object>(std::move(o))) {}

// Copies normally share the container, which makes them cheap; the writer separates itself later
// in Detach. The copy starts with leaked_ false because no reference has been handed out through
// it.
void Value::CopyFrom(const Value& o) {
  type_ = o.type_;
  bool_ = o.bool_;
  str_ = o.str_;
  leaked_ = false;
  if (o.leaked_) {
    // Someone may still write through a reference into o's container: take
    // a copy of our own instead of sharing it.
    arr_ = o.arr_ ? std::make_shared<Array>(*o.arr_) : nullptr;
    obj_ = o.obj_ ? std::make_shared<Object>(*o.obj_) : nullptr;
  } else {
    arr_ = o.arr_;
    obj_ = o.obj_;
  }
}

Value::Value(const Value& o) { CopyFrom(o); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);  // o may live inside this value's container
    *this = std::move(tmp);
  }
  return *this;
}

Value::Value(Value&& o) noexcept
    : type_(o.type_),
      bool_(o.bool_),
      str_(std::move(o.str_)),
      arr_(std::move(o.arr_)),
      obj_(std::move(o.obj_)),
      leaked_(o.leaked_) {
  // Leaves o a proper null: its containers are gone, so its type must not go on claiming one. The
  // leaked_ flag travels with the containers, since outstanding references still point into them.
  o.type_ = Type::Null;
  o.bool_ = false;
  o.leaked_ = false;
  o.str_.clear();
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // Keep o's containers alive while ours go: o may live inside them.
    auto arr = std::move(o.arr_);
    auto obj = std::move(o.obj_);
    type_ = o.type_;
    bool_ = o.bool_;
    leaked_ = o.leaked_;
    std::string str = std::move(o.str_);
    o.type_ = Type::Null;
    o.bool_ = false;
    o.leaked_ = false;
    o.str_.clear();
    str_ = std::move(str);
    // The old containers end up in the locals and are released at the end of the block, after the
    // last use of o. In v = std::move(v.as_array()[0]) the source is an element of the very array
    // being dropped.
    arr_.swap(arr);
    obj_.swap(obj);
  }
  return *this;
}

// Called before a mutable reference is handed out. A container shared with other values is cloned
// first, so writes do not reach them. The mark then makes later copies clone too, because the
// caller may keep the reference and write through it after the copy.
void Value::Detach() {
  if (arr_ && arr_.use_count() > 1) arr_ = std::make_shared<Array>(*arr_);
  if (obj_ && obj_.use_count() > 1) obj_ = std::make_shared<Object>(*obj_);
  leaked_ = true;
}

bool Value::IsNumberText(std::string_view text) {
  NumScan r = ScanNumber(text, 0);
  return r.state == NumState::Ok && r.len == text.size() && !text.empty();
}

Value Value::NumberLiteral(std::string text) {
  Value v;
  // Text that is not exactly one JSON number yields null rather than an error, so a caller with
  // unchecked text should test it with IsNumberText or look at the type.
  if (!IsNumberText(text)) return v;
  v.type_ = Type::Number;
  v.str_ = std::move(text);
  return v;
}

// Tries the text as a plain integer first, so the full 64-bit range is read without rounding. On
// failure *out is left alone.
bool Value::GetInt64(int64_t* out) const {
  if (type_ != Type::Number) return false;
  const char* b = str_.data();
  const char* e = b + str_.size();
  int64_t v;
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc() && r.ptr == e) {
    *out = v;
    return true;
  }
  // A plain integer that is too large stops here; going on through a double could only give a
  // rounded value.
  if (r.ec == std::errc::result_out_of_range) return false;
  // "1.0", "1e2": integral values written with a fraction or exponent, as
  // long as the double holds them exactly.
  double d;
  // "1e2" yields 100, "1.5" fails the trunc test, and "1e16" lies past 2^53, from where a double
  // can no longer represent every integer.
  if (!GetDouble(&d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool Value::GetUint64(uint64_t* out) const {
  if (type_ != Type::Number) return false;
  // Negative text is settled here, so the double test further down needs no lower bound. "-0" and
  // "-0.0" are accepted as zero, "-5" is not.
  if (!str_.empty() && str_[0] == '-') {
    int64_t v;
    if (!GetInt64(&v) || v != 0) return false;  // "-0" is zero
    *out = 0;
    return true;
  }
  const char* b = str_.data();
  const char* e = b + str_.size();
  uint64_t v;
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc() && r.ptr == e) {
    *out = v;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range) return false;
  double d;
  if (!GetDouble(&d) || std::trunc(d) != d || d > 9007199254740992.0) return false;
  *out = static_cast<uint64_t>(d);
  return true;
}

bool Value::GetDouble(double* out) const {
  if (type_ != Type::Number) return false;
  const char* b = str_.data();
  const char* e = b + str_.size();
  double d;
  auto r = std::from_chars(b, e, d);
  // The whole text must be consumed and the result finite; 1e400 is out of range and fails. *out
  // is written on success alone.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// A value of another type reads as an empty array, so callers can loop without testing the type
// first.
const Array& Value::as_array() const { return arr_ ? *arr_ : EmptyArray(); }

Array& Value::as_array() {
  // Asking for a writable array turns any other value into an empty one and drops what it held.
  // The same goes for as_object; check the type first where the old content matters.
  if (type_ != Type::Array) *this = Value(Array{});
  Detach();
  return *arr_;
}

const Object& Value::as_object() const { return obj_ ? *obj_ : EmptyObject(); }

Object& Value::as_object() {
  if (type_ != Type::Object) *this = Value(Object{});
  Detach();
  return *obj_;
}

const Value* Value::Get(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  // Relies on the type and the container agreeing: a value of type Object has obj_ set, which is
  // why moves reset the source to Null.
  return obj_->Find(key);
}

const Value* Value::At(size_t i) const {
  if (type_ != Type::Array || i >= arr_->size()) return nullptr;
  return &(*arr_)[i];
}

std::string Value::GetString(std::string_view key) const {
  const Value* v = Get(key);
  // A missing key and a member that is not a string both give an empty string; use Get to tell
  // these cases from a string that is empty.
  return v && v->is_string() ? v->str_ : std::string();
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return bool_ == o.bool_;
    case Type::Number:
    case Type::String:
      // Numbers compare by their text, so 1 and 1.0 are unequal here although GetDouble gives the
      // same result for both.
      return str_ == o.str_;
    case Type::Array:
      // Copies that still share a container are equal without walking it.
      return arr_ == o.arr_ || *arr_ == *o.arr_;
    case Type::Object:
      return obj_ == o.obj_ || *obj_ == *o.obj_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Entry points

Result<Value> Decode(std::string_view text, const DecodeOptions& opts) {
  // The values own their text, so the input need not outlive the result.
  return Parser(text, opts).Run();
}

Error Validate(std::string_view text, const DecodeOptions& opts) {
  // Parses by the same rules and options as Decode, but builds no tree; the null value of a
  // successful run is dropped.
  auto checked = Parser(text, opts, false).Run();
  return checked.ok() ? Error() : checked.error();
}

Result<Value> DecodePrefix(std::string_view text, size_t* end, const DecodeOptions& opts) {
  // Sets *end on success alone. For {"a":1} x it is 8, past the blank and at the x, so a caller
  // can go on from there with the next value.
  return Parser(text, opts).RunPrefix(end);
}

std::string Encode(const Value& v, const EncodeOptions& opts) {
  Encoder e(opts);
  e.Write(v, 0);
  if (opts.trailing_newline) e.out.push_back('\n');
  // The move is explicit because out is a member of e, not a local variable, and would otherwise
  // be copied.
  return std::move(e.out);
}

std::string Compact(const Value& v) { return Encode(v); }

std::string Indented(const Value& v) {
  EncodeOptions o;
  o.indent = "  ";
  o.escape_html = false;
  o.trailing_newline = true;
  return Encode(v, o);
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html, true);
  return out;
}

void AppendQuote(std::string* out, std::string_view s, bool escape_html) {
  AppendQuoted(*out, s, escape_html, true);
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

}  // namespace zv::json
