/*
 * Parses a proposal into a tree and walks it for forbidden keys and excessive nesting.
 * CheckEnvelope runs the steps in order and returns at the first refusal: Reader builds the Value
 * tree, FirstTooDeep locates containers that Reader cut off, and FindForbidden walks the tree with
 * the rules from Policy(). Where a member's string itself holds JSON, EmbeddedJSON parses it with
 * a fresh Reader and the result replaces the string, so the same walk covers both. Paths start at
 * "proposal" and grow by one segment on the way down.
 */
#include "core/proposalpolicy/envelope.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strutil/strutil.h"
#include "core/proposalpolicy/chars.h"
#include "core/proposalpolicy/policy.h"

namespace zv::proposalpolicy {

std::string RefusalError::Error() const { return Code + ": " + Message; }

namespace {

// The registry's limits: the envelope's own containers nest at most 31
// levels, and nesting reached through embedded documents at most 32.
constexpr int kEnvelopeDepth = 31;
// Depths count from 0 at the root, so containers at walk depths 0 to 31 pass and one at 32 is
// refused.
constexpr int kWalkDepth = 32;

// kTooDeep stands for a container whose syntax was checked but whose contents were dropped.
enum class Kind { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5, kTooDeep = 6 };

struct Value;
struct Member;
// str holds a string's decoded text or a number's source text. The value of a boolean is not kept,
// since the screening needs only its kind.
struct Value {
  Kind kind = Kind::kNull;
  std::string str;
  std::vector<Value> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Value value;
};

// An array index key: 1 to 10 digits, no leading zero but "0", at most
// 4294967294.
bool ArrayIndex(std::string_view k, unsigned long long* n) {
  // Ten digits at most keep v far from overflow before the range test. "0" and "10" are indices;
  // "01" and "4294967295" are ordinary keys.
  if (k.empty() || k.size() > 10) return false;
  if (k.size() > 1 && k[0] == '0') return false;
  unsigned long long v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 4294967294ULL) return false;
  *n = v;
  return true;
}

// ECMAScript property order: array indices ascending, then the other keys
// in the order they first occurred.
void SortMembers(std::vector<Member>* members) {
  // Keys "b", "10", "2", "a" come out as "2", "10", "b", "a". The order matters because the walk
  // reports the first finding it meets. Two ordinary keys compare as equal, so only a stable sort
  // keeps their order.
  std::stable_sort(members->begin(), members->end(), [](const Member& a, const Member& b) {
    unsigned long long x = 0, y = 0;
    bool ia = ArrayIndex(a.key, &x), ib = ArrayIndex(b.key, &y);
    if (ia && ib) return x < y;
    return ia && !ib;
  });
}

// A strict RFC 8259 reader that keeps numbers as text, keeps member order
// and reads containers at or beyond its depth limit only to check their
// syntax.
class Reader {
 public:
  // Only a view is held: the text must outlive the reader. The Values it fills own their strings.
  Reader(std::string_view s, int limit) : s_(s), limit_(limit) {}

  bool ReadDocument(Value* out) {
    SkipWS();
    if (!ReadValue(0, out)) return false;
    SkipWS();
    return i_ == s_.size();
  }
  bool cut() const { return cut_; }

