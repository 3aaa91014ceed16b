#include "cli/render/diagnostic.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/render/boxerr.h"
#include "cli/term/style.h"
#include "cli/term/theme.h"

namespace zv::render {
namespace {

constexpr const char* kJWT =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
    "XgL0n3I9PlFUP0THsR8U";

std::string Diagnostic(flags::UniversalFlags f, std::string_view summary, std::string_view detail,
                       std::string_view hint) {
  io::StringWriter w;
  WriteDiagnostic(w, f, summary, detail, hint);
  return w.str();
}

std::string NumberedLines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(WriteDiagnostic, SilentForJSONQuietOrNoSummary) {
  flags::UniversalFlags json, quiet;
  json.JSON = true;
  quiet.Quiet = true;
  EXPECT_EQ(Diagnostic(json, "skipped", "detail", "hint"), "");
  EXPECT_EQ(Diagnostic(quiet, "skipped", "detail", "hint"), "");
  EXPECT_EQ(Diagnostic({}, "", "detail", "hint"), "");
}

TEST(WriteDiagnostic, Blocks) {
  struct Case {
    std::string name, summary, detail, hint, want;
  };
  const std::vector<Case> cases = {
      {"summary only", "skipped a file", "", "", "[!] skipped a file\n"},
      {"detail same as summary", "skipped", "  skipped \n", "", "[!] skipped\n"},
      {"detail and hint", "fallback taken", "first\n\n   \n  indented\r\n", "run zv doctor",
       "[!] fallback taken\n    first\n      indented\n    -> run zv doctor\n"},
      {"eight lines fit", "s", NumberedLines(8), "",
       "[!] s\n" +
           [] {
             std::string o;
             for (int i = 1; i <= 8; ++i) o += "    line " + std::to_string(i) + "\n";
             return o;
           }()},
      {"nine lines are cut", "s", NumberedLines(9), "h",
       "[!] s\n" +
           [] {
             std::string o;
             for (int i = 1; i <= 8; ++i) o += "    line " + std::to_string(i) + "\n";
             return o;
           }() +
           "    ... and 1 more\n    -> h\n    -> Re-run with --verbose for diagnostic details.\n"},
      {"secret masked", "auth failed", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "",
       "[!] auth failed\n    Authorization: Bearer [redacted]\n"
       "    -> Re-run with --verbose for diagnostic details.\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Diagnostic({}, c.summary, c.detail, c.hint), c.want) << c.name;
}

TEST(WriteDiagnostic, VerboseShowsEverythingUnredacted) {
  flags::UniversalFlags verbose;
  verbose.Verbose = true;
  std::string detail = NumberedLines(11) + "token=abcdefghijklmnop";
  std::string got = Diagnostic(verbose, "s", detail, "");
  EXPECT_TRUE(strutil::Contains(got, "    line 11\n"));
  EXPECT_TRUE(strutil::Contains(got, "    token=abcdefghijklmnop\n"));
  EXPECT_FALSE(strutil::Contains(got, "more"));
  EXPECT_FALSE(strutil::Contains(got, "--verbose"));
  // Quiet wins over verbose: nothing at all.
  verbose.Quiet = true;
  EXPECT_EQ(Diagnostic(verbose, "s", detail, ""), "");
}

TEST(DisclosedLines, HiddenOnlyWhenSomethingChanged) {
  Disclosed plain = DisclosedLines("a\nb", false);
  EXPECT_EQ(plain.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(plain.hidden);
  Disclosed masked = DisclosedLines(std::string("jwt ") + kJWT, false);
  EXPECT_EQ(masked.lines, (std::vector<std::string>{"jwt [redacted-jwt]"}));
  EXPECT_TRUE(masked.hidden);
}

TEST(FirstLineDisclosed, RedactsThenCutsAndTrims) {
  EXPECT_EQ(FirstLineDisclosed("  failed: https://h/?k=v  \nsecond line"),
            "failed: https://h/?[redacted]");
  EXPECT_EQ(FirstLineDisclosed(""), "");
}

// ---- The rounded box ------------------------------------------------------------

term::Styles ColourStyles() {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.NoColor = false;
  caps.Unicode = true;
  caps.Profile = term::ColorProfile::ANSI256;
  return term::NewTheme(caps);
}

std::vector<std::string> Rows(const std::string& box) {
  return strutil::Split(term::StripANSI(box), "\n");
}

TEST(BoxRounded, EveryLineIsTheBoxWidth) {
  const term::Styles styles = ColourStyles();
  for (int width : {10, 11, 40, 60, 97}) {
    std::string box = BoxRounded("Error",
                                 "short\n\nthe second paragraph is long enough to wrap at "
                                 "narrow widths, with averyveryveryverylongwordthatbreaks",
                                 width, styles);
    EXPECT_FALSE(strutil::HasSuffix(box, "\n"));
    std::vector<std::string> rows = Rows(box);
    ASSERT_GE(rows.size(), 5u);
    for (const std::string& r : rows)
      EXPECT_EQ(static_cast<int>(term::VisibleWidth(r)), width) << width << ": " << r;
    EXPECT_TRUE(strutil::HasPrefix(rows.front(), "╭─ Error ")) << rows.front();
    EXPECT_TRUE(strutil::HasSuffix(rows.front(), "╮"));
    EXPECT_EQ(
        rows.back(), "╰" + [&] {
          std::string s;
          for (int i = 0; i < width - 2; ++i) s += "─";
          return s;
        }() + "╯");
    for (size_t i = 1; i + 1 < rows.size(); ++i) {
      EXPECT_TRUE(strutil::HasPrefix(rows[i], "│ ")) << rows[i];
      EXPECT_TRUE(strutil::HasSuffix(rows[i], " │")) << rows[i];
    }
  }
}

TEST(BoxRounded, WrapsLongLinesIntoFramedRows) {
  std::string box = BoxRounded("Error", "aaa bbb ccc", 11, term::NoColorTheme());
  EXPECT_EQ(box,
            "╭─ Error ─╮\n"
            "│ aaa bbb │\n"
            "│ ccc     │\n"
            "╰─────────╯");
  EXPECT_EQ(BoxRounded("Error", "x\n\ny", 10, term::NoColorTheme()),
            "╭─ Error ╮\n│ x      │\n│        │\n│ y      │\n╰────────╯");
}

TEST(BoxRounded, NarrowWidthsAndWideTitles) {
  EXPECT_EQ(BoxRounded("Error", "body\ntext", 9, term::NoColorTheme()), "body\ntext");
  std::vector<std::string> rows =
      Rows(BoxRounded("A very long title", "x", 12, term::NoColorTheme()));
  EXPECT_EQ(rows.front(), "╭─ A very long title ╮");
  EXPECT_EQ(term::VisibleWidth(rows[1]), 12u);
}

TEST(BoxRounded, StyledBodyTextKeepsItsWidth) {
  const term::Theme theme = term::NewTheme([] {
    term::Capabilities c;
    c.IsTTY = true;
    c.NoColor = false;
    c.Unicode = true;
    c.Profile = term::ColorProfile::TrueColor;
    return c;
  }());
  std::string body = theme.Arrow.Render("→") + " " + "a hint that wraps across rows";
  std::vector<std::string> rows = Rows(BoxRounded("Error", body, 20, theme));
  for (const std::string& r : rows) EXPECT_EQ(term::VisibleWidth(r), 20u) << r;
  EXPECT_EQ(rows[1], "│ → a hint that    │");
}

TEST(WrapCells, BreaksWordsAndKeepsIndentation) {
  EXPECT_EQ(WrapCells("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(WrapCells("  indented text", 20), (std::vector<std::string>{"  indented text"}));
  EXPECT_EQ(WrapCells("", 5), (std::vector<std::string>{""}));
  EXPECT_EQ(WrapCells("日本語", 4), (std::vector<std::string>{"日本", "語"}));
}

}  // namespace
}  // namespace zv::render
