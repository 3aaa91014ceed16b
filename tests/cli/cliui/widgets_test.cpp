#include "cli/cliui/widgets.h"

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "cli/term/style.h"

namespace zv::cliui {
namespace {

// A theme without colour for a terminal (or pipe) of the given width.
term::Theme PlainTheme(int width, bool tty, bool unicode = false) {
  term::Capabilities caps = term::NoColorCapabilities();
  caps.Width = width;
  caps.IsTTY = tty;
  caps.Unicode = unicode;
  return term::NewTheme(caps);
}

term::Theme ColourTheme(int width) {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.NoColor = false;
  caps.Unicode = true;
  caps.Profile = term::ColorProfile::TrueColor;
  caps.Width = width;
  return term::NewTheme(caps);
}

int Cells(std::string_view s) { return static_cast<int>(term::VisibleWidth(s)); }

TEST(MiddleEllipsis, CutsTheMiddle) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdefghij", 7, "ab...ij"},
      {"abcdefghij", 4, "...j"},
      {"abcdefghij", 3, "..."},
      {"abcdefghij", 2, ".."},
      {"abcdefghij", 0, ""},
      {"abcdefghij", -1, ""},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 11, "abcdefghij"},
      {"abcdefghijklmnopqrst", 8, "ab...rst"},
  };
  for (const Case& c : cases) EXPECT_EQ(MiddleEllipsis(c.text, c.width), c.want) << c.width;
}

TEST(MiddleEllipsis, WideCharactersNeverExceedTheWidth) {
  const std::string wide = "日本語のテキストです";  // 10 characters, 20 cells
  for (int w = 1; w <= 20; ++w) {
    std::string got = MiddleEllipsis(wide, w);
    EXPECT_LE(Cells(got), w) << w;
    EXPECT_TRUE(strutil::ValidUTF8(got)) << w;
  }
  EXPECT_EQ(MiddleEllipsis(wide, 8), "日...す");
}

TEST(Rules, LengthFollowsTheTerminalWidth) {
  const term::Theme unset = PlainTheme(0, true);
  EXPECT_EQ(Rule(unset), std::string(80, '-'));
  EXPECT_EQ(HRule(0, unset), std::string(80, '-'));
  EXPECT_EQ(HRule(0, PlainTheme(100, true)), std::string(100, '-'));
  EXPECT_EQ(HRule(12, PlainTheme(100, true)), std::string(12, '-'));
  const term::Theme unicode = PlainTheme(30, true, true);
  EXPECT_EQ(Cells(Rule(unicode)), 30);
  EXPECT_TRUE(strutil::HasPrefix(Rule(unicode), "─"));
  EXPECT_EQ(Header("Kits", PlainTheme(10, true)), "Kits\n----------\n");
}

TEST(Group, FramedByABarWithARule) {
  EXPECT_EQ(Group("Installed", {"one", "two"}, PlainTheme(12, true)),
            "|\n|  Installed\n|  ----------\n|  one\n|  two");
  std::string unset = Group("T", {}, PlainTheme(0, true));
  EXPECT_EQ(unset, "|\n|  T\n|  " + std::string(76, '-') + "\n");
}

TEST(KeyValueBlock, AlignsValuesAndShortensOnATerminal) {
  const std::string label(30, 'L');
  const std::string value = "abcdefghijklmnopqrst";  // 20 characters
  // 40 - 30 - 4 = 6, raised to the minimum room of 8.
  EXPECT_EQ(KeyValueBlock({{label, value, ValuePlain}}, PlainTheme(40, true)),
            "  " + label + "  ab...rst");
  EXPECT_EQ(KeyValueBlock({{label, value, ValuePlain}}, PlainTheme(40, false)),
            "  " + label + "  " + value);
  EXPECT_EQ(KeyValueBlock({{"Name", "zv", ValuePlain}, {"Home dir", "/h", ValuePath}},
                          PlainTheme(80, true)),
            "  Name      zv\n  Home dir  /h");
  EXPECT_EQ(KeyValueBlock({}, PlainTheme(80, true)), "");
}

TEST(Table, FitsTheTerminalFromFlexibleColumnsFirst) {
  const std::vector<std::vector<std::string>> rows = {
      {std::string(10, 'a'), std::string(30, 'b'), std::string(40, 'c')}};
  std::vector<Column> cols = {{"A"}, {"B"}, {"C", ValuePlain, true}};
  EXPECT_EQ(FitColumns(cols, rows, 80, true), (std::vector<int>{10, 30, 36}));
  // No flexible column: the widest gives up the excess.
  cols[2].Flex = false;
  EXPECT_EQ(FitColumns(cols, rows, 80, true), (std::vector<int>{10, 30, 36}));
  // Piped output keeps natural widths whatever the width.
  EXPECT_EQ(FitColumns(cols, rows, 20, false), (std::vector<int>{10, 30, 40}));
  // Never below 8 cells: a table that cannot shrink enough stays wide.
  EXPECT_EQ(FitColumns({{"x", 0, true}, {"y", 0, true}}, {{"123456789", "12345678"}}, 10, true),
            (std::vector<int>{8, 8}));
}

