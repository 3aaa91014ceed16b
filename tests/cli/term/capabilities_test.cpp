/*
 * Pins how terminal capabilities follow from environment variables, a terminal flag and a measured
 * width. EnvOf turns a map into a lookup function, so the rules run on made-up environments, and
 * Detect chains the colour depth rules into the capability rules. A table compares whole
 * Capabilities values, so a change to one field fails its row even when the row is about another.
 * The remaining tests cover the depth rules alone, the CI check, the path through an injected
 * Probe, real descriptors, console mode bits and pipe names.
 */
#include "cli/term/capabilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace zv::term {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda owns the map, so the lookup stays valid after the argument is gone. An unset variable
// reads as an empty string, the same as one set to nothing, so no test here can tell the two
// apart.
Lookup EnvOf(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// One row: the inputs and the complete expected result. The name is printed only on failure. A
// measured width of 0 stands for no measurement: with no usable COLUMNS such a row expects 80.
struct CapsCase {
  const char* name;
  Env env;
  bool tty;
  int measured;
  Capabilities want;
};

// Keeps the table rows short. The values are passed by position, so the order must follow the
// fields of Capabilities; the bools sit side by side, and swapping two of them would still
// compile.
Capabilities Caps(bool tty, bool no_color, bool unicode, bool nerd, bool dark, ColorProfile p,
                  int width) {
  return Capabilities{tty, no_color, unicode, nerd, dark, p, width};
}

// Detection as the process does it: the depth rules over the environment,
// then the capability rules.
Capabilities Detect(const Env& env, bool tty, int measured) {
  // Both steps read the same lookup, so a variable such as NO_COLOR or TERM cannot be seen by one
  // and missed by the other.
  Lookup l = EnvOf(env);
  return DetectCapabilitiesFor(l, tty, DetectColorProfile(l), measured);
}

// The rows also fix which variable wins. TERM=dumb beats COLORTERM=truecolor and turns Unicode off
// as well, and NO_COLOR counts even when its value is 0. WINDIR or SYSTEMROOT turns Unicode off
// unless a UTF-8 locale or a variable of a capable terminal turns it back on. Without a terminal,
// colour and Unicode are both off whatever TERM and LANG say.
TEST(DetectCapabilities, Table) {
  // Short names for the depths. In the rows NC goes together with no_color being true, since the
  // flag and the depth have to agree in the result.
  const auto T = ColorProfile::TrueColor, C256 = ColorProfile::ANSI256,
             C16 = ColorProfile::ANSI16, NC = ColorProfile::NoColor;
  // Widths are held between 40 and 200: a measured 20 becomes 40 and 300 becomes 200. A positive
  // COLUMNS replaces the measurement before the limits apply, so 500 over a measured 100 gives
  // 200, while "wide" is ignored and leaves 100. For COLORFGBG the last field that is not empty
  // decides: "0;7;;" gives 7, which is light, and "15;0" gives 0, which is dark. Text that is no
  // number leaves the dark default.
  const CapsCase cases[] = {
      {"bare terminal", {}, true, 120, Caps(true, false, true, false, true, C16, 120)},
      {"bare terminal narrow", {}, true, 20, Caps(true, false, true, false, true, C16, 40)},
      {"bare terminal wide", {}, true, 300, Caps(true, false, true, false, true, C16, 200)},
      {"windir means no unicode", {{"WINDIR", "C:\\Windows"}}, true, 80,
       Caps(true, false, false, false, true, C16, 80)},
      {"systemroot means no unicode", {{"SYSTEMROOT", "C:\\Windows"}}, true, 80,
       Caps(true, false, false, false, true, C16, 80)},
      {"windows terminal", {{"WINDIR", "C:\\Windows"}, {"WT_SESSION", "abc"}}, true, 80,
       Caps(true, false, true, false, true, T, 80)},
      {"utf-8 locale beats windir", {{"WINDIR", "x"}, {"LANG", "en_US.UTF-8"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"lc_all utf", {{"SYSTEMROOT", "x"}, {"LC_ALL", "C.utf8"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"vscode", {{"WINDIR", "x"}, {"TERM_PROGRAM", "vscode"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"konsole", {{"WINDIR", "x"}, {"KONSOLE_VERSION", "230401"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"no_color zero", {{"NO_COLOR", "0"}, {"TERM", "xterm-256color"}}, true, 80,
       Caps(true, true, true, false, true, NC, 80)},
      {"zv_color never spaced", {{"ZV_COLOR", "  Never "}, {"TERM", "xterm"}}, true, 80,
       Caps(true, true, true, false, true, NC, 80)},
      {"zv_color always", {{"ZV_COLOR", "always"}, {"TERM", "xterm"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"zv_color 1", {{"ZV_COLOR", "1"}, {"TERM", "xterm-256color"}}, true, 80,
       Caps(true, false, true, false, true, C256, 80)},
      {"256color", {{"TERM", "xterm-256color"}}, true, 80,
       Caps(true, false, true, false, true, C256, 80)},
      {"colorterm truecolor", {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, true, 80,
       Caps(true, false, true, false, true, T, 80)},
      {"colorterm 24bit no term", {{"COLORTERM", "24BIT"}}, true, 80,
       Caps(true, false, true, false, true, T, 80)},
      {"dumb beats colorterm", {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true, 100,
       Caps(true, true, false, false, true, NC, 100)},
      {"not a terminal", {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}}, false, 0,
       Caps(false, true, false, false, true, NC, 80)},
      {"pipe honours columns", {{"COLUMNS", "120"}}, false, 0,
       Caps(false, true, false, false, true, NC, 120)},
      {"columns 20", {{"COLUMNS", "20"}}, true, 100,
       Caps(true, false, true, false, true, C16, 40)},
      {"columns 500", {{"COLUMNS", "500"}}, true, 100,
       Caps(true, false, true, false, true, C16, 200)},
      {"columns trimmed", {{"COLUMNS", " 90 "}}, true, 100,
       Caps(true, false, true, false, true, C16, 90)},
      {"columns not a number", {{"COLUMNS", "wide"}}, true, 100,
       Caps(true, false, true, false, true, C16, 100)},
      {"columns zero", {{"COLUMNS", "0"}}, true, 0, Caps(true, false, true, false, true, C16, 80)},
      {"nerd font yes", {{"ZV_NERD_FONT", " YES "}}, true, 80,
       Caps(true, false, true, true, true, C16, 80)},
      {"nerd font off beats NERD_FONT", {{"ZV_NERD_FONT", "off"}, {"NERD_FONT", "1"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"NERDFONT set", {{"NERDFONT", "x"}}, true, 80, Caps(true, false, true, true, true, C16, 80)},
      {"nerd font needs unicode", {{"ZV_NERD_FONT", "yes"}, {"WINDIR", "x"}}, true, 80,
       Caps(true, false, false, false, true, C16, 80)},
      {"light background", {{"COLORFGBG", "0;15"}}, true, 80,
       Caps(true, false, true, false, false, C16, 80)},
      {"dark background", {{"COLORFGBG", "15;0"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"background not a number", {{"COLORFGBG", "7;default"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"background 8 is dark", {{"COLORFGBG", "0:8"}}, true, 80,
       Caps(true, false, true, false, true, C16, 80)},
      {"background 7 is light", {{"COLORFGBG", "0;7;;"}}, true, 80,
       Caps(true, false, true, false, false, C16, 80)},
      {"negative background is light", {{"COLORFGBG", "0;-1"}}, true, 80,
       Caps(true, false, true, false, false, C16, 80)},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run reports every failing row by its
  // name.
  for (const CapsCase& c : cases) {
    EXPECT_EQ(Detect(c.env, c.tty, c.measured), c.want) << c.name;
  }
}

TEST(DetectCapabilities, InteractiveFloorWhenNoDepthDetected) {
  // A Windows console has no TERM; it still gets colour.
  Lookup none = EnvOf({});
  // The depth passed in is NoColor, yet a terminal with nothing in the environment against colour
  // is raised to ANSI16. This floor is why the bare terminal rows of the table expect C16 although
  // the depth rules alone give NoColor for an empty environment.
  EXPECT_EQ(DetectCapabilitiesFor(none, true, ColorProfile::NoColor, 80).Profile,
            ColorProfile::ANSI16);
  Lookup wt = EnvOf({{"WT_SESSION", "1"}});
  // WT_SESSION lifts the floor to TrueColor. The floor replaces only NoColor, so the ANSI256 in
  // the next check is not pulled down to ANSI16.
  EXPECT_EQ(DetectCapabilitiesFor(wt, true, ColorProfile::NoColor, 80).Profile,
            ColorProfile::TrueColor);
  // A given depth is kept.
  EXPECT_EQ(DetectCapabilitiesFor(none, true, ColorProfile::ANSI256, 80).Profile,
            ColorProfile::ANSI256);
}

// The depth rules without the interactive floor, so an empty environment stays NoColor here. Names
// match in any case, as XTERM-256COLOR shows, and both TERM=dumb and NO_COLOR win over variables
// that promise more colours.
TEST(DetectColorProfile, Rules) {
  const struct {
    Env env;
    ColorProfile want;
  } cases[] = {
      {{}, ColorProfile::NoColor},
      {{{"TERM", "xterm"}}, ColorProfile::ANSI16},
      {{{"TERM", "XTERM-256COLOR"}}, ColorProfile::ANSI256},
      {{{"TERM", "xterm-truecolor"}}, ColorProfile::TrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "TrueColor"}}, ColorProfile::TrueColor},
      {{{"COLORTERM", "24bit"}}, ColorProfile::TrueColor},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, ColorProfile::NoColor},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColorProfile::NoColor},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectColorProfile(EnvOf(c.env)), c.want);
}

// The value is compared exactly, with no trimming and no case folding. That is stricter than
// ZV_COLOR and ZV_NERD_FONT, where "  Never " and " YES " are accepted.
TEST(IsCI, OnlyExactOneOrTrue) {
  EXPECT_TRUE(IsCI(EnvOf({{"CI", "1"}})));
  EXPECT_TRUE(IsCI(EnvOf({{"CI", "true"}})));
  EXPECT_FALSE(IsCI(EnvOf({{"CI", "TRUE"}})));
  EXPECT_FALSE(IsCI(EnvOf({{"CI", "yes"}})));
  EXPECT_FALSE(IsCI(EnvOf({{"CI", " 1"}})));
  EXPECT_FALSE(IsCI(EnvOf({})));
}

TEST(DetectCapabilities, UsesTheProbeForStandardOutput) {
  Probe p;
  p.env = EnvOf({{"TERM", "xterm-256color"}});
  // Starts at a value that is no descriptor, so the later check for 1 also proves that is_tty was
  // called at all.
  int asked_fd = -1;
  p.is_tty = [&](int fd) {
    asked_fd = fd;
    return true;
  };
  // 132 lies inside the limits of 40 and 200, so it must arrive unchanged.
  p.width = [](int) { return 132; };
  p.supports_ansi = [](int) { return true; };
  Capabilities c = DetectCapabilities(p);
  EXPECT_EQ(asked_fd, 1);
  EXPECT_TRUE(c.IsTTY);
  EXPECT_EQ(c.Profile, ColorProfile::ANSI256);
  EXPECT_EQ(c.Width, 132);
}

TEST(Terminal, NonTerminalsAndAbsentFiles) {
  EXPECT_FALSE(DetectTTY(-1));
  // The width has no failure value: a descriptor that cannot be measured reports the default of
  // 80.
  EXPECT_EQ(TerminalWidth(-1), 80);
  EXPECT_FALSE(SupportsANSI(-1));
  int fds[2];
  // ASSERT, because the checks below would otherwise use descriptors that were never set.
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(DetectTTY(fds[1]));
  EXPECT_EQ(TerminalWidth(fds[1]), 80);
  EXPECT_FALSE(SupportsANSI(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

// The calls that read and write the console mode are passed in, so the bit logic can be tested
// without a console.
TEST(EnableVirtualTerminal, ConsoleModeLogic) {
  uint32_t set_to = 0;
  int sets = 0;
  auto set_ok = [&](uint32_t m) {
    set_to = m;
    ++sets;
    return true;
  };
  auto set_fail = [&](uint32_t) {
    ++sets;
    return false;
  };
  // Builds a getter that succeeds and reports the given mode.
  auto mode_is = [](uint32_t m) { return [m](uint32_t* out) { *out = m; return true; }; };
  auto get_fail = [](uint32_t*) { return false; };

  // A false first argument and a failing getter both end with false before the setter is reached,
  // so the count stays at 0.
  EXPECT_FALSE(EnableVirtualTerminal(false, mode_is(3), set_ok));
  EXPECT_FALSE(EnableVirtualTerminal(true, get_fail, set_ok));
  EXPECT_EQ(sets, 0);
  EXPECT_TRUE(EnableVirtualTerminal(true, mode_is(3 | 4), set_ok));
  EXPECT_EQ(sets, 0) << "already on: the mode is not set again";
  // Bit 4 is added to the bits already there: 3 | 4 = 7. Writing 4 alone would lose the mode that
  // was read.
  EXPECT_TRUE(EnableVirtualTerminal(true, mode_is(3), set_ok));
  EXPECT_EQ(set_to, 7u);
  // A refused write is reported as false, even though the mode could be read.
  EXPECT_FALSE(EnableVirtualTerminal(true, mode_is(3), set_fail));
}

TEST(IsCygwinPtyName, PipeNames) {
  // A name needs a known prefix, a pty part and a tail that ends in master. The first three
  // rejected names each change one of these parts; the last two have too few parts.
  EXPECT_TRUE(IsCygwinPtyName("\\msys-dd50a72ab4668b33-pty0-to-master"));
  EXPECT_TRUE(IsCygwinPtyName("\\cygwin-e022582115c10879-pty4-from-master"));
  EXPECT_FALSE(IsCygwinPtyName("\\msys-dd50a72ab4668b33-pty0-to-slave"));
  EXPECT_FALSE(IsCygwinPtyName("\\msys-dd50a72ab4668b33-tty0-to-master"));
  EXPECT_FALSE(IsCygwinPtyName("\\other-dd50a72ab4668b33-pty0-to-master"));
  EXPECT_FALSE(IsCygwinPtyName("\\msys-pty0-to"));
  EXPECT_FALSE(IsCygwinPtyName(""));
}

}  // namespace
}  // namespace zv::term
