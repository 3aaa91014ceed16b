// Layout primitives of the help text: widths in terminal cells, a word
// wrapper with separate first-line and continuation indents, and small
// writers for muted text, hints and headings. Everything is built in memory
// and degrades to plain text when colour is off.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::help {

// The styles the help draws with, taken from the terminal theme. A style
// turns a text into its styled form; with NoColor set none of them is used.
struct HelpStyles {
  bool NoColor = true;
  int Width = 80;  // the theme's width capability, before clamping
  std::function<std::string(std::string_view)> Muted;
  std::function<std::string(std::string_view)> Heading;
  std::function<std::string(std::string_view)> Accent;

  // Plain styles of the given width.
  static HelpStyles Plain(int width = 80);
};

inline constexpr int kMinHelpWidth = 40;
inline constexpr int kMaxHelpWidth = 100;

// The number of terminal cells a text occupies: the width of its widest
// line, escape sequences counting nothing.
int CellWidth(std::string_view s);

// The help width: the theme width clamped to 40..100 columns.
int HelpWidth(const HelpStyles& styles);

// Wraps text at width (raised to 40 when smaller). Source lines are kept,
// blank ones too; each paragraph's first line starts at firstIndent, every
// further line at contIndent. Words wider than a line are cut.
std::string WrapText(std::string_view text, int firstIndent, int contIndent, int width);

// Cuts a word into pieces of at most budget cells (a budget below 1 counts
// as 1); a character wider than the budget is a piece of its own.
std::vector<std::string> SplitOverlongWord(std::string_view word, int budget);

// Returns the line unchanged when it fits width; otherwise re-wraps it,
// keeping its leading spaces and continuing at least minContIndent deep.
std::string WrapLineStrict(std::string_view line, int minContIndent, int width);

// Appends text, each line in the muted style unless colour is off.
void WriteMaybeMuted(std::string& out, std::string_view text, const HelpStyles& styles);
// Wraps text with both indents 0 and appends it muted.
void WriteWrappedHint(std::string& out, std::string_view text, int width, const HelpStyles& styles);
// Appends the title in the heading style; no line break before or after.
void RenderSectionHeading(std::string& out, std::string_view title, const HelpStyles& styles);

}  // namespace zv::help
