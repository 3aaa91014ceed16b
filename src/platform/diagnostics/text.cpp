// UTF-8 handling and matching helpers of the redactors.
#include <cstring>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/internal.h"

namespace zv::diagnostics::internal {

// Wraps the strutil decoder so that a malformed sequence still yields a length. A failed decode
// gives U+FFFD and length 1, so a loop that adds the result to i moves on by one bad byte and
// tries again from the next. invalid may be null; it is what tells a bad byte from a U+FFFD really
// present in the text.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp, bool* invalid) {
  char32_t c;
  const size_t n = strutil::DecodeRune(s.substr(i), &c);
  if (invalid) *invalid = n == 0;
  if (n == 0) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = static_cast<uint32_t>(c);
  return n;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so a nonzero result means at least
      // one is not ASCII. The code below then steps byte by byte up to it.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The eight-byte loop can end exactly at n, where s[i] would be out of range.
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    bool invalid;
    i += DecodeRune(s, i, &cp, &invalid);
    if (invalid) return false;
  }
  return true;
}

void AppendRune(std::string* out, uint32_t cp) { strutil::AppendRune(out, cp); }

ByteMap::ByteMap(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts) {
    if (!IsValidUTF8(t)) {
      active_ = true;
      break;
    }
  }
  if (!active_) return;
  // Blocks of 256 code points in plane 16 that the input already uses.
  bool used[256] = {};
  for (std::string_view t : texts) {
    for (size_t i = 0; i < t.size();) {
      // In UTF-8 the code points from U+100000 up all begin with byte 0xF4, so memchr can jump
      // from one candidate to the next.
      const void* p = std::memchr(t.data() + i, 0xF4, t.size() - i);
      if (!p) break;
      i = static_cast<size_t>(static_cast<const char*>(p) - t.data());
      uint32_t cp;
      bool invalid;
      size_t len = DecodeRune(t, i, &cp, &invalid);
      // The index is the block number within the plane: U+10E081 marks block 0xE0.
      if (!invalid && cp >= 0x100000) used[(cp - 0x100000) >> 8] = true;
      i += len;
    }
  }
  // The last block holds the noncharacters U+10FFFE and U+10FFFF: not used.
  for (int k = 0xFE; k >= 0; --k) {
    // The highest free block wins; with none used, k = 0xFE gives base_ 0x10FE00. With no free
    // block base_ is not set here, and the other methods read 0 as having no block.
    if (!used[k]) {
      base_ = 0x100000 + static_cast<uint32_t>(k) * 0x100;
      break;
    }
  }
}

// Only the upper half of the block counts, because a byte that fails to decode is 0x80 or above;
// ASCII bytes are copied as they are.
bool ByteMap::IsStandIn(uint32_t cp) const {
  return active_ && base_ != 0 && cp >= base_ + 0x80 && cp <= base_ + 0xFF;
}

