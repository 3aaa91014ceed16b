// Help as people and scripts see it: the root listing, placeholders of
// commands not in this build, width and colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::testing {
namespace {

using Args = std::vector<std::string>;

// Runs zv's help in its several forms and checks the printed text and exit codes. Expected strings
// carry their surrounding newlines and spaces, which ties a match to a heading or a command's row
// instead of a mention in running text. Lines cuts the output up where a check concerns single
// rows or their width. Every test uses its own home, and RunOptions supplies the terminal and
// environment where the layout depends on them.
bool Contains(const std::string& s, const std::string& sub) {
  return s.find(sub) != std::string::npos;
}

// Splits on newlines, keeping blank lines inside the text but adding none for a final newline:
// "a\n\nb\n" gives "a", "" and "b", and an empty string gives nothing.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a final newline start equals the size; find then returns npos, the inner test adds
  // nothing and the loop breaks.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      if (start < s.size()) out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(ZvHelp, RootListsTheFiveGroupsInOrderAndNoHiddenCommand) {
  ScopedHome home;
  for (Args args : {Args{}, Args{"--help"}, Args{"help"}}) {
    RunResult r = RunZv(home.home(), args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;
    EXPECT_EQ(out.rfind("Zolvane CLI\n\n", 0), 0u) << out;
    std::vector<size_t> at;
    for (const char* title :
         {"\nProject lifecycle:\n", "\nKits, skills & agents:\n", "\nRuntime adapters:\n",
          "\nInspect & diagnose:\n", "\nAccount & advanced:\n"}) {
      size_t pos = out.find(title);
      EXPECT_NE(pos, std::string::npos) << title << "\n" << out;
      // A missing title is pushed as npos, the largest size_t, so it also upsets the order check
      // unless it belongs at the end.
      at.push_back(pos);
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
    EXPECT_FALSE(Contains(out, "Additional Commands:")) << out;
    for (const char* hidden : {"version", "bootstrap-download", "self-update-handoff",
                               "auto-update-run", "completion"}) {
      for (const std::string& line : Lines(out)) {
        // The two leading spaces and the trailing one match a command's own row, so a longer name
        // with the same beginning does not count.
        EXPECT_NE(line.rfind(std::string("  ") + hidden + " ", 0), 0u) << hidden << " is listed";
      }
    }
    EXPECT_TRUE(Contains(out, "\nInspect & diagnose:\n")) << out;
    EXPECT_TRUE(Contains(out, "\n  help ")) << out;
    EXPECT_TRUE(Contains(out, "\nUse \"zv [command] --help\" for more info.\n")) << out;
    EXPECT_TRUE(Contains(out, "\nDocs: ")) << out;
  }
}

TEST(ZvHelp, TheAPIGroupListsItsCommands) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"api"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* child : {"\n  start ", "\n  status ", "\n  stop "})
    EXPECT_TRUE(Contains(r.out, child)) << r.out;
  RunResult start = RunZv(home.home(), {"api", "start", "--help"});
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_TRUE(Contains(start.out, "--auth-token")) << start.out;
  EXPECT_TRUE(Contains(start.out, "security violation: non-loopback bind without auth token")) << start.out;
}

TEST(ZvHelp, HelpCommandPrintsTheSameAsTheFlag) {
  ScopedHome home;
  for (Args path : {Args{"doctor"}, Args{"kit", "install"}, Args{"kit"}}) {
    // For kit install this compares "kit install --help" with "help kit install", which must print
    // identical text.
    Args viaFlag = path;
    viaFlag.push_back("--help");
    Args viaCommand = {"help"};
    viaCommand.insert(viaCommand.end(), path.begin(), path.end());
    RunResult a = RunZv(home.home(), viaFlag);
    RunResult b = RunZv(home.home(), viaCommand);
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(b.exit_code, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(Contains(a.out, "Usage:\n")) << a.out;
  }
}

TEST(ZvHelp, KitHelpListsItsCommands) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"kit", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* sub : {"validate", "list-kits", "init", "refresh", "install", "install-path",
                          "uninstall", "repair-install-mode"}) {
    // The trailing space keeps "install" from being satisfied by the "install-path" row.
    EXPECT_TRUE(Contains(r.out, std::string("\n  ") + sub + " ")) << sub << "\n" << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "Usage:\n  zv kit [command]\n")) << r.out;
}

TEST(ZvHelp, WrapsToTheTerminalWidthClampedTo100) {
  ScopedHome home;
  for (const char* columns : {"200", "40"}) {
    RunOptions opts;
    opts.env["COLUMNS"] = columns;
    RunResult r = RunZv(home.home(), {"kit", "init", "--help"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A width of 200 is cut to 100, while 40 is below the cap and is used as it stands.
    const size_t limit = std::string(columns) == "200" ? 100 : 40;
    size_t widest = 0;
    for (const std::string& line : Lines(r.out)) widest = std::max(widest, line.size());
    EXPECT_LE(widest, limit) << columns;
    // The widest line must reach at least 90 or 30 bytes, so help wrapped at one fixed narrow
    // width would fail the wider case.
    EXPECT_GE(widest, limit - 10) << "the long details fill the lines at " << columns;
  }
}

TEST(ZvHelp, ScriptedHelpOnATerminalHasNoColour) {
  ScopedHome home;
  RunOptions opts;
  opts.pty = true;
  opts.env["TERM"] = "xterm-256color";
  RunResult coloured = RunZv(home.home(), {"doctor", "--help"}, opts);
  ASSERT_EQ(coloured.exit_code, 0) << coloured.out;
  // Shows that this terminal does get colour; without it the checks below would pass even if help
  // were never styled.
  EXPECT_TRUE(Contains(coloured.out, "\x1b[")) << "a colour terminal gets styled help";
  for (const char* flag : {"--json", "--quiet", "--no-interactive"}) {
    RunResult r = RunZv(home.home(), {"doctor", "--help", flag}, opts);
    EXPECT_EQ(r.exit_code, 0) << flag;
    // Looks for the bare escape byte, which covers every escape sequence and not just the colour
    // ones.
    EXPECT_FALSE(Contains(r.out, "\x1b")) << flag;
    EXPECT_TRUE(Contains(r.out, "Usage:")) << flag;
  }
}

}  // namespace
}  // namespace zv::testing
