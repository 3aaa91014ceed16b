/*
 * Lays out terminal text by measuring it in cells, shortening or padding it, and styling each
 * piece once its final text is known. Cells does the measuring for everything but PadRight, which
 * counts bytes, and theme.Caps supplies the width, the symbol set and the terminal flag. Table
 * takes its widths from FitColumns and, like KeyValueBlock, passes values that are too wide to
 * MiddleEllipsis; off a terminal both keep them whole. Between calls only the two constant symbol
 * sets persist.
 */
#include "cli/cliui/widgets.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/term/style.h"

namespace zv::cliui {

namespace {

constexpr int kDefaultWidth = 80;
// No column is narrowed below this many cells.
constexpr int kMinColumn = 8;

// Returns int rather than an unsigned size so that the width arithmetic below can go negative and
// be clamped.
int Cells(std::string_view s) { return static_cast<int>(term::VisibleWidth(s)); }

// The terminal width, or 80 when none is set.
int WidthOr80(const term::Theme& theme) {
  return theme.Caps.Width < 1 ? kDefaultWidth : theme.Caps.Width;
}

const Symbols& SymbolsOf(const term::Theme& theme) { return DefaultSymbolsForCaps(theme.Caps); }

// The length in bytes of the character that starts s (an invalid byte is a
// character of its own).
size_t CharLen(std::string_view s) {
  char32_t cp;
  // A decoded length of 0 becomes 1, so loops that step by CharLen move forward on each pass.
  size_t n = strutil::DecodeRune(s, &cp);
  return n == 0 ? 1 : n;
}

std::string RuleOf(int width, const term::Theme& theme) {
  // Repeat counts symbols, not cells: a symbol two cells wide would fill twice the width, so
  // characters are dropped until the rule fits. This happens before styling, as cutting afterwards
  // could split an escape sequence.
  std::string rule = strutil::Repeat(SymbolsOf(theme).RuleChar, width);
  while (!rule.empty() && Cells(rule) > width) rule.erase(0, CharLen(rule));
  return theme.Separator.Render(rule);
}

// Spaces that fill a text of `used` cells up to `width` cells.
std::string Fill(int used, int width) {
  // The comparison comes before the cast: a negative difference turned into size_t would ask for
  // an enormous string.
  return used < width ? std::string(static_cast<size_t>(width - used), ' ') : std::string();
}

}  // namespace

const Symbols& DefaultSymbols(bool unicode) {
  // The values are positional and must follow the field order of Symbols; a new field needs its
  // place in both sets. Being static, the sets outlive the call, so callers may hold the returned
  // reference.
  static const Symbols kUnicode{"✓", "⚠", "✗", "ℹ", "•", "◦", "→", "│", "─", "●", "●", ">"};
  static const Symbols kASCII{"[OK]", "[!]", "[X]", "[i]", "*", ".", "->", "|", "-", "*", ">", ">"};
  return unicode ? kUnicode : kASCII;
}

const Symbols& DefaultSymbolsForCaps(const term::Capabilities& caps) {
  return DefaultSymbols(caps.Unicode);
}

std::string StyleValue(int kind, std::string_view value, const term::Theme& theme) {
  switch (kind) {
    case ValuePath:
      return theme.Path.Render(value);
    case ValueTimestamp:
      return theme.Timestamp.Render(value);
    case ValueAccent:
      return theme.Accent.Render(value);
    case ValueMuted:
      return theme.Muted.Render(value);
    default:
      return theme.Value.Render(value);
  }
}

std::string Header(std::string_view title, const term::Theme& theme) {
  return theme.Heading.Render(title) + "\n" + Rule(theme) + "\n";
}

std::string Rule(const term::Theme& theme) { return RuleOf(WidthOr80(theme), theme); }

std::string HRule(int width, const term::Theme& theme) {
  return RuleOf(width > 0 ? width : WidthOr80(theme), theme);
}

std::string KeyValueBlock(const std::vector<KV>& rows, const term::Theme& theme) {
  int label_width = 0;
  for (const KV& row : rows) label_width = std::max(label_width, Cells(row.Label));
  // The 4 is the indent of two plus the gap of two. At 80 cells with a widest label of 10, values
  // get 66; very long labels still leave them kMinColumn cells, even if the line then passes the
  // terminal's edge.
  const int room = std::max(kMinColumn, WidthOr80(theme) - label_width - 4);
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const KV& row : rows) {
    std::string value = row.Value;
    if (theme.Caps.IsTTY && Cells(value) > room) value = MiddleEllipsis(value, room);
    lines.push_back("  " + theme.Label.Render(row.Label) + Fill(Cells(row.Label), label_width) +
                    "  " + StyleValue(row.Kind, value, theme));
  }
  return strutil::Join(lines, "\n");
}