 private:
  bool ReadValue(int depth, Value* out) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '[' || c == '{') {
      // This test also bounds the recursion through ReadArray and ReadObject. With a limit of 0
      // even the root container is cut.
      if (depth >= limit_) {
        cut_ = true;
        out->kind = Kind::kTooDeep;
        return SkipContainer();
      }
      return c == '[' ? ReadArray(depth, out) : ReadObject(depth, out);
    }
    return ReadScalar(out);
  }

  bool ReadArray(int depth, Value* out) {
    out->kind = Kind::kArray;
    ++i_;
    SkipWS();
    // The empty array is accepted only here. After a comma a value must follow, so "[1,]" fails.
    if (Peek(']')) return ++i_, true;
    for (;;) {
      SkipWS();
      Value item;
      if (!ReadValue(depth + 1, &item)) return false;
      out->items.push_back(std::move(item));
      SkipWS();
      if (Peek(',')) {
        ++i_;
        continue;
      }
      if (Peek(']')) return ++i_, true;
      return false;
    }
  }

  bool ReadObject(int depth, Value* out) {
    out->kind = Kind::kObject;
    ++i_;
    SkipWS();
    if (Peek('}')) return ++i_, true;
    std::unordered_map<std::string, size_t> seen;
    for (;;) {
      SkipWS();
      std::string key;
      if (!Peek('"') || !ReadString(&key)) return false;
      SkipWS();
      if (!Peek(':')) return false;
      ++i_;
      SkipWS();
      Value v;
      if (!ReadValue(depth + 1, &v)) return false;
      // seen maps a key to its index in members, which holds only while members stay in arrival
      // order; sorting therefore waits until the closing brace.
      auto [it, fresh] = seen.emplace(key, out->members.size());
      if (fresh) {
        out->members.push_back(Member{std::move(key), std::move(v)});
      } else {
        out->members[it->second].value = std::move(v);  // the later value, at the first place
      }
      SkipWS();
      if (Peek(',')) {
        ++i_;
        continue;
      }
      if (Peek('}')) break;
      return false;
    }
    ++i_;
    SortMembers(&out->members);
    return true;
  }

  // Checks the syntax of the container at i_ without keeping it, with its
  // own stack so hostile nesting costs no recursion.
  bool SkipContainer() {
    // Holds the closing bracket due for each open container. The function returns as soon as it
    // empties, so back() is valid wherever it is read.
    std::vector<char> closers;
    bool wantValue = true;
    for (;;) {
      SkipWS();
      if (i_ >= s_.size()) return false;
      if (wantValue) {
        char c = s_[i_];
        if (c == '[' || c == '{') {
          ++i_;
          closers.push_back(c == '[' ? ']' : '}');
          SkipWS();
          // An empty container is complete at once and counts as a value just read. Otherwise
          // wantValue stays true for the first element, or for the value behind the first key.
          if (Peek(closers.back())) {
            ++i_;
            closers.pop_back();
            wantValue = false;
          } else if (c == '{' && !KeyColon()) {
            return false;
          }
          if (closers.empty()) return true;
          continue;
        }
        // Strings are decoded even though they are dropped, so a bad escape below the limit still
        // fails the document.
        Value ignored;
        if (!ReadScalar(&ignored)) return false;
        wantValue = false;
        continue;
      }
      if (Peek(',')) {
        ++i_;
        if (closers.back() == '}') {
          SkipWS();
          if (!KeyColon()) return false;
        }
        wantValue = true;
        continue;
      }
      if (!Peek(closers.back())) return false;
      ++i_;
      closers.pop_back();
      if (closers.empty()) return true;
    }
  }

  bool KeyColon() {
    std::string key;
    if (!Peek('"') || !ReadString(&key)) return false;
    SkipWS();
    if (!Peek(':')) return false;
    ++i_;
    return true;
  }

  bool ReadScalar(Value* out) {
    // Callers make sure that i_ is inside the text.
    char c = s_[i_];
    if (c == '"') {
      out->kind = Kind::kString;
      return ReadString(&out->str);
    }
    if (Literal("true") || Literal("false")) {
      out->kind = Kind::kBool;
      return true;
    }
    if (Literal("null")) {
      out->kind = Kind::kNull;
      return true;
    }
    out->kind = Kind::kNumber;
    return ReadNumber(&out->str);
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    size_t b = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > b;
  }

  // Stops at the first character that cannot continue the number. "01" reads as "0", and the
  // caller then refuses the "1" because it expects a comma, a closer or the end.
  bool ReadNumber(std::string* out) {
    size_t b = i_;
    if (Peek('-')) ++i_;
    if (Peek('0')) {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek('.')) {
      ++i_;
      if (!Digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!Digits()) return false;
    }
    out->assign(s_.substr(b, i_ - b));
    return true;
  }

  bool Hex4(unsigned* v) {
    // i_ never exceeds the size, so the subtraction cannot wrap. The position moves only when all
    // four digits are valid.
    if (s_.size() - i_ < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      *v = *v * 16 + d;
    }
    i_ += 4;
    return true;
  }

  // At the opening quote. A lone surrogate escape reads as U+FFFD.
  bool ReadString(std::string* out) {
    ++i_;
    out->clear();
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned u = 0;
          if (!Hex4(&u)) return false;
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned lo = 0;
            if (s_.substr(i_, 2) == "\\u") {
              size_t save = i_;
              i_ += 2;
              if (Hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // Goes back to the second escape so that the loop reads it on its own; only the
                // first half becomes U+FFFD.
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
          }
          strutil::AppendRune(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void SkipWS() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int limit_;
  bool cut_ = false;
};

bool PlainSegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '-';
}

std::string KeySegment(std::string_view key) {
  const long long max = Policy().doc.forbiddenKeys.maxKeyLength;
  // Plain characters are ASCII, so bytes equal code points here. Key a gives .a, while an empty
  // key or one with a dot goes in brackets, which keeps the path unambiguous.
  if (!key.empty() && static_cast<long long>(key.size()) <= max &&
      std::all_of(key.begin(), key.end(), PlainSegmentChar)) {
    return "." + std::string(key);
  }
  if (static_cast<long long>(strutil::RuneCount(key)) > max) return "[\u2026]";
  return "[" + JSStringify(key) + "]";
}

bool FirstTooDeep(const Value& v, const std::string& path, std::string* out) {
  if (v.kind == Kind::kTooDeep) {
    *out = path;
    return true;
  }
  for (size_t k = 0; k < v.items.size(); ++k) {
    if (FirstTooDeep(v.items[k], path + "[" + std::to_string(k) + "]", out)) return true;
  }
  for (const Member& m : v.members) {
    if (FirstTooDeep(m.value, path + KeySegment(m.key), out)) return true;
  }
  return false;
}

// A string member value that holds a JSON document, under up to three
// layers of string encoding.
bool EmbeddedJSON(std::string s, int limit, Value* out) {
  // One parse more than the string layers allowed: three may yield strings and the fourth must
  // yield the container.
  const int attempts = static_cast<int>(Policy().doc.forbiddenKeys.percentDecodeRounds) + 1;
  for (int a = 0; a < attempts; ++a) {
    Runes r = ToRunes(s);
    size_t b = 0;
    while (b < r.size() && IsJSSpace(r[b])) ++b;
    // Turns away ordinary text before any parsing, and bare numbers and literals too, which hold
    // no keys.
    if (b == r.size() || (r[b] != U'{' && r[b] != U'[' && r[b] != U'"')) return false;
    // Leading ECMAScript space, U+FEFF included, has to go first, because SkipWS accepts only the
    // four JSON space characters.
    std::string text = FromRunes(RunesView(r).substr(b));
    Reader rd(text, limit);
    Value v;
    if (!rd.ReadDocument(&v)) return false;
    if (v.kind != Kind::kString) {
      *out = std::move(v);
      return true;
    }
    s = std::move(v.str);
  }
  return false;
}

struct KeyFinding {
  std::string Reason;  // "too_deep" or "forbidden"
  std::string Path;
};

// Depth-first search that stops at the first finding and fills f only then. The tree is not const
// because embedded documents are put into it.
bool FindForbidden(Value& v, int depth, const std::string& path, KeyFinding* f) {
  const bool container = v.kind == Kind::kArray || v.kind == Kind::kObject || v.kind == Kind::kTooDeep;
  if (container && depth >= kWalkDepth) {
    *f = {"too_deep", path};
    return true;
  }
  if (v.kind == Kind::kArray) {
    for (size_t k = 0; k < v.items.size(); ++k) {
      if (FindForbidden(v.items[k], depth + 1, path + "[" + std::to_string(k) + "]", f)) return true;
    }
    return false;
  }
  if (v.kind != Kind::kObject) return false;
  const Rules& rules = Policy();
  for (Member& m : v.members) {
    // Comes before the key test, so a member such as "token": 5 passes whatever its key.
    if (m.value.kind == Kind::kNumber) continue;
    std::string q = path + KeySegment(m.key);
    if (IsForbiddenKey(m.key)) {
      *f = {"forbidden", q};
      return true;
    }
    if (m.value.kind == Kind::kString && rules.contentFields.count(m.key) == 0) {
      Value embedded;
      // The embedded root will be walked at depth + 1, so the reader gets what is left of the
      // walk's limit. At depth 31 that is 0: the root comes back as kTooDeep and the call below
      // refuses it at depth 32.
      if (EmbeddedJSON(m.value.str, kWalkDepth - depth - 1, &embedded)) {
        m.value = std::move(embedded);
        q += "#json";
      }
    }
    if (FindForbidden(m.value, depth + 1, q, f)) return true;
  }
  return false;
}

RefusalError TooDeep(const std::string& path) {
  return {std::string(kInvalidCode), path, path + " nests deeper than Vendra accepts"};
}

}  // namespace

std::optional<RefusalError> CheckEnvelope(std::string_view document) {
  const std::string root = "proposal";
  // Done before parsing, as Reader copies bytes at or above 0x80 into strings unchecked.
  if (!strutil::ValidUTF8(document)) {
    return RefusalError{std::string(kInvalidCode), root, "proposal is not valid UTF-8"};
  }
  Reader reader(document, kEnvelopeDepth);
  Value doc;
  if (!reader.ReadDocument(&doc)) {
    return RefusalError{std::string(kInvalidCode), root, "proposal is not a JSON document"};
  }
  // The flag alone does not refuse: a cut container may have been replaced by a later duplicate of
  // its key. Only one still in the tree counts; otherwise the walk goes on.
  if (reader.cut()) {
    std::string path;
    if (FirstTooDeep(doc, root, &path)) return TooDeep(path);
  }
  KeyFinding f;
  if (!FindForbidden(doc, 0, root, &f)) return std::nullopt;
  if (f.Reason == "too_deep") return TooDeep(f.Path);
  return RefusalError{std::string(kForbiddenFieldCode), f.Path,
                      f.Path + " is not accepted: proposals carry reviewed overlays only, never raw "
                               "session data"};
}

}  // namespace zv::proposalpolicy