TEST(Table, SharesTheExcessBetweenFlexibleColumns) {
  // 30 + 30 + 2 = 62 on 50 columns: 12 to take. The share is worked out
  // again from what is left: 6 from the first, 3 from the second, and the
  // second pass takes the last 3 from the first.
  const std::vector<std::vector<std::string>> rows = {{std::string(30, 'x'), std::string(30, 'y')}};
  EXPECT_EQ(FitColumns({{"A", 0, true}, {"B", 0, true}}, rows, 50, true),
            (std::vector<int>{21, 27}));
  // The first column can give only 2; the second pass takes the rest from the other.
  const std::vector<std::vector<std::string>> uneven = {{"1234567890", std::string(50, 'y')}};
  EXPECT_EQ(FitColumns({{"A", 0, true}, {"B", 0, true}}, uneven, 40, true),
            (std::vector<int>{8, 30}));
}

TEST(Table, DrawsPaddedCellsAndShortenedValues) {
  const term::Theme theme = PlainTheme(30, true);
  std::string got = Table({{"NAME"}, {"PATH", ValuePath, true}},
                          {{"alpha", "/a/very/long/path/that/does/not/fit"}, {"b"}}, theme);
  std::vector<std::string> lines = strutil::Split(got, "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "NAME   PATH");
  EXPECT_EQ(lines[1], "alpha  /a/very/lo...es/not/fit");
  EXPECT_EQ(lines[2], "b      ");
  for (const std::string& l : lines) EXPECT_LE(Cells(l), 30) << l;
  EXPECT_EQ(Table({}, {{"x"}}, theme), "");
}

TEST(Table, ColourDoesNotChangeTheLayout) {
  const std::vector<Column> cols = {{"NAME"}, {"STATE"}};
  const std::vector<std::vector<std::string>> rows = {{"kit", "ok"}, {"longer-name", "stale"}};
  std::string coloured = Table(cols, rows, ColourTheme(80));
  EXPECT_TRUE(strutil::Contains(coloured, "\x1b["));
  EXPECT_EQ(term::StripANSI(coloured), Table(cols, rows, PlainTheme(80, true)));
}

TEST(Lines, SuggestionSummaryAndStatus) {
  const term::Theme ascii = PlainTheme(80, true);
  EXPECT_EQ(Suggestion(2, "run zv doctor", ascii), "  -> run zv doctor");
  EXPECT_EQ(Suggestion(0, "x", PlainTheme(80, true, true)), "→ x");
  EXPECT_EQ(SummaryLine(3, 1, 0, 0, ascii), "Summary: 3 [OK]  1 [!]  0 [X]");
  EXPECT_EQ(SummaryLine(3, 1, 0, 2, ascii), "Summary: 3 [OK]  1 [!]  0 [X]  2 .");
  EXPECT_EQ(StatusLine("ok", "Home", "/h", ValuePath, ascii), "[OK] Home /h");
  EXPECT_EQ(StatusLine("info", "Nothing to do", "", ValuePlain, ascii), "[i] Nothing to do");
}

TEST(RenderEmptyState, SetsCommandsApart) {
  EXPECT_EQ(RenderEmptyState("No kits installed",
                             {"zv kit list-kits shows them", "  zv kit init  ", "or ask"},
                             PlainTheme(80, true)),
            "No kits installed\n\n  zv kit list-kits shows them\n    zv kit init\n  or ask\n");
}

TEST(Symbols, UnicodeAndASCIISets) {
  const Symbols& u = DefaultSymbols(true);
  const Symbols& a = DefaultSymbols(false);
  EXPECT_EQ(u.Arrow, "→");
  EXPECT_EQ(a.Arrow, "->");
  EXPECT_EQ(a.VBar, "|");
  EXPECT_EQ(a.RuleChar, "-");
  EXPECT_EQ(u.Prompt, ">");
  EXPECT_EQ(a.Prompt, ">");
  term::Capabilities caps;
  caps.Unicode = false;
  EXPECT_EQ(DefaultSymbolsForCaps(caps), a);
}

TEST(PadRight, CountsBytes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadRight("é", 3), "é ");  // two bytes already
}

TEST(StyleValue, KindsPickStyles) {
  const term::Theme t = ColourTheme(80);
  EXPECT_EQ(StyleValue(ValuePath, "p", t), t.Path.Render("p"));
  EXPECT_EQ(StyleValue(ValueMuted, "p", t), t.Muted.Render("p"));
  EXPECT_EQ(StyleValue(99, "p", t), t.Value.Render("p"));
  EXPECT_NE(StyleValue(ValuePath, "p", t), StyleValue(ValuePlain, "p", t));
}

}  // namespace
}  // namespace zv::cliui
