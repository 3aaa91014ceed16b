// The compact help of the built zv: on a terminal only, never when asked
// for the full help or in scripted use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/terminal_text.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

// Runs the built zv with --help through RunZv and tells the two help forms apart by markers in the
// text: "Exit status:" appears in the full help, while the "--help --all" pointer closes the
// compact one. Terminal() supplies the pseudo-terminal runs, and the piped run in the first test
// gives the full text that the compact form is measured against.
bool Contains(const std::string& s, const std::string& sub) {
  return s.find(sub) != std::string::npos;
}

int Breaks(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The line ends are \r\n because a terminal turns each \n written to it into \r\n; a piped run
// would not match this text.
constexpr const char* kCompactEnd =
    "Full help with all details, option text and exit status:\r\n  zv kit init --help --all\r\n";

RunOptions Terminal() {
  RunOptions opts;
  opts.pty = true;
  opts.env["TERM"] = "xterm-256color";
  opts.env["COLUMNS"] = "80";
  return opts;
}

TEST(CompactHelp, ReplacesALongFullHelpOnATerminal) {
  ScopedHome home;
  RunOptions piped;
  // Same width as Terminal(), so that wrapping cannot account for the difference in line counts
  // compared below.
  piped.env["COLUMNS"] = "80";
  RunResult full = RunZv(home.home(), {"kit", "init", "--help"}, piped);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  ASSERT_GT(Breaks(full.out), 50) << "the full help of kit init runs past a screen";
  EXPECT_TRUE(Contains(full.out, "Exit status:"));
  EXPECT_FALSE(Contains(full.out, "--help --all"));

  RunResult tty = RunZv(home.home(), {"kit", "init", "--help"}, Terminal());
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  // Colour codes may sit inside the closing lines, so they are stripped before the comparison.
  EXPECT_TRUE(Contains(StripEscapes(tty.out), kCompactEnd)) << tty.out;
  EXPECT_FALSE(Contains(tty.out, "Exit status:"));
  EXPECT_LT(Breaks(tty.out), Breaks(full.out));
}

TEST(CompactHelp, FullHelpWhenAskedForOrScripted) {
  ScopedHome home;
  for (const char* flag : {"--all", "--full", "--json", "--quiet", "--no-interactive=true"}) {
    RunResult r = RunZv(home.home(), {"kit", "init", "--help", flag}, Terminal());
    EXPECT_EQ(r.exit_code, 0) << flag << r.out;
    EXPECT_TRUE(Contains(r.out, "Exit status:")) << flag;
    EXPECT_FALSE(Contains(r.out, "--help --all")) << flag;
  }
}

TEST(CompactHelp, NonInteractiveEnvironmentDropsColourNotTheCompactForm) {
  ScopedHome home;
  RunOptions opts = Terminal();
  RunResult coloured = RunZv(home.home(), {"kit", "init", "--help"}, opts);
  EXPECT_TRUE(Contains(coloured.out, "\x1b["));
  opts.env["ZV_NO_INTERACTIVE"] = "1";
  RunResult r = RunZv(home.home(), {"kit", "init", "--help"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Matched without StripEscapes on purpose: the text has to be free of colour codes as it
  // arrives.
  EXPECT_TRUE(Contains(r.out, kCompactEnd)) << r.out;
  EXPECT_FALSE(Contains(r.out, "\x1b["));
}

TEST(CompactHelp, ShortHelpStaysFull) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"doctor", "--help"}, Terminal());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "--help --all"));
  EXPECT_TRUE(Contains(r.out, "Exit status:"));
}

}  // namespace
}  // namespace zv::testing
