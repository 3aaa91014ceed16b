// Finding the matches of a rule without scanning the whole text with it.
//
// RE2's automaton reads about one byte every two or three nanoseconds, and a
// full redaction runs some thirty rules in sequence, so scanning the whole
// text once per rule would cap the throughput near 15 MiB/s. Most rules can
// only match around a rare literal (a trigger), and their matches never hold
// certain bytes (a barrier) except as a consumed first or last character.
// Such a rule is searched only in the stretches between barriers that hold a
// trigger, which finds exactly the matches of a whole-text scan: no match can
// lie outside those stretches or cross their ends, and RE2 reads the text
// around a stretch as context for "^", "$" and "\b". Nearby stretches are
// merged so that dense triggers cost one search, not many.
//
// Capture groups, when a rule's replacement needs them, are derived from the
// whole match for most rules; RE2's submatch engine costs about a microsecond
// per match, which dominates texts with many matches.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/diagnostics/internal.h"

namespace zv::diagnostics::internal {
namespace {

std::atomic<bool> g_reference{false};

// Stretches closer than this are searched as one.
constexpr size_t kMergeGap = 64;

// One bit per barrier kind for each byte.
struct BarrierTable {
  uint8_t bits[256] = {};
  constexpr BarrierTable() {
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) bits[c] |= 1;
    for (unsigned char c : {'\t', '\n', '\f', '\r'}) bits[c] |= 2;
    bits[static_cast<unsigned char>('\n')] |= 4;
  }
};
constexpr BarrierTable kBarriers;

inline bool IsBarrier(Barrier b, char c) {
  const uint8_t bit = b == Barrier::kSpace ? 1 : b == Barrier::kBreak ? 2 : 4;
  return (kBarriers.bits[static_cast<unsigned char>(c)] & bit) != 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
// Ends an unquoted secret value.
bool EndsValue(char c) {
  return IsSpace(c) || c == ',' || c == ';' || c == '}' || c == '"' || c == '\'' || c == '[' ||
         c == ']';
}

class Searcher {
 public:
  Searcher(const Matcher& mt, std::string_view text, MatchFn fn, bool ascii)
      : mt_(mt), text_(text), sp_(text.data(), text.size()), fn_(fn), ascii_(ascii) {}

  void Run() {
    if (reference_) {
      Range(0, text_.size(), /*engine_groups=*/true);
      return;
    }
    switch (mt_.strategy) {
      case Strategy::kWhole:
        if (!mt_.needle.empty() && text_.find(mt_.needle) == std::string_view::npos) return;
        Range(0, text_.size(), false);
        return;
      case Strategy::kWindows:
        Windows();
        return;
      case Strategy::kAtTrigger:
        AtTriggers();
        return;
      case Strategy::kAssignments:
        Assignments();
        return;
    }
  }

 private:
  // The compiled pattern, fetched (and compiled) only once a search needs it.
  const RE2& Re() {
    if (re_ == nullptr) {
      // The plain search always uses the full pattern.
      re_ = &mt_.re.get(ascii_ && !reference_);
      n_ = std::min(kMaxGroups, 1 + re_->NumberOfCapturingGroups());
    }
    return *re_;
  }

  // Reports the match in m_[0], filling the groups the matcher asks for.
  void Report(bool engine_groups) {
    if (!engine_groups) {
      for (int i = 1; i < n_; ++i) m_[static_cast<size_t>(i)] = re2::StringPiece();
      if (mt_.groups == Groups::kDerive) {
        mt_.derive(text_, m_.data());
      } else if (mt_.groups == Groups::kEngine && n_ > 1) {
        // The best parse that ends where the match ends is the match's own.
        const size_t s = Offset(text_, m_[0]);
        const size_t e = s + m_[0].size();
        Re().Match(sp_, s, e, RE2::ANCHOR_BOTH, m_.data(), n_);
      }
    }
    const size_t hint = fn_(m_.data());
    const size_t e = Offset(text_, m_[0]) + m_[0].size();
    // The plain search ignores hints, so tests check them too.
    pos_ = hint > e && !reference_ ? hint : e;
  }

  // All matches starting in [max(from, pos_), end), as one scan would see them.
  void Range(size_t from, size_t end, bool engine_groups) {
    size_t p = from > pos_ ? from : pos_;
    const RE2& re = Re();
    const int want = engine_groups ? n_ : 1;
    bool adjacent = false;
    while (p <= end) {
      // Dense matches often follow each other directly. A match anchored at
      // p is the leftmost one from p, and finding it takes one forward pass
      // of the automaton where an unanchored search takes a forward and a
      // backward one.
      bool found = adjacent && !reference_ &&
                   re.Match(sp_, p, end, RE2::ANCHOR_START, m_.data(), want) && !m_[0].empty();
      if (!found && !re.Match(sp_, p, end, RE2::UNANCHORED, m_.data(), want)) break;
      const size_t s = Offset(text_, m_[0]);
      const size_t e = s + m_[0].size();
      if (s == e) {  // no rule matches the empty text; step on to stay safe
        p = s + 1;
        continue;
      }
      // Try the anchored search next only while matches keep touching.
      adjacent = s == p;
      Report(engine_groups);
      p = pos_;
    }
  }

  size_t WordStart(size_t t, size_t floor) const {
    size_t b = t;
    while (b > floor && !IsBarrier(mt_.barrier, text_[b - 1])) --b;
    if (b > floor) --b;  // the barrier itself may be a match's first byte
    return b;
  }
  size_t WordEnd(size_t t) const {
    size_t e = t;
    while (e < text_.size() && !IsBarrier(mt_.barrier, text_[e])) ++e;
    return e;
  }

  void Windows() {
    const size_t n = text_.size();
    size_t floor = 0;
    size_t t = mt_.next(text_, 0);
    while (t != std::string_view::npos) {
      if (pos_ > floor) floor = pos_;
      if (t < floor) {
        t = floor < n ? mt_.next(text_, floor) : std::string_view::npos;
        continue;
      }
      const size_t begin = WordStart(t, floor);
      size_t e = WordEnd(t);
      size_t t2;
      while (true) {
        t2 = e < n ? mt_.next(text_, e) : std::string_view::npos;
        if (t2 == std::string_view::npos || t2 - e > kMergeGap) break;
        // A trigger never starts on a barrier; should one, step over it.
        e = WordEnd(t2 > e ? t2 : e + 1);
      }
      const size_t end = e < n ? e + 1 : n;  // the barrier may be a last byte
      Range(begin, end, false);
      // The barrier that ends this stretch may begin a match in the next.
      floor = end > 0 && e < n ? end - 1 : end;
      t = t2;
    }
  }

  void AtTriggers() {
    size_t t = mt_.next(text_, 0);
    while (t != std::string_view::npos) {
      if (t < pos_) {
        t = mt_.next(text_, pos_);
        continue;
      }
      if (Re().Match(sp_, t, text_.size(), RE2::ANCHOR_START, m_.data(), 1) && !m_[0].empty()) {
        Report(false);
        t = mt_.next(text_, pos_);
      } else {
        t = mt_.next(text_, t + 1);
      }
    }
  }

  // Does text_[..end) end with a secret key word (ASCII case-insensitive)?
  bool EndsWithKeyWord(size_t end) const {
    static constexpr std::string_view kWords[] = {"key",      "token",  "secret",
                                                  "password", "passwd", "pwd"};
    if (end == 0) return false;
    switch (text_[end - 1] | 0x20) {  // every key word ends in one of these
      case 'y':
      case 'n':
      case 't':
      case 'd':
        break;
      default:
        return false;
    }
    for (std::string_view w : kWords) {
      if (end >= w.size() && EqualFoldASCII(text_.substr(end - w.size(), w.size()), w)) {
        return true;
      }
    }
    return false;
  }

  // The next byte at or after p satisfying pred, with a cache so that
  // repeated questions over the same stretch cost one scan.
  struct NextCache {
    size_t asked = 0, answer = 0;
    bool valid = false;
  };
  template <typename Pred>
  size_t NextWhere(NextCache* c, size_t p, Pred pred) const {
    if (c->valid && p >= c->asked && p <= c->answer) return c->answer;
    size_t i = p;
    while (i < text_.size() && !pred(text_[i])) ++i;
    *c = NextCache{p, i, true};
    return i;
  }

  // Secret assignments: every match holds a ":" or "=" right after a key
  // word (with optional quote and white space between), its key starts at
  // most two bytes before the run of key characters that ends in that word,
  // and it ends at the end of the value that follows.
  void Assignments() {
    const size_t n = text_.size();
    NextCache quote_cache, value_cache;
    auto find = [&](char ch, size_t from) {
      const void* q = from < n ? std::memchr(text_.data() + from, ch, n - from) : nullptr;
      return q ? static_cast<size_t>(static_cast<const char*>(q) - text_.data())
               : std::string_view::npos;
    };
    size_t next_colon = find(':', 0), next_equals = find('=', 0);
    bool have_window = false;
    size_t wb = 0, we = 0;
    while (true) {
      const size_t c = next_colon < next_equals ? next_colon : next_equals;
      if (c == std::string_view::npos) break;
      if (c == next_colon) next_colon = find(':', c + 1);
      if (c == next_equals) next_equals = find('=', c + 1);
      // The key word before the separator. These backward scans stop at the
      // previous separator (neither white space nor a key character), so
      // they never cover the same bytes twice.
      size_t k = c;
      while (k > 0 && IsSpace(text_[k - 1])) --k;
      size_t kw = k;
      bool ok = EndsWithKeyWord(kw);
      if (!ok && kw > 0 && IsQuote(text_[kw - 1])) {
        --kw;
        ok = EndsWithKeyWord(kw);
      }
      if (!ok) continue;
      size_t r = kw;
      while (r > 0 && IsKeyChar(text_[r - 1])) --r;
      // A quote and a context byte may precede the key.
      const size_t begin = r >= 2 ? r - 2 : 0;
      // The value after the separator: up to its terminator, or up to the
      // closing quote of a quoted value.
      // A separator whose value is too short (or not of the rule's kind)
      // starts no match.
      size_t v = c + 1;
      while (v < n && IsSpace(text_[v])) ++v;
      size_t end;
      if (mt_.quoted_values) {
        if (v >= n || !IsQuote(text_[v])) continue;
        end = NextWhere(&quote_cache, v + 1, IsQuote);
        if (end - (v + 1) < mt_.min_value) continue;
      } else {
        end = NextWhere(&value_cache, v, EndsValue);
        if (end - v < mt_.min_value) continue;
      }
      end = end < n ? end + 1 : n;
      if (have_window && begin <= we) {
        if (end > we) we = end;
      } else {
        if (have_window) Range(wb, we, false);
        have_window = true;
        wb = begin;
        we = end;
      }
    }
    if (have_window) Range(wb, we, false);
  }

  static constexpr int kMaxGroups = 4;
  const Matcher& mt_;
  std::string_view text_;
  re2::StringPiece sp_;
  MatchFn fn_;
  bool ascii_;
  const RE2* re_ = nullptr;
  int n_ = 1;
  std::array<re2::StringPiece, kMaxGroups> m_;
  size_t pos_ = 0;  // end of the last match: the next must start at or after it
  const bool reference_ = g_reference.load(std::memory_order_relaxed);
};

}  // namespace

bool MayMatch(const Matcher& mt, std::string_view text) {
  switch (mt.strategy) {
    case Strategy::kWhole:
      return mt.needle.empty() || text.find(mt.needle) != std::string_view::npos;
    case Strategy::kWindows:
    case Strategy::kAtTrigger:
      return mt.next(text, 0) != std::string_view::npos;
    case Strategy::kAssignments:
      return text.find_first_of(":=") != std::string_view::npos;
  }
  return true;
}

void SetReferenceMatching(bool on) { g_reference.store(on, std::memory_order_relaxed); }
bool ReferenceMatching() { return g_reference.load(std::memory_order_relaxed); }

void ForEachMatch(const Matcher& matcher, std::string_view text, MatchFn fn, bool ascii) {
  Searcher(matcher, text, fn, ascii).Run();
}

// Filters 16 positions at a time by the literal's first and last byte, then
// compares the candidates: several times faster than memmem on short
// literals whose first byte is a common letter.
size_t FindLiteral(std::string_view text, size_t from, std::string_view lit) {
  const size_t n = text.size(), k = lit.size();
  if (k == 0) return from <= n ? from : std::string_view::npos;
  if (from >= n || n - from < k) return std::string_view::npos;
  const char* d = text.data();
  const char first = lit[0], last = lit[k - 1];
  size_t i = from;
#if defined(__SSE2__)
  const __m128i vf = _mm_set1_epi8(first);
  const __m128i vl = _mm_set1_epi8(last);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + k - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (k <= 2 || std::memcmp(d + i + bit + 1, lit.data() + 1, k - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + k <= n; ++i) {
    if (d[i] == first && d[i + k - 1] == last && std::memcmp(d + i, lit.data(), k) == 0) return i;
  }
  return std::string_view::npos;
}

// The same filter with ASCII case folded: a letter of the literal matches
// either case (byte | 0x20), other bytes match exactly.
size_t FindLiteralFold(std::string_view text, size_t from, std::string_view lower) {
  const size_t n = text.size(), k = lower.size();
  if (k == 0) return from <= n ? from : std::string_view::npos;
  if (from >= n || n - from < k) return std::string_view::npos;
  const char* d = text.data();
  auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const char first = lower[0], last = lower[k - 1];
  const char fold_first = is_letter(first) ? 0x20 : 0, fold_last = is_letter(last) ? 0x20 : 0;
  size_t i = from;
#if defined(__SSE2__)
  const __m128i vf = _mm_set1_epi8(first), vl = _mm_set1_epi8(last);
  const __m128i ff = _mm_set1_epi8(fold_first), fl = _mm_set1_epi8(fold_last);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), ff);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + k - 1)), fl);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (EqualFoldASCII(text.substr(i + bit, k), lower)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + k <= n; ++i) {
    if (EqualFoldASCII(text.substr(i, k), lower)) return i;
  }
  return std::string_view::npos;
}

bool EqualFoldASCII(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace zv::diagnostics::internal