std::string Group(std::string_view title, const std::vector<std::string>& lines,
                  const term::Theme& theme) {
  const Symbols& sym = SymbolsOf(theme);
  const std::string bar = theme.VBar.Render(sym.VBar);
  // The rule stops short of the full width to leave space for the bar and its gap: 76 symbols at
  // width 80, and at least 10 on a very narrow terminal.
  const std::string rule = strutil::Repeat(sym.RuleChar, std::max(10, WidthOr80(theme) - 4));
  std::string out = bar + "\n";
  out += bar + "  " + theme.Section.Render(title) + "\n";
  out += bar + "  " + theme.Separator.Render(rule) + "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    // Items go in as they are, neither shortened nor wrapped, so a caller that needs them to fit
    // must cut them first.
    out += bar + "  " + lines[i];
  }
  return out;
}

std::string Suggestion(int indent, std::string_view text, const term::Theme& theme) {
  // A negative indent counts as 0, since the cast would otherwise turn it into a huge length.
  return std::string(static_cast<size_t>(std::max(0, indent)), ' ') +
         theme.Arrow.Render(SymbolsOf(theme).Arrow) + " " + std::string(text);
}

std::string SummaryLine(int ok, int warn, int fail, int other, const term::Theme& theme) {
  const Symbols& sym = SymbolsOf(theme);
  std::string out = fmt::format("Summary: {} {}  {} {}  {} {}", ok, theme.OK.Render(sym.OK), warn,
                                theme.Warn.Render(sym.Warn), fail, theme.Error.Render(sym.Fail));
  if (other > 0) out += fmt::format("  {} {}", other, theme.Muted.Render(sym.SubBullet));
  return out;
}

std::string StatusLine(std::string_view kind, std::string_view message, std::string_view value,
                       int value_kind, const term::Theme& theme) {
  std::string out = theme.Marker(kind) + " " + std::string(message);
  if (!value.empty()) out += " " + StyleValue(value_kind, value, theme);
  return out;
}

std::vector<int> FitColumns(const std::vector<Column>& columns,
                            const std::vector<std::vector<std::string>>& rows, int width,
                            bool is_tty) {
  const size_t n = columns.size();
  std::vector<int> widths(n, 0);
  // Starts from the headers, so a column without rows is still as wide as its title. Cells beyond
  // the last column are ignored, and short rows simply don't contribute.
  for (size_t c = 0; c < n; ++c) widths[c] = Cells(columns[c].Header);
  for (const auto& row : rows)
    for (size_t c = 0; c < n && c < row.size(); ++c) widths[c] = std::max(widths[c], Cells(row[c]));
  if (!is_tty || n == 0) return widths;

  const int W = width < 1 ? kDefaultWidth : width;
  // Two cells for each gap between columns; this must match the separator that Table writes.
  int need = 2 * static_cast<int>(n - 1);
  for (int w : widths) need += w;
  int excess = need - W;
  if (excess <= 0) return widths;

  std::vector<size_t> flex;
  for (size_t c = 0; c < n; ++c)
    if (columns[c].Flex) flex.push_back(c);
  // With no flexible column the widest one gives way, the leftmost on a tie.
  if (flex.empty()) {
    size_t widest = 0;
    for (size_t c = 1; c < n; ++c)
      if (widths[c] > widths[widest]) widest = c;
    flex.push_back(widest);
  }
  // First an even share from each flexible column, then whatever is left
  // from each in turn; never below the minimum.
  const int count = static_cast<int>(flex.size());
  // Widths 30, 40 and 20 at W 80 need 94 with the gaps, so excess is 14. If the first two are
  // flexible, the first gives 14 / 2 = 7, the second 7 / 2 = 3, as the share is taken from what
  // remains. The pass below takes the last 4 from the first: 19, 37 and 20, which with gaps make
  // 80.
  for (size_t c : flex) {
    if (excess <= 0) break;
    int share = std::max(1, excess / count);
    if (widths[c] > kMinColumn) {
      int give = std::min(widths[c] - kMinColumn, share);
      widths[c] -= give;
      excess -= give;
    }
  }
  // Any excess left once the flexible columns reach kMinColumn stays, so a table can end up wider
  // than W.
  for (size_t c : flex) {
    if (excess <= 0) break;
    if (widths[c] > kMinColumn) {
      int give = std::min(widths[c] - kMinColumn, excess);
      widths[c] -= give;
      excess -= give;
    }
  }
  return widths;
}

