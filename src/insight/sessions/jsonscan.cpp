/*
 * Checks that a text is exactly one JSON value and gives it out as a raw slice, leaving strings,
 * integers and nested values to be decoded on demand. Whole runs a Validator over the text once,
 * which also records in thread-local storage where each string and container ends. detail::End
 * looks those ends up by address while members and elements are walked, and scans for them when
 * there is no record. The decoders and End do not check syntax, so they must be given text that
 * Whole has accepted.
 */
#include "insight/sessions/jsonscan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strutil/strutil.h"

namespace zv::sessions::jsonscan {
namespace {

// Containers that may be open at once; the next opening bracket fails, even that of an empty
// container.
constexpr int kMaxDepth = 10000;

// Most of a transcript's bytes lie inside strings (texts, tool outputs):
// the scans below skip over them sixteen bytes at a time to the next byte
// that matters, and look at that one alone.
#if defined(__SSE2__)
inline unsigned StopMask16(const char* p, bool controls, bool nests) {
  // Sixteen bytes must be readable at p, with no alignment needed. Bit k of the result stands for
  // p[k].
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // The unsigned maximum with 0x1f stays 0x1f only for bytes up to 0x1f. A signed comparison would
  // also catch bytes from 0x80 up, which are ordinary UTF-8 text.
  if (controls)  // bytes up to 0x1f
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
  if (nests) {
    // '[' (0x5b) and ']' (0x5d), '{' (0x7b) and '}' (0x7d): bit 5 cleared,
    // then 0x5b or 0x5d.
    const __m128i f = _mm_andnot_si128(_mm_set1_epi8(0x20), v);
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8(0x5b)),
                                     _mm_cmpeq_epi8(f, _mm_set1_epi8(0x5d))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first j at or after from where s[j] is '"' or a backslash (or, with
// controls, a byte below 0x20; with nests, a bracket or brace); s.size()
// when there is none.
inline size_t NextStop(std::string_view s, size_t j, bool controls, bool nests) {
#if defined(__SSE2__)
  while (j + 16 <= s.size()) {
    // The lowest set bit is the earliest byte. The mask is tested first because __builtin_ctz is
    // undefined for zero.
    if (unsigned m = StopMask16(s.data() + j, controls, nests)) return j + __builtin_ctz(m);
    j += 16;
  }
#endif
  // The last bytes, fewer than sixteen, are checked one by one so that no load reads past the end.
  for (; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"' || c == '\\' || (controls && c < 0x20) ||
        (nests && (c == '{' || c == '}' || c == '[' || c == ']')))
      return j;
  }
  return s.size();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where each string and container of the text validated last on this
// thread ends, by its start: the member and element walks that follow a
// validation look an end up here instead of scanning the value again.
struct Spans {
  // Null while there is no usable record, which sends End to its scan.
  const char* base = nullptr;
  size_t len = 0;
  std::vector<std::pair<uint32_t, uint32_t>> at;  // (start, end) by start
};
// Each validation replaces the record of the one before on its thread. Since it is keyed by
// address, a buffer refilled with other text must be validated again before its values are walked.
thread_local Spans t_spans;

// Serves one text: the constructor withdraws the previous record, Run fills a new one and the
// destructor publishes it if the text was valid.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {
    spans_.base = nullptr;
    spans_.len = 0;
    spans_.at.clear();
    // Offsets are kept in 32 bits. A longer text is still validated, but nothing is recorded and
    // End scans it.
    record_ = s.size() < (size_t{1} << 31);
  }
  ~Validator() {
    if (ok_ && record_) {
      spans_.base = s_.data();
      spans_.len = s_.size();
    } else {
      spans_.at.clear();
    }
  }

  // Writes *out only on success, and without the surrounding whitespace.
  Error Run(Raw* out) {
    size_t i = detail::SkipSpace(s_, 0);
    if (i >= s_.size()) return Error::New("json: unexpected end of JSON input");
    size_t start = i;
    if (!value(i)) return Failure();
    size_t end = i;
    i = detail::SkipSpace(s_, i);
    // For the text "1 2" the value ends at 1, the space is skipped and the error names '2' at
    // offset 2.
    if (i < s_.size()) {
      bad_ = i;
      what_ = "after top-level value";
      return Failure();
    }
    out->text = s_.substr(start, end - start);
    out->kind = detail::KindAt(s_[start]);
    ok_ = true;
    return {};
  }

 private:
  // Formerly `err`.
  Error Failure() const {
    // Running out of input is reported as such whatever what_ says, so the scanners may fail with
    // a position at or past the end.
    if (bad_ >= s_.size()) return Error::New("json: unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[bad_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                              : fmt::format("'\\x{:02x}'", c);
    return Error::New(fmt::format("json: invalid character {} {} (offset {})", shown, what_, bad_));
  }
  bool Fail(size_t at, const char* what) {
    bad_ = at;
    what_ = what;
    return false;
  }

  // One value at i, without recursion: the open containers are kept on a
  // stack of their own, so a line nested thousands deep costs heap bytes,
  // not the thread's stack (a helper thread may have only 512 KiB).
  bool value(size_t& i) {
    std::string open;  // '{' or '[' per open container, innermost last
    std::vector<size_t> opened;  // their entries among the spans
    size_t j = i;
    enum class Next { Value, Key, After } next = Next::Value;
    // Value expects a value, Key expects a key with its colon, and After decides what may follow a
    // finished value: a comma, the matching close or, with nothing open, the end.
    while (true) {
      switch (next) {
        case Next::Value: {
          if (j >= s_.size()) return Fail(j, "looking for beginning of value");
          char c = s_[j];
          if (c == '{' || c == '[') {
            if (open.size() + 1 > static_cast<size_t>(kMaxDepth))
              return Fail(j, "exceeding max depth");
            char close = c == '{' ? '}' : ']';
            // Empty containers are finished here because a closing bracket is not accepted in the
            // Value or Key state. That is also how a trailing comma, as in [1,], is refused.
            size_t k = detail::SkipSpace(s_, j + 1);
            if (k < s_.size() && s_[k] == close) {
              Span(j, k + 1);
              j = k + 1;
              next = Next::After;
              break;
            }
            // The index is taken before Span appends the entry. The end stays 0 until the close is
            // seen, which keeps the list sorted by start: [1,"a"] records (0,0), then (3,6), and
            // the closing bracket turns the first into (0,7).
            opened.push_back(spans_.at.size());
            Span(j, 0);
            open.push_back(c);
            j = k;
            next = c == '{' ? Next::Key : Next::Value;
            break;
          }
          // A byte that can start no value also goes to ScanNumber, which reports it.
          bool ok = c == '"'   ? ScanString(j)
                    : c == 't' ? Literal(j, "true")
                    : c == 'f' ? Literal(j, "false")
                    : c == 'n' ? Literal(j, "null")
                               : ScanNumber(j);
          if (!ok) return false;
          next = Next::After;
          break;
        }
        case Next::Key:
          if (j >= s_.size() || s_[j] != '"')
            return Fail(j, "looking for beginning of object key string");
          if (!ScanString(j)) return false;
          j = detail::SkipSpace(s_, j);
          if (j >= s_.size() || s_[j] != ':') return Fail(j, "after object key");
          j = detail::SkipSpace(s_, j + 1);
          next = Next::Value;
          break;
        case Next::After: {
          if (open.empty()) {
            i = j;
            return true;
          }
          const bool object = open.back() == '{';
          j = detail::SkipSpace(s_, j);
          if (j < s_.size() && s_[j] == ',') {
            j = detail::SkipSpace(s_, j + 1);
            next = object ? Next::Key : Next::Value;
          } else if (j < s_.size() && s_[j] == (object ? '}' : ']')) {
            ++j;
            if (record_) spans_.at[opened.back()].second = static_cast<uint32_t>(j);
            opened.pop_back();
            open.pop_back();
          } else {
            return Fail(j, object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

  // Fails at the first byte that differs, so "trux" is reported at offset 3 while "tru" counts as
  // unexpected end.
  bool Literal(size_t& i, std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i + k >= s_.size() || s_[i + k] != word[k]) return Fail(i + k, "in literal");
    }
    i += word.size();
    return true;
  }

  // Formerly `number`.
  bool ScanNumber(size_t& i) {
    size_t j = i;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (j >= s_.size()) return Fail(j, "in numeric literal");
    // Nothing may follow a leading zero as part of the integer: in [01] the number ends after 0
    // and the After state refuses the 1.
    if (s_[j] == '0') {
      ++j;
    } else if (s_[j] >= '1' && s_[j] <= '9') {
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    } else {
      // If j has not moved there was no minus sign, so the byte did not begin a number at all.
      return Fail(j, j == i ? "looking for beginning of value" : "in numeric literal");
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return Fail(j, "after decimal point");
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return Fail(j, "in exponent");
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    i = j;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Formerly `string`.
  bool ScanString(size_t& i) {
    // i is at the opening quote and ends up just past the closing one. It is left alone on
    // failure.
    const size_t start = i;
    size_t j = i + 1;
    while (true) {
      j = NextStop(s_, j, true, false);
      if (j >= s_.size()) return Fail(j, "in string literal");
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c < 0x20) return Fail(j, "in string literal");
      if (c == '\\') {
        ++j;
        if (j >= s_.size()) return Fail(j, "in string escape code");
        char e = s_[j];
        if (e == 'u') {
          // Only the four digits are checked here; whether surrogates pair up is left to
          // DecodeInto.
          for (int k = 1; k <= 4; ++k)
            if (j + k >= s_.size() || Hex(s_[j + k]) < 0) return Fail(j + k, "in \\u hexadecimal character escape");
          // j is at the 'u', so five steps lead past the last digit; continue avoids the extra
          // step below.
          j += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return Fail(j, "in string escape code");
      }
      // Steps over the escaped character, so that an escaped quote does not end the string.
      ++j;
    }
    i = j + 1;
    Span(start, i);
    return true;
  }

  void Span(size_t start, size_t end) {
    if (record_) spans_.at.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
  }

  std::string_view s_;
  size_t bad_ = 0;
  const char* what_ = "";
  Spans& spans_ = t_spans;
  bool record_ = false;
  bool ok_ = false;
};

// Has no answer for a byte that is not a hex digit; ScanString has already ruled those out.
int Hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The digits 00e9 give 0, 0, 14 and then 14 * 16 + 9 = 233.
unsigned Hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(Hexv(s[i + k]));
  return v;
}

// Takes the string with its quotes and replaces what *out held. Runs without a backslash are
// copied whole.
void DecodeInto(std::string_view quoted, std::string* out) {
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
    // A validated string cannot end in a lone backslash, so this byte exists.
    char e = s[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        char32_t cp = Hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            char32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate with no high one before it stands for no character.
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

// The result points into text, which must outlive it. The ends are published when v is destroyed
// on return, ready for the walks that follow.
Result<Raw> Whole(std::string_view text) {
  Raw r;
  Validator v(text);
  if (Error err = v.Run(&r)) return err;
  return r;
}

// The kind is not checked: s must be a String, as the first and last byte are dropped as quotes.
std::string String(const Raw& s) {
  std::string out;
  DecodeInto(s.text, &out);
  return out;
}

bool Bool(const Raw& b) { return b.kind == Kind::Bool && b.text[0] == 't'; }

bool Int64(const Raw& n, int64_t* out) {
  if (n.kind != Kind::Number) return false;
  const char* b = n.text.data();
  const char* e = b + n.text.size();
  // Stops at the first byte that is not part of an integer, so 1.5 and 1e3 fail the p == e test
  // and overflow fails by ec. *out may already hold the leading digits by then, so it counts only
  // when true is returned.
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

namespace detail {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The first byte settles the kind only in validated text, since whatever is left over is taken for
// a number.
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

// Returns the offset just past the value that starts at s[i]; i must be at its first byte, not at
// whitespace.
size_t End(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"' || c == '{' || c == '[') {
    const Spans& sp = t_spans;
    const char* p = s.data() + i;
    // s may be a slice of the validated text, so positions are compared as addresses and the end
    // found is turned back into an offset in s.
    if (sp.base != nullptr && p >= sp.base && p < sp.base + sp.len) {
      const uint32_t off = static_cast<uint32_t>(p - sp.base);
      auto it = std::lower_bound(sp.at.begin(), sp.at.end(), off,
                                 [](const std::pair<uint32_t, uint32_t>& e, uint32_t v) { return e.first < v; });
      if (it != sp.at.end() && it->first == off && it->second != 0) {
        const char* e = sp.base + it->second;
        // An end that lies beyond s is not used; the scan below takes over.
        if (e <= s.data() + s.size()) return static_cast<size_t>(e - s.data());
      }
    }
  }
  if (c == '"') {
    size_t j = i + 1;
    while (true) {
      size_t q = NextStop(s, j, false, false);
      if (s[q] == '"') return q + 1;
      // Skips the backslash and the character it escapes, so an escaped quote is passed over.
      j = q + 2;
    }
  }
  if (c == '{' || c == '[') {
    // Both bracket kinds share one count, which is enough because validated text pairs them
    // properly. In {"a":[1]} it goes 1, 2, 1, 0 and the result is 9.
    int depth = 0;
    size_t j = i;
    while (true) {
      size_t k = NextStop(s, j, false, true);
      char d = s[k];
      if (d == '\\') {  // only inside a string, which the '"' case skips
        j = k + 2;
        continue;
      }
      if (d == '"') {
        // Jumping over the whole string keeps brackets inside it out of the count. The call goes
        // one level deep, as a string holds no values.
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
  // Numbers and literals have no recorded end; they run to the next delimiter, whitespace or the
  // end of s.
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !IsSpace(s[j])) ++j;
  return j;
}

std::string DecodeKey(std::string_view quoted) {
  std::string out;
  DecodeInto(quoted, &out);
  return out;
}

}  // namespace detail
}  // namespace zv::sessions::jsonscan
