/*
 * Encodes 24-bit colours at a terminal's depth, measures text that contains escape sequences, and
 * draws styled or boxed text. The builders copy a Style and change the copy, so nothing is shared
 * between styles. Render does the output: Open makes one opening sequence, each non-empty line is
 * wrapped in it and a reset, and padding and border are then laid around the painted lines.
 * VisibleWidth keeps the box straight because it ignores the escape sequences.
 */
#include "cli/term/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::term {

namespace {

// The cast keeps the low eight bits, so for 0x10B981 the three helpers give 0x10, 0xB9 and 0x81.
constexpr uint8_t R(uint32_t c) { return static_cast<uint8_t>(c >> 16); }
constexpr uint8_t G(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t B(uint32_t c) { return static_cast<uint8_t>(c); }

// Squared distance is enough for comparing and needs no root. Its maximum, 3 * 255 * 255 = 195075,
// fits an int.
int Dist2(uint32_t a, uint32_t b) {
  int dr = int(R(a)) - int(R(b)), dg = int(G(a)) - int(G(b)), db = int(B(a)) - int(B(b));
  return dr * dr + dg * dg + db * db;
}

// The xterm defaults of the 16 basic colours.
constexpr std::array<uint32_t, 16> kANSI16 = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
    0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Picks the nearest entry of kCubeLevels by cutting halfway between neighbours. From 135 up the
// levels are 40 apart, so the division does it: 154 gives 2 (135) and 155 gives 3 (175).
int CubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// The pieces are views into s and must not outlive it. A trailing newline yields a final empty
// line and empty input yields one empty line, so joining with newlines restores the text.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

const Border& RoundedBorder() {
  static const Border b{"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"};
  return b;
}

// *rgb is written only on success, and short forms such as "#fff" are refused.
bool ParseHexColor(std::string_view hex, uint32_t* rgb) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *rgb = v;
  return true;
}

// Compares the best cube colour with the best gray. For 0x808080 the cube offers 135 per channel,
// the gray ramp exactly 128 at step 12, so the result is 244. Pure red matches the cube exactly
// and gives 196; a tie goes to the cube.
int NearestANSI256(uint32_t rgb) {
  int r = CubeIndex(R(rgb)), g = CubeIndex(G(rgb)), b = CubeIndex(B(rgb));
  uint32_t cube = (uint32_t(kCubeLevels[r]) << 16) | (uint32_t(kCubeLevels[g]) << 8) |
                  uint32_t(kCubeLevels[b]);
  int avg = (int(R(rgb)) + int(G(rgb)) + int(B(rgb))) / 3;
  // The ramp has 24 steps, from 8 to 238. Without the cap, an average of 255 would give step 25
  // and an index beyond 255.
  int gi = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
  uint32_t gv = static_cast<uint32_t>(8 + 10 * gi);
  uint32_t gray = (gv << 16) | (gv << 8) | gv;
  if (Dist2(gray, rgb) < Dist2(cube, rgb)) return 232 + gi;
  return 16 + 36 * r + 6 * g + b;
}

int NearestANSI16(uint32_t rgb) {
  int best = 0;
  int best_d = Dist2(kANSI16[0], rgb);
  for (int i = 1; i < 16; ++i) {
    int d = Dist2(kANSI16[size_t(i)], rgb);
    // The strict comparison keeps the lower index on a tie.
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

std::string ForegroundParams(uint32_t rgb, ColorProfile profile) {
  switch (profile) {
    case ColorProfile::TrueColor:
      return fmt::format("38;2;{};{};{}", R(rgb), G(rgb), B(rgb));
    case ColorProfile::ANSI256:
      return fmt::format("38;5;{}", NearestANSI256(rgb));
    case ColorProfile::ANSI16: {
      int i = NearestANSI16(rgb);
      // The bright half has its own code range: index 1 becomes 31 and index 9 becomes 91.
      return fmt::format("{}", i < 8 ? 30 + i : 90 + (i - 8));
    }
    case ColorProfile::NoColor:
      break;
  }
  return "";
}

size_t EscapeSequenceLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t j = 2;
  // Parameter and intermediate bytes, then one final byte.
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x3f)
    ++j;
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x2f)
    ++j;
  // A sequence cut off before its final byte runs to the end of s, so StripANSI drops the fragment
  // instead of showing it.
  return j < s.size() ? j + 1 : s.size();
}

