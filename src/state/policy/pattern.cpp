#include "state/policy/pattern.h"

#include <cstdint>

namespace zv::policy {
namespace {

// Memo cells: 0 unknown, 1 false, 2 true.
using Memo = std::vector<uint8_t>;

// Patterns of the hot path are short: segments fit a small fixed buffer so a
// match allocates nothing but its two segment lists.
constexpr size_t kSmallMemo = 256;

class SegmentMatcher {
 public:
  SegmentMatcher(std::string_view pat, std::string_view text) : pat_(pat), text_(text) {}

  bool Run() {
    // A segment without "*" needs no search: a straight comparison with "?"
    // standing for any byte.
    if (pat_.find('*') == std::string_view::npos) {
      if (pat_.size() != text_.size()) return false;
      for (size_t i = 0; i < pat_.size(); ++i)
        if (pat_[i] != '?' && pat_[i] != text_[i]) return false;
      return true;
    }
    size_t cells = (pat_.size() + 1) * (text_.size() + 1);
    uint8_t small[kSmallMemo] = {};
    Memo big;
    if (cells <= kSmallMemo) {
      memo_ = small;
    } else {
      big.assign(cells, 0);
      memo_ = big.data();
    }
    return Step(0, 0);
  }

 private:
  bool Step(size_t p, size_t t) {
    uint8_t& cell = memo_[p * (text_.size() + 1) + t];
    if (cell) return cell == 2;
    bool r;
    if (p == pat_.size()) {
      r = t == text_.size();
    } else if (pat_[p] == '*') {
      r = Step(p + 1, t) || (t < text_.size() && Step(p, t + 1));
    } else if (t == text_.size()) {
      r = false;
    } else if (pat_[p] == '?' || pat_[p] == text_[t]) {
      r = Step(p + 1, t + 1);
    } else {
      r = false;
    }
    cell = r ? 2 : 1;
    return r;
  }

  std::string_view pat_;
  std::string_view text_;
  uint8_t* memo_ = nullptr;
};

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
      r = SegmentMatcher(pat_[p], path_[t]).Run() && Step(p + 1, t + 1);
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
  std::string pattern_storage;
  std::string path_storage;
  SegmentList ps(NormalizeView(pattern, pattern_storage));
  SegmentList ts(NormalizeView(path, path_storage));
  bool spans = false;
  for (size_t i = 0; i < ps.size() && !spans; ++i) spans = ps[i] == "**";
  if (spans) return PathMatcher(ps, ts).Step(0, 0);
  // Without "**" segments pair up one to one: no search over the path.
  if (ps.size() != ts.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i] == "*") continue;
    if (!SegmentMatcher(ps[i], ts[i]).Run()) return false;
  }
  return true;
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
