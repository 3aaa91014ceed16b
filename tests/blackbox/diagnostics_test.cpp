// Unknown commands, error boxes and plain error lines of the built zv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/terminal_text.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

// Runs zv with mistyped commands and compares the error it reports in each form: plain lines, a
// JSON envelope, and a coloured box on a terminal. Runs without a pty are read from stderr and
// mostly compared whole, so wording and suggestion order are fixed. Runs with a pty are read from
// `out` and split into lines before their layout is checked. The environment given to a pty run
// decides between box and plain lines.
bool Contains(const std::string& s, const std::string& sub) {
  return s.find(sub) != std::string::npos;
}

// Terminal cells of a line of box characters and ASCII.
size_t Cells(const std::string& line) {
  size_t n = 0;
  // In UTF-8 every byte after a character's first has the form 10xxxxxx. Skipping those counts
  // characters: "╭─" is six bytes but two cells.
  for (unsigned char c : line)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(UnknownCommand, SuggestionsOverTheRealCommandTable) {
  ScopedHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The hint names the command where the lookup stopped, so a bad word after `kit` points to `zv
  // kit --help`. Without a close match only the help sentence remains, and a word after `--` is
  // still reported as an unknown command.
  const std::vector<Case> cases = {
      {{"sesions"},
       "Error: unknown command \"sesions\" for \"zv\"\n"
       "  -> Did you mean `zv sessions` or `zv versions`? Run `zv --help` to list its commands.\n"},
      {{"kit", "instal"},
       "Error: unknown command \"instal\" for \"zv kit\"\n"
       "  -> Did you mean `zv kit install` or `zv kit install-path`? Run `zv kit --help` to list "
       "its commands.\n"},
      {{"diag"},
       "Error: unknown command \"diag\" for \"zv\"\n"
       "  -> Did you mean `zv diagnostics`? Run `zv --help` to list its commands.\n"},
      {{"conent"},
       "Error: unknown command \"conent\" for \"zv\"\n"
       "  -> Did you mean `zv content` or `zv content-search`? Run `zv --help` to list its "
       "commands.\n"},
      {{"auto-update-ru"},
       "Error: unknown command \"auto-update-ru\" for \"zv\"\n"
       "  -> Run `zv --help` to list its commands.\n"},
      {{"kit", "--", "bogus"},
       "Error: unknown command \"bogus\" for \"zv kit\"\n"
       "  -> Run `zv kit --help` to list its commands.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunZv(home.home(), c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(UnknownCommand, JSONIsOneCompactEnvelope) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"sesions", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Here the suggestions are bare names in a tab-indented list inside the error string, not the
  // sentence of the plain form, and `exit_code` repeats the process's own.
  EXPECT_EQ(r.err,
            "{\"schema_version\":1,\"error\":\"unknown command \\\"sesions\\\" for \\\"zv\\\"\\n\\n"
            "Did you mean this?\\n\\tsessions\\n\\tversions\\n\",\"error_code\":\"unknown\","
            "\"exit_code\":1}\n");
}

TEST(UnknownCommand, HelpAndRunnableCommandsAreNotChecked) {
  ScopedHome home;
  // Help wins over the bad word: it prints the help of `kit` and exits 0.
  RunResult help = RunZv(home.home(), {"kit", "bogus", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(Contains(help.out, "zv kit [command]")) << help.out;
  // An unknown flag before the word is the parser's flag error, exit 2.
  RunResult flag = RunZv(home.home(), {"kit", "--bogus", "word"});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_TRUE(Contains(flag.err, "unknown flag: --bogus")) << flag.err;
}

TEST(ErrorBox, RoundedBoxOnAWideColourTerminal) {
  ScopedHome home;
  // 60 is the narrowest width that gets the box; the next test uses 59 and gets plain lines.
  for (int columns : {60, 80, 100}) {
    RunOptions opts;
    opts.pty = true;
    opts.env["TERM"] = "xterm-256color";
    opts.env["COLUMNS"] = std::to_string(columns);
    RunResult r = RunZv(home.home(), {"sesions"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.out, "\x1b[")) << "the box is drawn in colour";
    std::vector<std::string> lines = TerminalLines(r.out);
    // Top border, message, a line between, hint and bottom border make five. A narrow terminal may
    // wrap the hint, hence "at least"; the ASSERT also guards the indexing below.
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines.front().rfind("╭─ Error ─", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("╰─", 0), 0u) << lines.back();
    // Equal widths on all lines mean that the right border lines up and fills the terminal.
    for (const std::string& line : lines) EXPECT_EQ(Cells(line), size_t(columns)) << line;
    EXPECT_EQ(lines[1].rfind("│ unknown command \"sesions\" for \"zv\" ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[3].rfind("│ → Did you mean `zv sessions` ", 0), 0u) << lines[3];
  }
}

TEST(ErrorBox, PlainLinesWhenNarrowOrWithoutColour) {
  ScopedHome home;
  // Each set breaks one condition for the box: one column too few, or colour turned off by either
  // variable at a width that would otherwise do.
  const std::vector<std::map<std::string, std::string>> envs = {
      {{"TERM", "xterm-256color"}, {"COLUMNS", "59"}},
      {{"TERM", "xterm-256color"}, {"COLUMNS", "80"}, {"NO_COLOR", "1"}},
      {{"TERM", "xterm-256color"}, {"COLUMNS", "80"}, {"ZV_COLOR", "never"}},
  };
  for (const auto& env : envs) {
    RunOptions opts;
    opts.pty = true;
    opts.env = env;
    RunResult r = RunZv(home.home(), {"kit", "instal"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines = TerminalLines(r.out);
    // The hint stays on a single line even when it is longer than the 59 columns.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "Error: unknown command \"instal\" for \"zv kit\"");
    EXPECT_EQ(lines[1].rfind("  → Did you mean `zv kit install` or `zv kit install-path`?", 0), 0u)
        << lines[1];
    EXPECT_FALSE(Contains(r.out, "╭"));
  }
}

TEST(ErrorBox, SecretsInTheWordAreMaskedOnScreenAndInJSON) {
  ScopedHome home;
  // The secret repeats its text, so a mask that hid only the first half would still be caught by
  // the search for "hunter2".
  const std::string word = "password=hunter2hunter2";
  RunResult plain = RunZv(home.home(), {word});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_FALSE(Contains(plain.err, "hunter2")) << plain.err;
  // Only the value is replaced; the key stays readable in the message.
  EXPECT_TRUE(Contains(plain.err, "password=[redacted]")) << plain.err;
  RunResult json = RunZv(home.home(), {word, "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_FALSE(Contains(json.err, "hunter2")) << json.err;
}

}  // namespace
}  // namespace zv::testing