// An ESC that does not start a CSI sequence is copied through as an ordinary byte.
std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t esc = EscapeSequenceLength(s.substr(i))) {
      i += esc;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

size_t VisibleWidth(std::string_view s) { return strutil::DisplayWidth(StripANSI(s)); }

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Faint(bool on) const {
  Style s = *this;
  s.faint_ = on;
  return s;
}

// A malformed colour also clears one set earlier: fg_ keeps its old number, but has_fg_ turns
// false and Open skips it.
Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  s.has_fg_ = ParseHexColor(hex, &s.fg_);
  return s;
}

Style Style::WithBorder(const Border& border, std::string_view hex) const {
  Style s = *this;
  s.has_border_ = true;
  s.border_ = border;
  s.has_border_fg_ = ParseHexColor(hex, &s.border_fg_);
  return s;
}

// Negative sizes become 0, because Render converts them to size_t, where they would turn huge.
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.pad_top_ = std::max(0, top);
  s.pad_right_ = std::max(0, right);
  s.pad_bottom_ = std::max(0, bottom);
  s.pad_left_ = std::max(0, left);
  return s;
}

// Attributes share one sequence: bold with basic colour 9 gives "\x1b[1;91m" at ANSI16.
std::string Style::Open() const {
  if (profile_ == ColorProfile::NoColor) return "";
  std::vector<std::string> params;
  if (bold_) params.emplace_back("1");
  if (faint_) params.emplace_back("2");
  if (has_fg_) params.push_back(ForegroundParams(fg_, profile_));
  if (params.empty()) return "";
  return "\x1b[" + strutil::Join(params, ";") + "m";
}

std::string Style::Render(std::string_view text) const {
  const std::string open = Open();
  auto paint = [&](std::string_view line) {
    // Empty lines get no sequences. The others are closed one by one, so the style cannot run into
    // padding, border or the next line.
    if (open.empty() || line.empty()) return std::string(line);
    std::string out = open;
    out.append(line);
    out.append(kReset);
    return out;
  };

  std::vector<std::string_view> lines = SplitLines(text);
  if (!has_border_ && pad_top_ == 0 && pad_right_ == 0 && pad_bottom_ == 0 && pad_left_ == 0) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out.push_back('\n');
      out += paint(lines[i]);
    }
    return out;
  }

  // The widest line sets the box width, measured in visible cells so that colours already in the
  // text do not widen it.
  size_t content = 0;
  for (std::string_view l : lines) content = std::max(content, VisibleWidth(l));
  std::vector<std::string> rows;
  const std::string blank(content, ' ');
  for (int i = 0; i < pad_top_; ++i) rows.push_back(blank);
  for (std::string_view l : lines) {
    std::string row = paint(l);
    // Filler goes after the reset, which leaves it unstyled.
    row.append(content - VisibleWidth(l), ' ');
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < pad_bottom_; ++i) rows.push_back(blank);
  const std::string left(size_t(pad_left_), ' '), right(size_t(pad_right_), ' ');
  for (std::string& r : rows) r = left + r + right;

  if (!has_border_) return strutil::Join(rows, "\n");

  // The edge style has neither border nor padding, so its Render calls take the short path above
  // and do not draw a box of their own.
  Style edge(profile_);
  if (has_border_fg_) {
    edge.has_fg_ = true;
    edge.fg_ = border_fg_;
  }
  // The repeated edge characters must be one cell wide to line up. "hi" with one space on each
  // side gives 2 + 1 + 1 = 4, and the finished box is 6 cells wide.
  const size_t inner = content + size_t(pad_left_) + size_t(pad_right_);
  std::string out =
      edge.Render(border_.TopLeft + strutil::Repeat(border_.Top, inner) + border_.TopRight);
  const std::string l = edge.Render(border_.Left), r = edge.Render(border_.Right);
  for (const std::string& row : rows) {
    out.push_back('\n');
    out += l + row + r;
  }
  out.push_back('\n');
  out += edge.Render(border_.BottomLeft + strutil::Repeat(border_.Bottom, inner) + border_.BottomRight);
  return out;
}

}  // namespace zv::term