std::string ByteMap::Map(std::string_view s) const {
  if (!active_) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    // Copy ASCII runs eight bytes at a time.
    size_t j = i;
    while (j + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + j, 8);
      if (w & 0x8080808080808080ULL) break;
      j += 8;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      if (i >= s.size()) break;
    }
    uint32_t cp;
    bool invalid;
    size_t len = DecodeRune(s, i, &cp, &invalid);
    if (invalid) {
      // The byte's value is the offset into the block: with base_ 0x10FE00, byte 0xE9 becomes
      // U+10FEE9, and Unmap subtracts base_ to get 0xE9 back. Without a block the byte becomes
      // U+FFFD and Unmap cannot restore it.
      AppendRune(&out, base_ != 0 ? base_ + static_cast<unsigned char>(s[i]) : 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string ByteMap::Unmap(std::string_view s) const {
  if (!active_ || base_ == 0) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const void* p = std::memchr(s.data() + i, 0xF4, s.size() - i);
    if (!p) break;
    size_t j = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    out.append(s.substr(i, j - i));
    uint32_t cp;
    size_t len = DecodeRune(s, j, &cp);
    if (IsStandIn(cp)) {
      out.push_back(static_cast<char>(cp - base_));
    } else {
      out.append(s.substr(j, len));
    }
    i = j + len;
  }
  // Copies what follows the last 0xF4, or the whole text if there was none.
  out.append(s.substr(i));
  return out;
}

struct LazyRE2::State {
  explicit State(std::string p) : pattern(std::move(p)) {}
  ~State() { delete re.load(); }
  std::string pattern;
  std::mutex mu;
  std::atomic<RE2*> re{nullptr};
};

// Keeps a second pattern only where the ASCII form differs; otherwise ascii_ stays null and get()
// uses the full one for both kinds of text. Nothing is compiled here.
LazyRE2::LazyRE2(std::string pattern) {
  std::string ascii = AsciiForm(pattern);
  if (ascii != pattern) ascii_ = std::make_shared<State>(std::move(ascii));
  full_ = std::make_shared<State>(std::move(pattern));
}

// Compiles on first use with double-checked locking. The acquire load pairs with the release
// store, so a thread that sees the pointer also sees the finished RE2. The State owns the object,
// so the reference is good only while that State lives.
const RE2& LazyRE2::get(bool ascii) const {
  State& st = ascii && ascii_ ? *ascii_ : *full_;
  RE2* r = st.re.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  std::lock_guard<std::mutex> lock(st.mu);
  // Another thread may have compiled it while this one waited for the lock. The mutex already
  // orders this load, so relaxed is enough.
  r = st.re.load(std::memory_order_relaxed);
  if (r == nullptr) {
    r = new RE2(st.pattern, PatternOptions());
    st.re.store(r, std::memory_order_release);
  }
  return *r;
}

std::string AsciiForm(std::string_view p) {
  if (p.find("\\p{") == std::string_view::npos) return std::string(p);
  // ASCII members of each class: in a class, and as a class of its own.
  // Cf, Pi and Pf have none; alone they become a class that no ASCII byte
  // matches.
  struct Class {
    std::string_view name, members, alone;
  };
  static constexpr Class kClasses[] = {
      {"L", "A-Za-z", "[A-Za-z]"},  {"N", "0-9", "[0-9]"},
      {"Z", "\\x20", "\\x20"},      {"Cc", "\\x00-\\x1f\\x7f", "[\\x00-\\x1f\\x7f]"},
      {"Cf", "", "[^\\x00-\\x7f]"}, {"Pi", "", "[^\\x00-\\x7f]"},
      {"Pf", "", "[^\\x00-\\x7f]"},
  };
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'p' && i + 2 < p.size() && p[i + 2] == '{') {
        const size_t close = p.find('}', i + 3);
        const std::string_view name = p.substr(i + 3, close - (i + 3));
        bool known = false;
        for (const Class& k : kClasses) {
          if (k.name == name) {
            // Inside brackets only the ranges are inserted, since the brackets are already there:
            // [\p{L}_] becomes [A-Za-z_], while \p{L}+ on its own becomes [A-Za-z]+.
            out += in_class ? k.members : k.alone;
            known = true;
          }
        }
        // Returning the pattern unchanged drops the partial rewrite, and LazyRE2 then sees no
        // difference and builds no ASCII variant.
        if (!known) return std::string(p);  // keep the full form
        i = close;
        continue;
      }
      // An escape is copied as a pair, so the bracket in \[ or \] does not switch in_class.
      out += c;
      out += p[++i];
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
    } else if (c == ']' && in_class) {
      in_class = false;
    }
    out += c;
  }
  return out;
}

// An empty text counts as ASCII. The second loop checks the last zero to seven bytes.
bool IsASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Room for the lazily built automata of the larger path patterns, so that
  // long or unusual texts stay on the fast automaton instead of the slower
  // fallback engine.
  o.set_max_mem(int64_t{16} << 20);
  return o;
}

// Splits the text into literals (group -1) and group references: "a${1}b" becomes "a", group 1,
// "b". A "$" without "{", or a "${" with no closing brace, stays literal.
Template::Template(std::string_view t) {
  std::string lit;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '{') {
      size_t close = t.find('}', i + 2);
      if (close != std::string_view::npos) {
        // The literal collected so far must go in before the reference, or Append would write the
        // parts out of order.
        if (!lit.empty()) parts_.push_back(Part{std::move(lit), -1});
        lit.clear();
        int g = 0;
        // The braces are expected to hold decimal digits: "${12}" gives 1, then 1 * 10 + 2 = 12.
        for (size_t k = i + 2; k < close; ++k) g = g * 10 + (t[k] - '0');
        parts_.push_back(Part{"", g});
        i = close;
        continue;
      }
    }
    lit.push_back(t[i]);
  }
  if (!lit.empty()) parts_.push_back(Part{std::move(lit), -1});
}

// m is indexed by group number, with 0 the whole match under RE2's convention, so it must reach
// the highest group the template names. A group that took no part in the match has null data and
// adds nothing.
void Template::Append(std::string* out, const re2::StringPiece* m) const {
  for (const Part& p : parts_) {
    if (p.group < 0) {
      out->append(p.literal);
    } else if (m[p.group].data() != nullptr) {
      out->append(m[p.group].data(), m[p.group].size());
    }
  }
}

}  // namespace zv::diagnostics::internal