std::string Table(const std::vector<Column>& columns,
                  const std::vector<std::vector<std::string>>& rows, const term::Theme& theme) {
  if (columns.empty()) return "";
  const std::vector<int> widths = FitColumns(columns, rows, theme.Caps.Width, theme.Caps.IsTTY);
  const size_t n = columns.size();

  // One line: each cell shortened to its column, styled, and padded (by its
  // unstyled width) except in the last column.
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string out;
    for (size_t c = 0; c < n; ++c) {
      // A row shorter than the column list gets empty cells, which keeps the later columns
      // aligned.
      std::string cell = c < cells.size() ? cells[c] : std::string();
      // Off a terminal this never applies, because the widths there already cover the longest
      // cell.
      if (Cells(cell) > widths[c]) cell = MiddleEllipsis(cell, widths[c]);
      out += header ? theme.Label.Render(cell) : StyleValue(columns[c].Kind, cell, theme);
      // The padding is worked out after shortening, since a wide character that didn't fit can
      // leave the cell narrower than its column.
      if (c + 1 < n) out += Fill(Cells(cell), widths[c]) + "  ";
    }
    return out;
  };

  std::vector<std::string> headers;
  for (const Column& col : columns) headers.push_back(col.Header);
  std::string out = line(headers, true);
  for (const auto& row : rows) out += "\n" + line(row, false);
  return out;
}

std::string RenderEmptyState(std::string_view title, const std::vector<std::string>& lines,
                             const term::Theme& theme) {
  std::string out = theme.Muted.Render(title) + "\n\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string trimmed(strutil::TrimSpace(lines[i]));
    // The first line stays plain text even if it starts with a command. Commands lose their own
    // spacing and get a fixed indent of four.
    if (i > 0 && strutil::HasPrefix(trimmed, "zv "))
      out += "    " + theme.Code.Render(trimmed) + "\n";
    else
      out += "  " + theme.Muted.Render(lines[i]) + "\n";
  }
  return out;
}

std::string MiddleEllipsis(std::string_view text, int width) {
  if (width <= 0) return "";
  if (Cells(text) <= width) return std::string(text);
  // There is no room for text beside three dots, so the dots alone fill the width.
  if (width <= 3) return std::string(static_cast<size_t>(width), '.');

  // An odd cell goes to the right part: width 10 leaves 7 cells, 3 left and 4 right, so
  // "abcdefghijklmnop" becomes "abc...mnop".
  const int left_room = (width - 3) / 2;
  const int right_room = width - left_room - 3;
  size_t left_end = 0;
  int used = 0;
  while (left_end < text.size()) {
    size_t len = CharLen(text.substr(left_end));
    int w = Cells(text.substr(left_end, len));
    // A two-cell character that would overrun is left out whole, so the result may be narrower
    // than width but not wider.
    if (used + w > left_room) break;
    used += w;
    left_end += len;
  }
  // The right part grows backwards from the end, one character at a time.
  std::vector<size_t> starts;
  // Character starts are collected from the front because lengths are only known by decoding
  // forwards; the loop below then walks them in reverse.
  for (size_t i = 0; i < text.size(); i += CharLen(text.substr(i))) starts.push_back(i);
  size_t right_start = text.size();
  used = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    // Keeps the right part from repeating characters already taken on the left.
    if (*it < left_end) break;
    int w = Cells(text.substr(*it, right_start - *it));
    if (used + w > right_room) break;
    used += w;
    right_start = *it;
  }
  return std::string(text.substr(0, left_end)) + "..." + std::string(text.substr(right_start));
}

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  // Bytes are compared here, so "é", two bytes in UTF-8, gets two spaces at width 4, not three.
  if (width > 0 && out.size() < static_cast<size_t>(width))
    out.append(static_cast<size_t>(width) - out.size(), ' ');
  return out;
}

}  // namespace zv::cliui
