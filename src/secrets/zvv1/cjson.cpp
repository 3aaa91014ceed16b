/*
 * Turns Value trees into one canonical JSON text and back, and supplies the base64url and SHA-256
 * helpers used beside it. Encoding recurses through EncodeInto, which appends to one output string
 * and stops at the first error. Parsing checks the whole input as UTF-8 once and then moves a
 * single cursor through it, each successful step leaving it just past what it consumed. Both
 * directions apply the same limits on depth, integers and object keys, and CJSONParse joins them:
 * it parses, encodes again and demands the same bytes.
 */
#include "secrets/zvv1/cjson.h"

#include <sodium.h>

#include <array>

namespace zv::zvv1 {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  // The lead byte fixes the length, and the second byte is narrowed where needed so that a code
  // point has one valid encoding. 0xC0 and 0xC1 could start only overlong forms and a stray
  // continuation byte matches no branch, so both give 0. The tests of n must stay ahead of cont,
  // which reads without a bounds check. For example, E2 82 AC gives 3, while E2 82 at the end of s
  // gives 0.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which the escape handling in
// ParseString ensures. Each continuation byte carries six bits: 0xE9 becomes 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// May leave a partial text in out on error, so callers must discard or cut back what was added.
// The top value has depth 0 and each array or object adds one; the limit applies to the scalars
// inside them as well.
zv::Error EncodeInto(const Value& v, int depth, std::string& out) {
  if (depth > kMaxDepth) return BadRequest("cjson: nesting too deep");
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return {};
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return {};
    case Value::Kind::Int: {
      int64_t n = v.as_int();
      if (n < 0 || n > kMaxSafeInt) return BadRequest("cjson: numbers must be integers in [0, 2^53-1]");
      char buf[24];
      int len = 0;
      // Digits come out lowest first and are then written in reverse: 407 fills buf with 7, 0, 4.
      // The do loop gives 0 its single digit, and the range check above keeps the number to 16
      // digits.
      do {
        buf[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n > 0);
      while (len > 0) out.push_back(buf[--len]);
      return {};
    }
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      // Has to precede the loop, which copies bytes of 0x80 and above unchanged.
      if (!ValidUTF8(s)) return BadRequest("cjson: lone surrogate");
      out.push_back('"');
      for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
          case 0x08: out += "\\b"; break;
          case 0x09: out += "\\t"; break;
          case 0x0A: out += "\\n"; break;
          case 0x0C: out += "\\f"; break;
          case 0x0D: out += "\\r"; break;
          case 0x22: out += "\\\""; break;
          case 0x5C: out += "\\\\"; break;
          default:
            if (c < 0x20) {
              out += "\\u00";
              out.push_back(kHex[c >> 4]);
              out.push_back(kHex[c & 0xF]);
            } else {
              out.push_back(ch);
            }
        }
      }
      out.push_back('"');
      return {};
    }
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        ZV_TRY_STATUS(EncodeInto(e, depth + 1, out));
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : v.as_object()) {
        if (!IsValidKey(k)) return BadRequest("cjson: object key must match [a-z0-9_]+");
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out += k;
        out += "\":";
        ZV_TRY_STATUS(EncodeInto(member, depth + 1, out));
      }
      out.push_back('}');
      return {};
    }
    case Value::Kind::Record:
      // A record counts as the value it turns into, so it keeps the same depth rather than adding
      // a level.
      return EncodeInto(v.as_record().JSONValue(), depth, out);
  }
  return BadRequest("cjson: unsupported type");
}

// The strict parser: one cursor over bytes already known to be UTF-8.
class JsonParser {
 public:
  // Keeps only a view, so the input must outlive the parser.
  explicit JsonParser(std::string_view in) : in_(in) {}

  Result<Value> Top() {
    Value v;
    ZV_TRY_STATUS(ParseValue(0, v));
    SkipWS();
    if (pos_ < in_.size()) return Fail("trailing data");
    return v;
  }

