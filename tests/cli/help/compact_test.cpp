/*
 * Tests when help is shortened and what the short form contains. Probe builds a small command tree
 * whose full help can be lengthened line by line, FakeTerminal replaces the process-wide terminal
 * test, and comparing RenderDefaultHelp with the full rendering shows which form was chosen. The
 * later tests take the short form apart into its flag table, first clauses, word shortening and
 * lead sentences. A FakeTerminal must exist before the default help is rendered, as the choice
 * depends on it.
 */
#include "cli/help/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/help/render.h"

namespace zv::help {
namespace {

using cmdtree::Command;

// Counts line ends, not lines: text without a final newline has one line more than this returns.
int Breaks(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Every writer counts as a terminal while the object lives.
struct FakeTerminal {
  TerminalTest previous;
  explicit FakeTerminal(bool terminal = true)
      : previous(SetTerminalTest([terminal](const io::Writer&) { return terminal; })) {}
  // Puts back the test that was active at construction, so objects must end in the reverse order
  // of their creation.
  ~FakeTerminal() { SetTerminalTest(previous); }
};

// A root with one runnable child, "zv probe", whose details hold a lead
// paragraph and `extra` further lines that only the full help shows.
struct Probe {
  std::unique_ptr<Command> root = std::make_unique<Command>("zv", "Root");
  Command* cmd = nullptr;

  explicit Probe(int extra) {
    ConfigureHelp(root.get(), HelpSpec{"The root."});
    auto c = std::make_unique<Command>("probe", "Probe the installation");
    c->Run = [](Command&, const std::vector<std::string>&) { return Error(); };
    flags::RegisterUniversal(*c);
    // The backquoted word becomes the value name in the table, as in "--target runtime", and the
    // quotes drop out of the text.
    c->Flags().String("target", "t", "", "the `runtime` to probe. Defaults to all of them");
    HelpSpec spec;
    // The blank line closes the lead paragraph, so the extra lines fall into a later one that the
    // compact help leaves out.
    spec.Details = "Probes every runtime. It reports what it finds.\n\n";
    for (int i = 0; i < extra; ++i)
      spec.Details += "further detail line " + std::to_string(i) + "\n";
    spec.Examples = {"zv probe", "zv probe --target codex"};
    spec.Effects = "Read-only.";
    ConfigureHelp(c.get(), std::move(spec));
    cmd = &root->AddCommand(std::move(c));
    cmd->InitDefaultHelpFlag();
  }

  std::string DefaultHelp() {
    io::StringWriter w;
    Error e = RenderDefaultHelp(*cmd, w, HelpStyles::Plain(80));
    EXPECT_FALSE(e) << e.Message();
    return w.str();
  }
  std::string Full() { return *RenderHelpString(*cmd, HelpStyles::Plain(80)); }
};

// The number of extra lines that makes the full help exactly `breaks` long.
int ExtraFor(int breaks) { return breaks - Breaks(Probe(0).Full()); }

TEST(DefaultHelp, CompactOnlyPastFiftyLinesOnATerminal) {
  FakeTerminal tty;
  // ExtraFor measures the help with no extra lines and makes up the difference, which works
  // because one extra line adds one line break. A base of 30 breaks, for instance, would need 20
  // more to reach 50.
  const int at_limit = ExtraFor(kCompactThreshold);
  ASSERT_GT(at_limit, 0);
  Probe exact(at_limit);
  ASSERT_EQ(Breaks(exact.Full()), 50);
  EXPECT_EQ(exact.DefaultHelp(), exact.Full());

  // The limit itself still gets the full text: 50 breaks are shown whole, 51 are shortened.
  Probe longer(at_limit + 1);
  ASSERT_EQ(Breaks(longer.Full()), 51);
  std::string shown = longer.DefaultHelp();
  EXPECT_NE(shown, longer.Full());
  EXPECT_LT(Breaks(shown), 51);
  EXPECT_TRUE(strutil::HasSuffix(
      shown,
      "\n\nFull help with all details, option text and exit status:\n  zv probe --help --all\n"))
      << shown;
  EXPECT_FALSE(strutil::Contains(shown, "further detail line"));
  EXPECT_FALSE(strutil::Contains(shown, "Exit status:"));
}

TEST(DefaultHelp, FullHelpWhenAskedScriptedOrPiped) {
  // Eighty breaks are far past the threshold, so the form chosen depends on the terminal, the
  // annotation or the flags, not on length.
  const int extra = ExtraFor(80);
  {
    FakeTerminal pipe(false);
    Probe p(extra);
    EXPECT_EQ(p.DefaultHelp(), p.Full());
  }
  FakeTerminal tty;
  {
    Probe p(extra);
    p.root->Annotations["zolvane.help/full"] = "true";
    EXPECT_EQ(p.DefaultHelp(), p.Full());
    p.root->Annotations["zolvane.help/full"] = "yes";
    EXPECT_NE(p.DefaultHelp(), p.Full());
  }
  for (const char* word : {"--json", "--quiet", "--no-interactive=true"}) {
    Probe p(extra);
    ASSERT_FALSE(p.cmd->Flags().Parse({word})) << word;
    EXPECT_EQ(p.DefaultHelp(), p.Full()) << word;
  }
  {
    Probe p(extra);
    // Giving the flag is not enough: its value counts, so an explicit false still allows the
    // compact form.
    ASSERT_FALSE(p.cmd->Flags().Parse({"--no-interactive=false"}));
    EXPECT_NE(p.DefaultHelp(), p.Full());
  }
}

TEST(DefaultHelp, TheDefaultTerminalTestNeverTakesABuffer) {
  io::StringWriter buffer;
  EXPECT_FALSE(IsTerminalWriter(buffer));
  io::FdWriter bad(-1);
  EXPECT_FALSE(IsTerminalWriter(bad));
}

TEST(CompactHelp, Layout) {
  FakeTerminal tty;
  Probe p(0);
  Result<std::string> text = RenderCompactHelpString(*p.cmd, HelpStyles::Plain(80));
  ASSERT_TRUE(text.ok());
  // Options come sorted by long name, and their texts stop at the first clause: the JSON row loses
  // its parenthesis and the target row its second sentence.
  EXPECT_EQ(*text,
            "Probe the installation\n"
            "\n"
            "Probes every runtime. It reports what it finds.\n"
            "\n"
            "Usage:\n"
            "  zv probe [flags]\n"
            "\n"
            "Examples:\n"
            "  zv probe\n"
            "  zv probe --target codex\n"
            "\n"
            "Options:\n"
            "  -h, --help             help for probe\n"
            "      --json             Emit machine-readable JSON\n"
            "      --no-interactive   Disable interactive prompts\n"
            "  -q, --quiet            Suppress non-error output on stderr\n"
            "  -t, --target runtime   the runtime to probe\n"
            "  -V, --verbose          Extra diagnostic output on stderr\n"
            "  -y, --yes              Assume yes for all prompts\n"
            "\n"
            "Effects:\n"
            "  Read-only.\n"
            "\n"
            "Full help with all details, option text and exit status:\n"
            "  zv probe --help --all\n");
}

TEST(CompactHelp, MissingSpecIsAnInternalError) {
  Command bare("bare");
  Result<std::string> r = RenderCompactHelpString(bare, HelpStyles::Plain(80));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "internal help error: command \"bare\" is missing configured HelpSpec");
}

TEST(CompactFlags, FormsOnlyWhenTheRoomIsTooSmall) {
  cmdtree::FlagSet fs;
  fs.String("a-long-flag-name", "", "", "the `placeholder` value");
  // This row loses its text as well, because the room is judged by the widest form and not by the
  // row's own.
  fs.Bool("x", "x", false, "short one");
  // The widest form is "    --a-long-flag-name placeholder" (34 cells): at
  // W = 40 the budget 40 - 34 - 5 is below 12, so only forms are shown.
  EXPECT_EQ(RenderCompactFlags(fs, 40), "\n      --a-long-flag-name placeholder\n  -x, --x");
  cmdtree::FlagSet narrow;
  narrow.String("name", "n", "", "Kit name to use. More text follows");
  narrow.Bool("all", "", false, "");
  narrow.Bool("gone", "", false, "hidden");
  (void)narrow.MarkHidden("gone");
  EXPECT_EQ(RenderCompactFlags(narrow, 40), "\n      --all\n  -n, --name string   Kit name to use");
}

TEST(CompactFlags, WidthFortyWithATwentyFourCellForm) {
  cmdtree::FlagSet f24;
  f24.Bool("abcdefghijklmnopqr", "", false, "a description");  // "    --" + 18 = 24 cells
  // 40 - 24 - 5 = 11 cells would be left for the description: too few.
  EXPECT_EQ(RenderCompactFlags(f24, 40), "\n      --abcdefghijklmnopqr");
  // 41 - 24 - 5 = 12 cells, enough to show text but one short of the 13 in "a description", so it
  // is cut. At 42 there are 13 and it fits.
  EXPECT_EQ(RenderCompactFlags(f24, 41), "\n      --abcdefghijklmnopqr   a...");
  EXPECT_EQ(RenderCompactFlags(f24, 42), "\n      --abcdefghijklmnopqr   a description");
}

TEST(CompactText, FirstClause) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Emit machine-readable JSON (implies --no-interactive)", "Emit machine-readable JSON"},
      {"Kit name. Defaults to the project", "Kit name"},
      {"first; second", "first"},
      {" (whole text stays)", "(whole text stays)"},
      {"ends with punctuation:;., ", "ends with punctuation"},
      {"  runs   of\n white\tspace  ", "runs of white space"},
      {"e.g. something", "e.g"},  // the rule knows no abbreviations
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstClause(c.in), c.want) << c.in;
}

