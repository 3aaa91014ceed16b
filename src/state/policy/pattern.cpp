#include "state/policy/pattern.h"

#include <cstdint>
#include <cstring>

namespace zv::policy {
namespace {

// Memo cells: 0 unknown, 1 false, 2 true.
using Memo = std::vector<uint8_t>;

// One segment against a segment pattern of "*" and "?". The star keeps one
// resume point, and a later star replaces it: whatever the earlier star
// would absorb beyond that point the later one can absorb too, so the
// answer is exact, and the work is bounded by the product of the lengths
// without a memo.
bool MatchSegment(std::string_view pat, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Whether the path at j begins a segment the split would drop or that a
// backslash makes different: an empty or "." segment, or a backslash.
bool OddSegmentStart(std::string_view t, size_t j) {
  if (j >= t.size()) return false;
  char c = t[j];
  if (c == '/' || c == '\\') return true;
  if (c != '.') return false;
  return j + 1 == t.size() || t[j + 1] == '/' || t[j + 1] == '\\';
}

enum class Fast { kNo, kYes, kUnsure };

// MatchPath walking both texts in place and stopping at the first byte
// that decides, for texts already in split form. Anything normalising
// would change (a backslash, an empty or "." segment) or a "**" met before
// the deciding byte makes the answer kUnsure, for the general matcher: a
// segment that has already failed to pair up decides whatever follows it.
Fast FastMatch(std::string_view p, std::string_view t) {
  size_t i = 0;
  size_t j = 0;
  if (p.empty()) {
    if (t.empty()) return Fast::kYes;
    return OddSegmentStart(t, 0) ? Fast::kUnsure : Fast::kNo;
  }
  while (true) {
    if (OddSegmentStart(p, i)) return Fast::kUnsure;
    // An empty path, or one ending in "/", against what is left of the
    // pattern (which may be a "**"): for the general matcher.
    if (j == t.size()) return Fast::kUnsure;
    if (OddSegmentStart(t, j)) return Fast::kUnsure;
    // Literal bytes and "?" are compared as the pattern is read; a star
    // hands the whole segment to MatchSegment. A byte that decides before
    // the segment's end decides whatever the rest of it holds.
    size_t seg_p = i;
    size_t seg_t = j;
    size_t pe = i;
    bool star = false;
    for (; pe < p.size() && p[pe] != '/'; ++pe, ++j) {
      char c = p[pe];
      if (c == '\\') return Fast::kUnsure;
      if (c == '*') {
        star = true;
        break;
      }
      if (j == t.size() || t[j] == '/') return Fast::kNo;
      if (t[j] == '\\') return Fast::kUnsure;
      if (c != '?' && c != t[j]) return Fast::kNo;
    }
    if (star) {
      for (; pe < p.size() && p[pe] != '/'; ++pe) {
        if (p[pe] == '\\') return Fast::kUnsure;
        if (p[pe] == '*' && pe + 1 < p.size() && p[pe + 1] == '*') return Fast::kUnsure;
      }
      size_t te = seg_t;
      while (te < t.size() && t[te] != '/') {
        if (t[te] == '\\') return Fast::kUnsure;
        ++te;
      }
      if (!MatchSegment(p.substr(seg_p, pe - seg_p), t.substr(seg_t, te - seg_t))) return Fast::kNo;
      j = te;
    } else if (j < t.size() && t[j] != '/') {
      return t[j] == '\\' ? Fast::kUnsure : Fast::kNo;
    }
    i = pe;
    if (i == p.size()) {
      if (j == t.size()) return Fast::kYes;
      // The path goes on past a "/": a real segment there means no match,
      // a trailing "/" or "." is for the general matcher.
      return OddSegmentStart(t, j + 1) || j + 1 == t.size() ? Fast::kUnsure : Fast::kNo;
    }
    ++i;
    if (i == p.size()) return Fast::kUnsure;  // a trailing "/" in the pattern
    if (j == t.size()) {
      // The path has no segment left for what remains of the pattern,
      // unless that is only dropped segments or a "**".
      return Fast::kUnsure;
    }
    ++j;
  }
}

// Segment lists without allocation for paths of up to kInlineSegments
// segments, the usual case on the hot path.
constexpr size_t kInlineSegments = 32;

class SegmentList {
 public:
  explicit SegmentList(std::string_view normalized) {
    size_t start = 0;
    while (start <= normalized.size()) {
      size_t end = normalized.find('/', start);
      if (end == std::string_view::npos) end = normalized.size();
      std::string_view seg = normalized.substr(start, end - start);
      if (!seg.empty() && seg != ".") Push(seg);
      start = end + 1;
    }
  }
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const {
    return heap_.empty() ? inline_[i] : heap_[i];
  }

 private:
  void Push(std::string_view seg) {
    if (heap_.empty() && size_ < kInlineSegments) {
      inline_[size_++] = seg;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(seg);
    ++size_;
  }
  std::string_view inline_[kInlineSegments];
  std::vector<std::string_view> heap_;
  size_t size_ = 0;
};

class PathMatcher {
 public:
  PathMatcher(const SegmentList& pat, const SegmentList& path)
      : pat_(pat), path_(path), memo_((pat.size() + 1) * (path.size() + 1), 0) {}

  bool Step(size_t p, size_t t) {
    uint8_t& cell = memo_[p * (path_.size() + 1) + t];
    if (cell) return cell == 2;
    bool r;
    if (p == pat_.size()) {
      r = t == path_.size();
    } else if (pat_[p] == "**") {
      r = Step(p + 1, t) || (t < path_.size() && Step(p, t + 1));
    } else if (t == path_.size()) {
      r = false;
    } else if (pat_[p] == "*") {
      r = Step(p + 1, t + 1);
    } else {
      r = MatchSegment(pat_[p], path_[t]) && Step(p + 1, t + 1);
    }
    cell = r ? 2 : 1;
    return r;
  }

 private:
  const SegmentList& pat_;
  const SegmentList& path_;
  Memo memo_;
};

// NormalizePath without a copy when the text has no backslash: the other
// steps only trim.
std::string_view NormalizeView(std::string_view text, std::string& storage) {
  if (text.find('\\') != std::string_view::npos) {
    storage = NormalizePath(text);
    return storage;
  }
  while (text.size() >= 2 && text[0] == '.' && text[1] == '/') text.remove_prefix(2);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Whether two pattern segments can match one common segment.
class SegmentIntersector {
 public:
  SegmentIntersector(std::string_view a, std::string_view b)
      : a_(a), b_(b), memo_((a.size() + 1) * (b.size() + 1), 0) {}

  bool Step(size_t i, size_t j) {
    uint8_t& cell = memo_[i * (b_.size() + 1) + j];
    if (cell) return cell == 2;
    bool r;
    if (i == a_.size() && j == b_.size()) {
      r = true;
    } else if (i < a_.size() && a_[i] == '*') {
      r = Step(i + 1, j) || (j < b_.size() && Step(i, j + 1));
    } else if (j < b_.size() && b_[j] == '*') {
      r = Step(i, j + 1) || (i < a_.size() && Step(i + 1, j));
    } else if (i == a_.size() || j == b_.size()) {
      r = false;
    } else if (a_[i] == '?' || b_[j] == '?' || a_[i] == b_[j]) {
      r = Step(i + 1, j + 1);
    } else {
      r = false;
    }
    cell = r ? 2 : 1;
    return r;
  }

 private:
  std::string_view a_;
  std::string_view b_;
  Memo memo_;
};

class PathIntersector {
 public:
  PathIntersector(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b)
      : a_(a), b_(b), memo_((a.size() + 1) * (b.size() + 1), 0) {}

  bool Step(size_t i, size_t j) {
    uint8_t& cell = memo_[i * (b_.size() + 1) + j];
    if (cell) return cell == 2;
    bool r;
    if (i == a_.size() && j == b_.size()) {
      r = true;
    } else if (i < a_.size() && a_[i] == "**") {
      r = Step(i + 1, j) || (j < b_.size() && Step(i, j + 1));
    } else if (j < b_.size() && b_[j] == "**") {
      r = Step(i, j + 1) || (i < a_.size() && Step(i + 1, j));
    } else if (i == a_.size() || j == b_.size()) {
      r = false;
    } else {
      r = SegmentIntersector(a_[i], b_[j]).Step(0, 0) && Step(i + 1, j + 1);
    }
    cell = r ? 2 : 1;
    return r;
  }

 private:
  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  Memo memo_;
};

constexpr size_t kMaxIntersectSegments = 64;

}  // namespace

std::string NormalizePath(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  size_t start = 0;
  while (s.size() - start >= 2 && s[start] == '.' && s[start + 1] == '/') start += 2;
  s.erase(0, start);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string_view> SplitSegments(std::string_view normalized) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t end = normalized.find('/', start);
    if (end == std::string_view::npos) end = normalized.size();
    std::string_view seg = normalized.substr(start, end - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    start = end + 1;
  }
  return out;
}

bool MatchPath(std::string_view pattern, std::string_view path) {
  // The hot path: texts already in split form, walked in place with
  // nothing allocated.
  Fast f = FastMatch(pattern, path);
  if (f != Fast::kUnsure) return f == Fast::kYes;
  std::string pattern_storage;
  std::string path_storage;
  SegmentList ps(NormalizeView(pattern, pattern_storage));
  SegmentList ts(NormalizeView(path, path_storage));
  return PathMatcher(ps, ts).Step(0, 0);
}

bool PatternsIntersect(std::string_view a, std::string_view b) {
  std::string na = NormalizePath(a);
  std::string nb = NormalizePath(b);
  std::vector<std::string_view> as = SplitSegments(na);
  std::vector<std::string_view> bs = SplitSegments(nb);
  if (as.size() > kMaxIntersectSegments || bs.size() > kMaxIntersectSegments) return true;
  return PathIntersector(as, bs).Step(0, 0);
}

}  // namespace zv::policy
