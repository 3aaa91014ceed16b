// The output mode a run picks from its flags, its terminal and its
// environment, seen from outside through the version command, whose plain
// and pretty forms differ.
#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunZv;
using zv::testing::ScopedHome;

// Nothing also stands in for output that fits no known form. FormOf records a failure of its own
// there, so a row that wants Nothing still fails on unknown text.
enum class Form { Plain, Pretty, JSON, Nothing };

// The pretty form is matched by its opening words because a commit follows them, while the plain
// form must match to the last byte. The "\r\n" variant is accepted since a terminal's line
// discipline normally turns "\n" into "\r\n" on output.
Form FormOf(const std::string& out) {
  if (out.empty()) return Form::Nothing;
  if (out.rfind("zv dev (commit: ", 0) == 0) return Form::Pretty;
  if (out == "zv dev\n" || out == "zv dev\r\n") return Form::Plain;
  if (out.rfind("{", 0) == 0) return Form::JSON;
  ADD_FAILURE() << "unexpected output: " << out;
  return Form::Nothing;
}

TEST(OutputModes, ChosenFromFlagsTerminalAndEnvironment) {
  ScopedHome home;
  // The values matter as much as the names: CI counts as "true" or "1" but not as "TRUE", while
  // NO_COLOR counts even when it is "0".
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool pty;
    std::map<std::string, std::string> env;
    Form want;
  } cases[] = {
      {"pipe", {"version"}, false, {}, Form::Plain},
      {"pipe with a wide COLUMNS", {"version"}, false, {{"COLUMNS", "200"}}, Form::Plain},
      {"pseudo-terminal", {"version"}, true, {}, Form::Pretty},
      {"pseudo-terminal, xterm", {"version"}, true, {{"TERM", "xterm-256color"}}, Form::Pretty},
      {"pseudo-terminal in CI", {"version"}, true, {{"CI", "true"}}, Form::Plain},
      {"pseudo-terminal, CI=1", {"version"}, true, {{"CI", "1"}}, Form::Plain},
      {"pseudo-terminal, CI=TRUE is not CI", {"version"}, true, {{"CI", "TRUE"}}, Form::Pretty},
      {"pseudo-terminal, NO_COLOR=0", {"version"}, true, {{"NO_COLOR", "0"}}, Form::Plain},
      {"pseudo-terminal, TERM=dumb", {"version"}, true, {{"TERM", "dumb"}}, Form::Plain},
      {"pseudo-terminal, --no-interactive", {"version", "--no-interactive"}, true, {},
       Form::Plain},
      {"pseudo-terminal, --quiet", {"version", "--quiet"}, true, {}, Form::Nothing},
      {"pipe, --quiet", {"version", "-q"}, false, {}, Form::Nothing},
      {"pseudo-terminal, --json --quiet", {"version", "--json", "--quiet"}, true, {}, Form::JSON},
      {"pipe, --json in CI", {"version", "--json"}, false, {{"CI", "true"}}, Form::JSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.pty = c.pty;
    opts.env = c.env;
    auto r = RunZv(home.home(), c.args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(FormOf(r.out), c.want) << r.out;
    // Stderr is compared only for the pipe rows; the pseudo-terminal rows merely show it when the
    // exit code is wrong.
    if (!c.pty) {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
