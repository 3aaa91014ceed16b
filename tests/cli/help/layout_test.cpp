#include "cli/help/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::help {
namespace {

std::vector<std::string> Lines(const std::string& s) { return strutil::Split(s, "\n"); }

TEST(WrapText, Cases) {
  struct Case {
    std::string name;
    std::string text;
    int first, cont, width;
    std::string want;
  };
  const std::string w60(60, 'x');
  std::string accented, wide;  // 19 cells in 57 bytes; 38 cells in 57 bytes
  for (int i = 0; i < 19; ++i) accented += "e\u0301", wide += "\u65e5";
  const std::vector<Case> cases = {
      {"empty", "", 2, 4, 40, ""},
      {"two words fit", "hello world", 2, 4, 40, "  hello world"},
      {"white space runs collapse", "  a   b\tc  ", 0, 0, 40, "a b c"},
      {"continuation indent", "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda", 2,
       4, 40, "  alpha beta gamma delta epsilon zeta\n    eta theta iota kappa lambda"},
      {"width under 40 counts as 40", "aaaaa bbbbb ccccc ddddd eeeee fffff ggggg hhhhh", 0, 0, 30,
       "aaaaa bbbbb ccccc ddddd eeeee fffff\nggggg hhhhh"},
      {"blank line between paragraphs survives", "one two\n\nthree", 2, 4, 40,
       "  one two\n\n  three"},
      {"trailing line break kept", "a\n", 0, 0, 40, "a\n"},
      {"blank-only text keeps its line breaks", "\n \n", 0, 0, 40, "\n\n"},
      {"overlong word is cut at the width", w60, 0, 0, 40,
       std::string(40, 'x') + "\n" + std::string(20, 'x')},
      {"overlong first word starts at the continuation indent", w60, 2, 4, 40,
       "    " + std::string(36, 'x') + "\n    " + std::string(24, 'x')},
      {"overlong word after others ends the line first", "ab " + w60 + " cd", 0, 2, 40,
       "ab\n  " + std::string(38, 'x') + "\n  " + std::string(22, 'x') + " cd"},
      {"first indent too deep for the word", "abcdef", 38, 0, 40, "abcdef"},
      {"unicode white space splits words", "a\u00a0b\u2028 c\u3000d", 0, 0, 40, "a b c d"},
      {"a styled word counts its text only", "\x1b[1m" + std::string(38, 'x') + "\x1b[0m ab", 0,
       0, 40, "\x1b[1m" + std::string(38, 'x') + "\x1b[0m\nab"},
      {"a control byte takes no cell", std::string(38, 'x') + "\x01 a", 0, 0, 40,
       std::string(38, 'x') + "\x01 a"},
      {"combining accents take no cell", accented + " " + std::string(20, 'x'), 0, 0, 40,
       accented + " " + std::string(20, 'x')},
      {"wide characters wrap by cells", "ab " + wide, 0, 0, 40, "ab\n" + wide},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(WrapText(tc.text, tc.first, tc.cont, tc.width), tc.want) << tc.name;
  }
}

TEST(WrapText, EveryLineWithinWidthAndIndented) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += (i % 7 == 0 ? "word" : "longerword") + std::string(" ");
  for (int width : {40, 57, 80, 100}) {
    std::string out = WrapText(text, 2, 4, width);
    std::vector<std::string> lines = Lines(out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("  ", 0), 0u);
    EXPECT_NE(lines[0][2], ' ');
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(CellWidth(lines[i]), width) << "line " << i << " at width " << width;
      if (i > 0) {
        EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i][4], ' ');
      }
    }
    // Nothing is lost: the words come back in order.
    EXPECT_EQ(strutil::Join(strutil::Fields(out), " "), strutil::Join(strutil::Fields(text), " "));
  }
}

TEST(WrapText, WideCharactersCountTwoCells) {
  // Twenty wide characters take 40 cells: one line at width 40, two at 41
  // only when a separating space is needed.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "日";
  EXPECT_EQ(WrapText(wide, 0, 0, 40), wide);
  EXPECT_EQ(WrapText("a " + wide, 0, 0, 40), "a\n" + wide);
}