 private:
  static constexpr int kEnd = -1;
  // Bytes are returned as 0 to 255, so kEnd cannot be mistaken for one.
  int Peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd; }
  void SkipWS() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  static zv::Error Fail(std::string_view detail) { return BadRequest("invalid JSON: " + std::string(detail)); }

  zv::Error Literal(std::string_view word, Value v, Value& out) {
    if (in_.substr(pos_, word.size()) != word) return Fail("expected " + std::string(word));
    pos_ += word.size();
    out = std::move(v);
    return {};
  }

  // The first character alone picks the parser; a minus sign matches none, so negative numbers
  // fail here. Leading whitespace is skipped, trailing whitespace is left to the caller.
  zv::Error ParseValue(int depth, Value& out) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    SkipWS();
    int c = Peek();
    if (c == '"') {
      std::string s;
      ZV_TRY_STATUS(ParseString(s));
      out = Value(std::move(s));
      return {};
    }
    if (c >= '0' && c <= '9') return ParseInt(out);
    if (c == '[') return ParseArray(depth, out);
    if (c == '{') return ParseObject(depth, out);
    if (c == 't') return Literal("true", Value(true), out);
    if (c == 'f') return Literal("false", Value(false), out);
    if (c == 'n') return Literal("null", Value(), out);
    return Fail("unexpected character");
  }

  zv::Error ParseInt(Value& out) {
    int64_t n = 0;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        int d = in_[pos_] - '0';
        // Tests before multiplying, so n cannot pass the limit or overflow. At the last digit of
        // 9007199254740992, n is 900719925474099 while (kMaxSafeInt - 2) / 10 is one less, so the
        // number is refused.
        if (n > (kMaxSafeInt - d) / 10) return Fail("integer exceeds 2^53-1");
        n = n * 10 + d;
        ++pos_;
      }
    }
    // A leading 0 is consumed alone, so the second digit of 07 is caught here.
    int c = Peek();
    if (c == '.' || (c >= '0' && c <= '9') || c == 'e' || c == 'E')
      return Fail("only non-negative integers without leading zeros, fractions or exponents are allowed");
    out = Value(n);
    return {};
  }

  // Four hexadecimal digits at pos_, or -1.
  int Hex4() {
    if (in_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_ + i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  zv::Error ParseString(std::string& s) {
    ++pos_;  // opening quotation mark
    for (;;) {
      if (pos_ >= in_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Fail("unescaped control character");
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return Fail("bad escape");
      char e = in_[pos_++];
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          int u = Hex4();
          if (u < 0) return Fail("bad \\u escape");
          // A high surrogate is accepted only with a low one escaped straight after it. For the
          // escapes D83D and DE00 the parts are 0x3D << 10 and 0x200, which with 0x10000 give
          // 0x1F600.
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return Fail("lone surrogate");
            pos_ += 2;
            int lo = Hex4();
            if (lo < 0) return Fail("bad \\u escape");
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail("lone surrogate");
            AppendUtf8(s, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00));
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return Fail("lone surrogate");
          } else {
            AppendUtf8(s, static_cast<uint32_t>(u));
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  zv::Error ParseArray(int depth, Value& out) {
    ++pos_;
    Array arr;
    SkipWS();
    if (Peek() == ']') {
      ++pos_;
      out = Value(std::move(arr));
      return {};
    }
    for (;;) {
      Value e;
      ZV_TRY_STATUS(ParseValue(depth + 1, e));
      arr.push_back(std::move(e));
      SkipWS();
      int c = Peek();
      if (c == ']') {
        ++pos_;
        out = Value(std::move(arr));
        return {};
      }
      if (c != ',') return Fail("expected , or ]");
      // After a comma another value must follow, so [1,] fails in ParseValue at the bracket.
      ++pos_;
    }
  }

  zv::Error ParseObject(int depth, Value& out) {
    ++pos_;
    Object obj;
    SkipWS();
    if (Peek() == '}') {
      ++pos_;
      out = Value(std::move(obj));
      return {};
    }
    for (;;) {
      SkipWS();
      if (Peek() != '"') return Fail("expected object key");
      std::string key;
      ZV_TRY_STATUS(ParseString(key));
      // Both key checks run on the decoded text, so a key that spells the letter a as an escape
      // collides with a plain "a" and is refused as a duplicate.
      if (!IsValidKey(key)) return Fail("object key must match [a-z0-9_]+");
      if (obj.count(key)) return Fail("duplicate object key");
      SkipWS();
      if (Peek() != ':') return Fail("expected :");
      ++pos_;
      Value member;
      ZV_TRY_STATUS(ParseValue(depth + 1, member));
      obj.emplace(std::move(key), std::move(member));
      SkipWS();
      int c = Peek();
      if (c == '}') {
        ++pos_;
        out = Value(std::move(obj));
        return {};
      }
      if (c != ',') return Fail("expected , or }");
      ++pos_;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The decode table, built once: 0..63 for alphabet characters, -1 otherwise.
const std::array<int8_t, 256>& B64Table() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // Zero is the value of A, so characters outside the alphabet need a different mark.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

bool IsValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<Bytes> CJSON(const Value& v) {
  std::string out;
  out.reserve(128);
  ZV_TRY_STATUS(EncodeInto(v, 0, out));
  return out;
}

Result<std::string> CJSONString(const Value& v) { return CJSON(v); }

// Encodes o without the member named skip, and cuts out back to its former length on failure so
// that text the caller already put there stays intact. Only the top level is filtered; a nested
// member of the same name is kept. Members start at depth 1, as they would inside EncodeInto.
Status CJSONAppendObjectWithout(const Object& o, std::string_view skip, std::string& out) {
  size_t start = out.size();
  out.push_back('{');
  bool first = true;
  for (const auto& [k, member] : o) {
    if (k == skip) continue;
    if (!IsValidKey(k)) {
      out.resize(start);
      return BadRequest("cjson: object key must match [a-z0-9_]+");
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += k;
    out += "\":";
    if (Status s = EncodeInto(member, 1, out)) {
      out.resize(start);
      return s;
    }
  }
  out.push_back('}');
  return {};
}

Result<Value> ParseJSON(std::string_view input) {
  // JsonParser copies string bytes of 0x80 and above without looking at them again, so this check
  // has to come first.
  if (!ValidUTF8(input)) return BadRequest("invalid UTF-8");
  return JsonParser(input).Top();
}

Result<Value> CJSONParse(std::string_view input) {
  ZV_ASSIGN_OR_RETURN(Value v, ParseJSON(input));
  // The parser accepts whitespace and escapes that the encoder would not write: {"a": 1} parses,
  // but encodes again without the space and is refused.
  auto again = CJSON(v);
  if (!again.ok() || *again != input) return BadRequest("cjson: input is not canonical");
  return v;
}

std::string B64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back(kB64[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // No padding is written: one leftover byte gives two characters, two give three. The byte 4D is
  // shifted to 4D0000, whose top two groups of six bits are 19 and 16, the text TQ.
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
  }
  return out;
}

Result<Bytes> B64Decode(std::string_view text) {
  const auto& t = B64Table();
  for (char c : text)
    if (t[static_cast<unsigned char>(c)] < 0) return BadRequest("invalid base64url character");
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return BadRequest("invalid base64url length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // Old bits may shift out at the top of acc; only the low bits still pending matter.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<uint32_t>(t[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so that each byte string has one text. TQ leaves 1232 & 15 = 0 and
  // gives 4D; TR leaves 1 and is refused, though it would give the same byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return BadRequest("non-canonical base64url trailing bits");
  return out;
}

// The name appears only in the length message; a bad character or text length is reported by
// B64Decode without it.
Result<Bytes> B64DecodeLength(std::string_view text, size_t n, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(Bytes b, B64Decode(text));
  if (b.size() != n) return BadRequestf("{} must be {} bytes", name, n);
  return b;
}

Bytes SHA256(std::string_view bytes) {
  Bytes out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string SHA256B64(std::string_view bytes) { return B64Encode(SHA256(bytes)); }

}  // namespace zv::zvv1