TEST(CompactText, ShortenWords) {
  EXPECT_EQ(ShortenWords("fits exactly", 12), "fits exactly");
  // The dots count toward the limit: "one two three..." needs 16 cells, "one two..." needs 10.
  EXPECT_EQ(ShortenWords("one two three four", 13), "one two...");
  // Punctuation before the dots goes: "one, two..." is 11 cells, one too many, and the remaining
  // "one," loses its comma.
  EXPECT_EQ(ShortenWords("one, two three", 10), "one...");
  EXPECT_EQ(ShortenWords("incomprehensibilities here", 12), "...");
}

TEST(CompactText, Sentences) {
  // A period ends a sentence here when a capital letter or a backquote follows; before the
  // lower-case "three" and the digit 4 the text runs on.
  EXPECT_EQ(SplitSentences("One. Two. three. 4. `zv x` runs. Last"),
            (std::vector<std::string>{"One.", "Two. three. 4.", "`zv x` runs.", "Last"}));
  EXPECT_EQ(SplitSentences("No end."), (std::vector<std::string>{"No end."}));
  EXPECT_EQ(FirstParagraph("  \n first para\nstill first\n\nsecond  "), "first para\nstill first");
}

TEST(CompactText, LeadStopsBeforeSevenLines) {
  // At W = 40, sentences of 4, 2 and 2 lines: 4, 6 and 8 lines cumulatively.
  auto sentence = [](int lines) {
    std::string s;
    // Builds raw length, not wrapped lines: for 4 lines, four rounds give 104 characters, padding
    // brings them to at least 38 * 4 - 5 = 147, here 148, and the period makes 149, which wraps to
    // 4 lines of 40.
    for (int i = 0; i < lines; ++i) s += (i ? " " : "A") + std::string(" word word word word word");
    while (s.size() < static_cast<size_t>(38 * lines - 5)) s += " pad";
    return s + ".";
  };
  const std::string a = sentence(4), b = sentence(2), c = sentence(2);
  const std::string paragraph = a + " " + b + " " + c;
  // These checks prove that the built text has the assumed 4, 6 and more than 6 lines; wrapped
  // text has no final newline, hence the + 1.
  ASSERT_EQ(Breaks(WrapText(a, 0, 0, 40)) + 1, 4);
  ASSERT_EQ(Breaks(WrapText(a + " " + b, 0, 0, 40)) + 1, 6);
  ASSERT_GT(Breaks(WrapText(paragraph, 0, 0, 40)) + 1, 6);
  EXPECT_EQ(LeadSentences(paragraph, 40), WrapText(a + " " + b, 0, 0, 40));
  // The first sentence stays whatever its length.
  const std::string huge = sentence(9);
  EXPECT_EQ(LeadSentences(huge + " " + b, 40), WrapText(huge, 0, 0, 40));
  EXPECT_EQ(LeadSentences("", 40), "");
}

}  // namespace
}  // namespace zv::help
