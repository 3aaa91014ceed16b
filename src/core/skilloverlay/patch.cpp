/*
 * Finds the line edits between two texts, writes them as unified hunks, and parses and applies
 * such hunks. UnifiedDiff runs SplitLines, FormatPatch, DiffLines and Myers, then WriteHunk for
 * each group of changes; the other way, ParsePatch turns text into hunks and ApplyHunks replays
 * them on a file. ApplyHunks relies on the order and line counts that ParsePatch has checked.
 * Split lines are views, so the bytes behind them must outlive them, while parsed hunks own their
 * text.
 */
#include "core/skilloverlay/patch.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/skilloverlay/tree.h"

namespace zv::skilloverlay {
namespace {

// Written after a line that lacks its line feed. The parser goes by the leading backslash alone,
// so other wordings of the marker are accepted.
constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

zv::Error BadPatch(std::string_view path, std::string message) {
  return MakeError(kCodeInvalid, kDetailBadPatch, path, std::move(message));
}

// For a well-formed patch that does not fit the file at hand; BadPatch is for text that is wrong
// in itself.
zv::Error Mismatch(std::string_view path, std::string message) {
  return MakeError(kCodeInvalid, kDetailPatchMismatch, path, std::move(message));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The pieces of an applied patch, and whether a piece without a line feed
// was followed by another (which no file can hold).
struct LineWriter {
  std::string out;
  bool lastNoNewline = false;
  bool broken = false;

  void write(std::string_view piece) {
    // An empty piece adds no bytes, so it must neither set broken nor clear lastNoNewline.
    if (piece.empty()) return;
    if (lastNoNewline) broken = true;
    out.append(piece);
    lastNoNewline = piece.back() != '\n';
  }
};

// Writes edits [from, to) as one hunk; the range must not be empty, as its first edit gives the
// positions.
void WriteHunk(std::string* out, const std::vector<Edit>& edits, size_t from, size_t to,
               const Lines& oldLines, const Lines& newLines) {
  int64_t oldCount = 0, newCount = 0;
  for (size_t i = from; i < to; ++i) {
    if (edits[i].kind != EditKind::Insert) ++oldCount;
    if (edits[i].kind != EditKind::Delete) ++newCount;
  }
  const Edit& first = edits[from];
  // Edit indexes count from 0 and hunk starts from 1, but a side without lines names the line
  // before it. One line inserted into an empty file has a = 0 and b = 0 and gives "@@ -0,0 +1,1
  // @@".
  int64_t oldStart = oldCount > 0 ? first.a + 1 : first.a;
  int64_t newStart = newCount > 0 ? first.b + 1 : first.b;
  out->append(fmt::format("@@ -{},{} +{},{} @@\n", oldStart, oldCount, newStart, newCount));
  for (size_t i = from; i < to; ++i) {
    const Edit& e = edits[i];
    std::string_view line;
    switch (e.kind) {
      case EditKind::Equal:
        out->push_back(' ');
        line = oldLines[static_cast<size_t>(e.a)];
        break;
      case EditKind::Delete:
        out->push_back('-');
        line = oldLines[static_cast<size_t>(e.a)];
        break;
      case EditKind::Insert:
        out->push_back('+');
        line = newLines[static_cast<size_t>(e.b)];
        break;
    }
    out->append(line);
    // Without the added line feed the next patch line would run on from this one. ParsePatch takes
    // it off again when it sees the marker.
    if (line.empty() || line.back() != '\n') {
      out->push_back('\n');
      out->append(kNoNewline);
    }
  }
}

// A number: 1 to 9 digits without a leading zero, or "0".
bool ParseCount(std::string_view s, int64_t* out) {
  // Nine digits keep every value below 10^9, so the sums of starts and counts in ParsePatch stay
  // far inside int64_t.
  if (s.empty() || s.size() > 9) return false;
  if (s[0] == '0' && s.size() > 1) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "start" or "start,count"; a missing count is 1; start 0 only with count 0.
bool ParseRange(std::string_view s, int64_t* start, int64_t* count) {
  size_t comma = s.find(',');
  *count = 1;
  if (comma == std::string_view::npos) {
    if (!ParseCount(s, start)) return false;
  } else if (!ParseCount(s.substr(0, comma), start) || !ParseCount(s.substr(comma + 1), count)) {
    return false;
  }
  return !(*start == 0 && *count != 0);
}

}  // namespace

const zv::Error& ErrDiffLimit() {
  static const zv::Error e =
      MakeError(kCodeConflict, kDetailDiffLimit, "", "line edit distance exceeds 1000");
  return e;
}

// "a\nb" gives "a\n" and "b", "a\n" gives one line and empty data none. No piece is ever empty,
// which lets ParsePatch read the first character of a line without a check.
std::vector<std::string_view> SplitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    lines.push_back(data.substr(start, end - start));
    start = end;
  }
  return lines;
}

// v[off + k] holds the largest old index x reached on diagonal k = x - y with the edits so far.
// Pass d extends those points by one edit and then along matching lines until one reaches (n, m).
// The edits are then recovered backwards from the saved passes.
Result<std::vector<Edit>> Myers(const Lines& a, const Lines& b) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  if (n == 0 && m == 0) return std::vector<Edit>{};
  // Deleting all old lines and inserting all new ones takes n + m edits, so the search can fail
  // only when n + m is above kDiffLimit.
  const int maxD = std::min(n + m, kDiffLimit);
  const int off = maxD + 1;
  std::vector<int> v(static_cast<size_t>(2 * maxD + 3), 0);
  // trace[d]: the furthest-reaching points before pass d, over diagonals
  // -(d+1) .. d+1, so the walk back can retrace each step.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= maxD && found < 0; ++d) {
    // Saving 2d + 3 entries and not all of v keeps the trace to about a million ints at the full
    // limit.
    trace.emplace_back(v.begin() + (off - (d + 1)), v.begin() + (off + d + 2));
    for (int k = -d; k <= d; k += 2) {
      int x;
      // Either step down from diagonal k + 1, an insert that keeps x, or right from k - 1, a
      // delete that adds 1. The outermost diagonals have one neighbour to come from, and a tie
      // goes to the delete.
      if (k == -d || (k != d && v[off + k - 1] < v[off + k + 1]))
        x = v[off + k + 1];
      else
        x = v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return ErrDiffLimit();

  std::vector<Edit> out;
  int x = n, y = m;
  for (int d = found; d >= 0; --d) {
    const std::vector<int>& saved = trace[static_cast<size_t>(d)];
    auto at = [&](int k) { return saved[static_cast<size_t>(k + d + 1)]; };
    int k = x - y;
    // Has to be the same choice as in the forward pass, ties included, or the walk leaves the path
    // that was found.
    int prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int px = 0, py = 0;
    // Pass 0 has no edit before it; only matching lines back to the origin remain.
    if (d > 0) {
      px = at(prevK);
      py = px - prevK;
    }
    while (x > px && y > py) {
      --x;
      --y;
      out.push_back({EditKind::Equal, x, y});
    }
    // After the matching lines are undone, an unchanged x means the step was an insert. For old
    // {A} and new {B} the walk emits the insert, then the delete, and the reversal puts the delete
    // first.
    if (d > 0) out.push_back({x == px ? EditKind::Insert : EditKind::Delete, px, py});
    x = px;
    y = py;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<Edit>> DiffLines(const Lines& a, const Lines& b) {
  const size_t n = a.size(), m = b.size();
  size_t prefix = 0;
  while (prefix < n && prefix < m && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The bounds stop a line from counting in both prefix and suffix. For {x} against {x, x} the
  // prefix takes the only old line, the suffix stays 0 and the second x becomes an insert.
  while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix])
    ++suffix;
  Lines midA(a.begin() + static_cast<ptrdiff_t>(prefix),
             a.begin() + static_cast<ptrdiff_t>(n - suffix));
  Lines midB(b.begin() + static_cast<ptrdiff_t>(prefix),
             b.begin() + static_cast<ptrdiff_t>(m - suffix));
  ZV_ASSIGN_OR_RETURN(std::vector<Edit> middle, Myers(midA, midB));
  std::vector<Edit> out;
  out.reserve(prefix + middle.size() + suffix);
  const int p = static_cast<int>(prefix);
  for (int i = 0; i < p; ++i) out.push_back({EditKind::Equal, i, i});
  // Myers numbers the middle from 0, so both indexes move up by the prefix length.
  for (const Edit& e : middle) out.push_back({e.kind, e.a + p, e.b + p});
  const int oa = static_cast<int>(n - suffix), ob = static_cast<int>(m - suffix);
  for (int i = 0; i < static_cast<int>(suffix); ++i)
    out.push_back({EditKind::Equal, oa + i, ob + i});
  return out;
}

// Each round finds the next change at i, extends j over the changes near it, adds up to 3 equal
// lines on both sides and writes one hunk.
Result<std::string> FormatPatch(const Lines& oldLines, const Lines& newLines) {
  ZV_ASSIGN_OR_RETURN(std::vector<Edit> edits, DiffLines(oldLines, newLines));
  std::string out;
  const size_t n = edits.size();
  size_t i = 0;
  while (true) {
    while (i < n && edits[i].kind == EditKind::Equal) ++i;
    if (i >= n) break;
    const size_t start = i >= 3 ? i - 3 : 0;
    size_t j = i;
    while (true) {
      while (j < n && edits[j].kind != EditKind::Equal) ++j;
      size_t e = j;
      while (e < n && edits[e].kind == EditKind::Equal) ++e;
      // Two changes share a hunk when at most 6 equal lines lie between them, 3 of context for
      // each. With 7 they split and one line is left out between the hunks. Equal lines that run
      // to the end of the list also close the hunk.
      if (e == n || e - j > 6) break;
      j = e;
    }
    const size_t end = std::min(j + 3, n);
    WriteHunk(&out, edits, start, end, oldLines, newLines);
    // At least 4 equal lines follow here if another change does, so the next hunk's leading
    // context cannot reach back into this one.
    i = end;
  }
  return out;
}

Result<ParsedHunk> ParseHunkHeader(std::string_view path, std::string_view line) {
  std::string_view s = line;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  auto malformed = [&] { return BadPatch(path, fmt::format("malformed hunk header {}", Q(s))); };
  if (!StartsWith(s, "@@ -")) return malformed();
  std::string_view rest = s.substr(4);
  size_t plus = rest.find(" +");
  if (plus == std::string_view::npos) return malformed();
  std::string_view oldRange = rest.substr(0, plus);
  rest = rest.substr(plus + 2);
  size_t close = rest.find(" @@");
  if (close == std::string_view::npos) return malformed();
  std::string_view newRange = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 3);
  // Text after the closing "@@ " is accepted and dropped; "@@ -4 +4,2 @@ name" gives old 4,1 and
  // new 4,2.
  if (!tail.empty() && tail[0] != ' ') return malformed();
  ParsedHunk h;
  if (!ParseRange(oldRange, &h.oldStart, &h.oldLines) ||
      !ParseRange(newRange, &h.newStart, &h.newLines))
    return malformed();
  return h;
}

Result<std::vector<ParsedHunk>> ParsePatch(std::string_view path, std::string_view patch) {
  if (!IsText(patch))
    return MakeError(kCodeInvalid, kDetailBinaryPatch, path, "patch text is not UTF-8 text");
  if (patch.find("GIT binary patch") != std::string_view::npos ||
      StartsWith(patch, "Binary files ") || patch.find("\nBinary files ") != std::string_view::npos)
    return MakeError(kCodeInvalid, kDetailBinaryPatch, path,
                     "binary patches are refused; replace the file instead");
  // With every line ended, the marker is the one way a parsed line can lose its line feed.
  if (patch.empty() || patch.back() != '\n')
    return BadPatch(path, "patch text must end with a newline");
  const Lines lines = SplitLines(patch);
  size_t i = 0;
  // File headers are allowed only before the first hunk, and the paths in them are not compared
  // with path. A second file's header later on fails as a malformed hunk header.
  for (; i < lines.size() && !StartsWith(lines[i], "@@"); ++i) {
    std::string_view l = lines[i];
    if (!StartsWith(l, "diff ") && !StartsWith(l, "index ") && !StartsWith(l, "--- ") &&
        !StartsWith(l, "+++ "))
      return BadPatch(path, fmt::format("line {} is not a diff header or hunk", i + 1));
  }
  if (i == lines.size()) return BadPatch(path, "patch has no hunk");

  std::vector<ParsedHunk> hunks;
  // prevEnd is the number of old lines up to the end of the last hunk; delta is how far new
  // positions run ahead of old ones.
  int64_t prevEnd = 0, delta = 0;
  bool sawMarker = false;
  while (i < lines.size()) {
    ZV_ASSIGN_OR_RETURN(ParsedHunk h, ParseHunkHeader(path, lines[i]));
    if (sawMarker)
      return BadPatch(path,
                      fmt::format("hunk at old line {} follows a no-newline marker", h.oldStart));
    const int64_t p = h.oldLines > 0 ? h.oldStart - 1 : h.oldStart;
    if (p < prevEnd)
      return BadPatch(path, fmt::format("hunk at old line {} overlaps or is out of order",
                                        h.oldStart));
    const int64_t expected = p + delta + (h.newLines > 0 ? 1 : 0);
    if (h.newStart != expected)
      return BadPatch(path, fmt::format("hunk new start {} does not match its position {}",
                                        h.newStart, expected));
    ++i;
    int64_t oldLeft = h.oldLines, newLeft = h.newLines;
    bool oldEnded = false, newEnded = false;
    // The header's counts decide where the hunk ends, so a surplus line is read as the next header
    // and refused.
    while (oldLeft > 0 || newLeft > 0) {
      if (i >= lines.size())
        return BadPatch(path, fmt::format("hunk at old line {} is truncated", h.oldStart));
      std::string_view l = lines[i];
      const char c = l[0];
      if (c != ' ' && c != '-' && c != '+')
        return BadPatch(path, fmt::format("hunk line {} has no ' ', '-' or '+' prefix", i + 1));
      const bool takesOld = c != '+', takesNew = c != '-';
      if ((takesOld && oldLeft == 0) || (takesNew && newLeft == 0))
        return BadPatch(path,
                        fmt::format("hunk at old line {} has more lines than its header",
                                    h.oldStart));
      // A side that has ended takes no more lines, but the other may go on: "-a" with a marker can
      // still be followed by "+a".
      if ((oldEnded && c != '+') || (newEnded && c != '-'))
        return BadPatch(path, "line after a no-newline marker");
      if (takesOld) --oldLeft;
      if (takesNew) --newLeft;
      PatchLine pl{c, std::string(l.substr(1))};
      ++i;
      if (i < lines.size() && lines[i][0] == '\\') {
        // Makes the text equal to what SplitLines returns for a last line without a line feed, so
        // ApplyHunks can compare them directly.
        if (!pl.text.empty() && pl.text.back() == '\n') pl.text.pop_back();
        if (takesOld) oldEnded = true;
        if (takesNew) newEnded = true;
        sawMarker = true;
        ++i;
      }
      h.lines.push_back(std::move(pl));
    }
    prevEnd = p + h.oldLines;
    delta += h.newLines - h.oldLines;
    hunks.push_back(std::move(h));
  }
  return hunks;
}

Result<std::string> ApplyHunks(std::string_view path, std::string_view data,
                               const std::vector<ParsedHunk>& hunks) {
  const Lines lines = SplitLines(data);
  LineWriter w;
  w.out.reserve(data.size());
  // The next old line to use. It only moves forward, so the hunks must come sorted and without
  // overlap.
  size_t c = 0;
  for (const ParsedHunk& h : hunks) {
    const int64_t p = h.oldLines > 0 ? h.oldStart - 1 : h.oldStart;
    // p equal to the line count is allowed: "@@ -3,0 +4,1 @@" appends to a file of three lines.
    if (p > static_cast<int64_t>(lines.size()))
      return Mismatch(path,
                      fmt::format("hunk at old line {} is past the end of the file", h.oldStart));
    for (; c < static_cast<size_t>(p); ++c) w.write(lines[c]);
    for (const PatchLine& pl : h.lines) {
      if (pl.kind == '+') {
        w.write(pl.text);
        continue;
      }
      // The comparison includes line endings, so a CRLF line does not match an LF one, nor a last
      // line without a line feed one that has it.
      if (c >= lines.size() || lines[c] != pl.text)
        return Mismatch(path, fmt::format("hunk at old line {} does not match line {} exactly",
                                          h.oldStart, c + 1));
      if (pl.kind == ' ') w.write(pl.text);
      ++c;
    }
  }
  for (; c < lines.size(); ++c) w.write(lines[c]);
  // Inserting "b\n" after a file that is just "a" would give "ab\n", joining two lines into one,
  // so the result is refused.
  if (w.broken) return Mismatch(path, "a line without a newline is not the last line of the result");
  return std::move(w.out);
}

// Equal texts give an empty patch and true, so a caller has to read the flag to tell "no change"
// from "no diff possible".
std::pair<std::string, bool> UnifiedDiff(std::string_view oldBytes, std::string_view newBytes) {
  if (!IsText(oldBytes) || !IsText(newBytes)) return {"", false};
  Result<std::string> patch = FormatPatch(SplitLines(oldBytes), SplitLines(newBytes));
  if (!patch.ok()) return {"", false};
  return {std::move(patch).value(), true};
}

}  // namespace zv::skilloverlay