TEST(SplitOverlongWord, Cases) {
  struct Case {
    std::string word;
    int budget;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", 5, {}},
      {"abc", 0, {"a", "b", "c"}},
      {"abc", -3, {"a", "b", "c"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"abc", 10, {"abc"}},
      {"日本語", 3, {"日", "本", "語"}},
      {"日本語", 4, {"日本", "語"}},
      {"日", 1, {"日"}},
      {"a日b", 2, {"a", "日", "b"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(SplitOverlongWord(tc.word, tc.budget), tc.want) << tc.word << " at " << tc.budget;
  }
}

TEST(WrapLineStrict, Cases) {
  struct Case {
    std::string name;
    std::string line;
    int minCont, width;
    std::string want;
  };
  const std::string longFlag =
      "      --registry-url string   The registry base URL used for all requests made";
  const std::vector<Case> cases = {
      {"fitting line returned byte for byte", "  -h, --help   help   ", 6, 40,
       "  -h, --help   help   "},
      {"re-wrapped with its own indent", longFlag, 6, 40,
       "      --registry-url string The registry\n      base URL used for all requests\n"
       "      made"},
      {"minimum continuation deeper than the leading spaces",
       "  -q, --quiet   Suppress all non-essential output written to the terminal", 6, 40,
       "  -q, --quiet Suppress all non-essential\n      output written to the terminal"},
      {"continuation too deep falls back to indents 2",
       std::string(35, ' ') + "some words that will not fit in here", 6, 40,
       "  some words that will not fit in here"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(WrapLineStrict(tc.line, tc.minCont, tc.width), tc.want) << tc.name;
  }
}

TEST(CellWidth, IgnoresEscapesAndTakesTheWidestLine) {
  EXPECT_EQ(CellWidth(""), 0);
  EXPECT_EQ(CellWidth("abc"), 3);
  EXPECT_EQ(CellWidth("\x1b[1;38;2;1;2;3mbold\x1b[0m"), 4);
  EXPECT_EQ(CellWidth("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), 4);
  EXPECT_EQ(CellWidth("ab\ncdef\n"), 4);
  EXPECT_EQ(CellWidth("日本"), 4);
}

TEST(HelpWidth, ClampedTo40Through100) {
  struct Case {
    int theme, want;
  };
  for (const Case& tc :
       std::vector<Case>{{0, 40}, {30, 40}, {40, 40}, {80, 80}, {100, 100}, {200, 100}}) {
    EXPECT_EQ(HelpWidth(HelpStyles::Plain(tc.theme)), tc.want) << tc.theme;
  }
}

HelpStyles Tagged() {
  HelpStyles s;
  s.NoColor = false;
  s.Muted = [](std::string_view t) { return "<m>" + std::string(t) + "</m>"; };
  s.Heading = [](std::string_view t) { return "<h>" + std::string(t) + "</h>"; };
  s.Accent = [](std::string_view t) { return "<a>" + std::string(t) + "</a>"; };
  return s;
}

TEST(StyledWriters, MutedLineByLine) {
  std::string out = "x";
  WriteMaybeMuted(out, "one\n\ntwo\n", Tagged());
  EXPECT_EQ(out, "x<m>one</m>\n\n<m>two</m>\n");
}

TEST(StyledWriters, ColourOffWritesPlainText) {
  const std::string hint =
      "This hint is long enough that it wraps over three lines at the narrowest help width of "
      "forty columns.";
  std::string wrapped = WrapText(hint, 0, 0, 40);
  ASSERT_EQ(Lines(wrapped).size(), 3u);
  HelpStyles plain = Tagged();
  plain.NoColor = true;
  std::string out;
  WriteWrappedHint(out, hint, 40, plain);
  EXPECT_EQ(out, wrapped);
  out.clear();
  RenderSectionHeading(out, "Usage:", plain);
  EXPECT_EQ(out, "Usage:");
}

TEST(StyledWriters, HintAndHeadingWithColour) {
  std::string out;
  WriteWrappedHint(out, "alpha beta", 40, Tagged());
  EXPECT_EQ(out, "<m>alpha beta</m>");
  out.clear();
  RenderSectionHeading(out, "Options:", Tagged());
  EXPECT_EQ(out, "<h>Options:</h>");
}

}  // namespace
}  // namespace zv::help
