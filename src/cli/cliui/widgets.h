// The building blocks of zv's pretty terminal output: a header with a rule,
// key-value blocks, titled groups, suggestion, summary and status lines,
// tables fitted to the terminal, empty-state blocks and one set of symbols.
//
// Every widget takes the theme last and returns text. None writes to a
// stream, none fails, and none adds a final line feed unless it says so.
// Widths are display widths in terminal cells: escape sequences count none,
// East Asian wide characters two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/term/capabilities.h"
#include "cli/term/theme.h"

namespace zv::cliui {

// The display symbols, in a Unicode and an ASCII set.
struct Symbols {
  std::string OK, Warn, Fail, Info, Bullet, SubBullet, Arrow, VBar, RuleChar, Dot, Current, Prompt;

  bool operator==(const Symbols&) const = default;
};

// The Unicode set when unicode is set, else the ASCII set.
const Symbols& DefaultSymbols(bool unicode);
const Symbols& DefaultSymbolsForCaps(const term::Capabilities& caps);

// Picks the style of a value. Any other number styles like ValuePlain.
enum ValueKind : int {
  ValuePlain = 0,      // the Value style
  ValuePath = 1,       // the Path style
  ValueTimestamp = 2,  // the Timestamp style
  ValueAccent = 3,     // the Accent style
  ValueMuted = 4,      // the Muted style
};

// One row of a key-value block.
struct KV {
  std::string Label;
  std::string Value;
  int Kind = ValuePlain;
};

// One table column. Flex columns are narrowed first when the table is too
// wide for the terminal.
struct Column {
  std::string Header;
  int Kind = ValuePlain;
  bool Flex = false;
};

std::string StyleValue(int kind, std::string_view value, const term::Theme& theme);

// The title in the Heading style, a line feed, the rule, a line feed.
std::string Header(std::string_view title, const term::Theme& theme);
// A rule across the terminal (80 symbols when no width is set).
std::string Rule(const term::Theme& theme);
// A rule of the given width; 0 or less means the terminal width, else 80.
std::string HRule(int width, const term::Theme& theme);

// "  label   value" lines with the values aligned after the widest label. On a
// terminal a value wider than the room left is shortened in the middle.
std::string KeyValueBlock(const std::vector<KV>& rows, const term::Theme& theme);
// A titled group framed by a vertical bar, one item per line.
std::string Group(std::string_view title, const std::vector<std::string>& lines,
                  const term::Theme& theme);
// indent spaces, the arrow, a space and the text.
std::string Suggestion(int indent, std::string_view text, const term::Theme& theme);
// "Summary: <ok> ✓  <warn> ⚠  <fail> ✗", then "  <n> ◦" when the fourth count is above 0.
std::string SummaryLine(int ok, int warn, int fail, int other, const term::Theme& theme);
// The status marker of kind ("ok", "warn", "fail", "info"), a space and the
// message; then a space and the styled value when there is one.
std::string StatusLine(std::string_view kind, std::string_view message, std::string_view value,
                       int value_kind, const term::Theme& theme);

// A table fitted to the terminal: header line, then one line per row. Piped
// output keeps every cell whole.
std::string Table(const std::vector<Column>& columns,
                  const std::vector<std::vector<std::string>>& rows, const term::Theme& theme);
// The column widths Table uses for these cells, terminal width and terminal
// flag (width below 1 counts as 80).
std::vector<int> FitColumns(const std::vector<Column>& columns,
                            const std::vector<std::vector<std::string>>& rows, int width,
                            bool is_tty);

// What a list shows when it is empty: the muted title, a blank line, then
// its lines; later lines that are zv commands are set apart as code.
std::string RenderEmptyState(std::string_view title, const std::vector<std::string>& lines,
                             const term::Theme& theme);

// The text shortened to a display width by cutting out its middle:
// "ab...ij". Widths 1 to 3 give that many dots, 0 or less empty text.
std::string MiddleEllipsis(std::string_view text, int width);
// Spaces appended up to width bytes; a longer text comes back unchanged.
std::string PadRight(std::string_view text, int width);

}  // namespace zv::cliui
