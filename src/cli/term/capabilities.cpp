/*
 * Turns environment variables and a few terminal queries into a Capabilities value.
 * DetectCapabilities asks a Probe about standard output, takes a colour depth from the environment
 * and hands the results to DetectCapabilitiesFor, which settles width, glyphs and background and
 * has the last word on colour. The rule helpers take the environment as a Lookup and keep no
 * state. ProcessEnv and ProcessProbe hold functions rather than results, so each detection asks
 * again.
 */
#include "cli/term/capabilities.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::term {

namespace {

// The whole string must be a number: "120" passes, while "120x", a lone "+" and a value too large
// for long fail.
bool ParseInt(std::string_view s, long* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // a leading plus sign reads as a number, as strconv.Atoi does
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e && b != e;
}

int Clamp(long v) { return static_cast<int>(std::clamp(v, 40L, 200L)); }

// COLUMNS beats the measured width when it holds a positive number. "500" becomes 200 and "20"
// becomes 40, but "0" or "abc" falls through to the measurement, which is clamped the same way.
int WidthRule(const Lookup& env, int measured) {
  std::string cols = env("COLUMNS");
  if (!cols.empty()) {
    long v;
    if (ParseInt(strutil::TrimSpace(cols), &v) && v > 0) return Clamp(v);
  }
  if (measured < 1) return 80;
  return Clamp(measured);
}

bool HasTrueColorWord(std::string_view lowered) {
  return strutil::Contains(lowered, "truecolor") || strutil::Contains(lowered, "24bit");
}

bool ColorForcedOff(const Lookup& env) {
  std::string v = strutil::ToLower(strutil::TrimSpace(env("ZV_COLOR")));
  return v == "0" || v == "no" || v == "off" || v == "false" || v == "never";
}

// Order decides here. Signs of a capable terminal or a UTF locale come first, so they win even
// where WINDIR or SYSTEMROOT is set; those two then rule Unicode out, and an environment with none
// of these variables gets it.
bool UnicodeRule(const Lookup& env) {
  if (!env("WT_SESSION").empty()) return true;
  std::string prog = env("TERM_PROGRAM");
  if (prog == "vscode" || prog == "iTerm.app" || prog == "Apple_Terminal") return true;
  if (!env("KONSOLE_VERSION").empty()) return true;
  if (strutil::Contains(strutil::ToLower(env("LANG")), "utf")) return true;
  if (strutil::Contains(strutil::ToLower(env("LC_ALL")), "utf")) return true;
  if (!env("WINDIR").empty()) return false;
  if (!env("SYSTEMROOT").empty()) return false;
  return true;
}

// A recognised ZV_NERD_FONT value settles the matter either way. With another value, or none, a
// non-empty NERD_FONT or NERDFONT turns the icons on, whatever it says.
bool NerdFontRule(const Lookup& env) {
  std::string v = strutil::ToLower(strutil::TrimSpace(env("ZV_NERD_FONT")));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return !env("NERD_FONT").empty() || !env("NERDFONT").empty();
}

// Takes the last non-empty field of COLORFGBG as the background colour index: "15;0" gives 0,
// dark, and "0;15" gives 15, light. A missing or non-numeric field counts as dark.
bool DarkBackgroundRule(const Lookup& env) {
  std::string v = env("COLORFGBG");
  std::string last;
  std::string piece;
  for (char c : v) {
    if (c == ':' || c == ';') {
      if (!piece.empty()) last = piece;
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) last = piece;
  if (last.empty()) return true;
  long n;
  if (!ParseInt(strutil::TrimSpace(last), &n)) return true;
  // Of the basic colours, 7 and 9 to 15 count as light; 8 is dark although it lies above 7.
  return (n >= 0 && n <= 6) || n == 8;
}

}  // namespace

const Lookup& ProcessEnv() {
  static const Lookup env = [](std::string_view name) {
    return env::Get(name);
  };
  return env;
}

const Probe& ProcessProbe() {
  static const Probe p{ProcessEnv(), DetectTTY, TerminalWidth, SupportsANSI};
  return p;
}

bool DetectTTY(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

int TerminalWidth(int fd) {
  if (fd < 0) return 80;
  // Zeroed first, and a column count of 0 is treated like a failed call, since a terminal may
  // report no size.
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Terminals here process escape sequences natively; only the Windows console
// needs EnableVirtualTerminal.
bool SupportsANSI(int fd) { return DetectTTY(fd); }

bool EnableVirtualTerminal(bool is_tty, const std::function<bool(uint32_t* mode)>& get_mode,
                           const std::function<bool(uint32_t mode)>& set_mode) {
  // Neither callback runs for an output that is not a terminal.
  if (!is_tty) return false;
  uint32_t mode = 0;
  if (!get_mode(&mode)) return false;
  if (mode & kEnableVirtualTerminalProcessing) return true;
  // The bit is added to the mode just read, so the other console settings survive: 3 becomes 7.
  return set_mode(mode | kEnableVirtualTerminalProcessing);
}

bool IsCygwinPtyName(std::string_view name) {
  // \{cygwin,msys}-XXXXXXXXXXXXXXXX-ptyN-{from,to}-master
  std::vector<std::string> parts = strutil::Split(name, "-");
  // The example name in the header splits into exactly five parts. The second, the hexadecimal id,
  // is not checked, and parts after the fifth are ignored.
  if (parts.size() < 5) return false;
  if (parts[0] != "\\msys" && parts[0] != "\\cygwin") return false;
  if (!strutil::HasPrefix(parts[2], "pty")) return false;
  if (parts[3] != "from" && parts[3] != "to") return false;
  return parts[4] == "master";
}

bool IsCI(const Lookup& env) {
  std::string v = env("CI");
  return v == "1" || v == "true";
}

// The first match wins. NO_COLOR and a dumb terminal come before the true-colour words, and
// COLORTERM is read before the check for an empty TERM, so COLORTERM=truecolor counts even with
// TERM unset. "xterm-256color" gives ANSI256 and plain "xterm" gives ANSI16.
ColorProfile DetectColorProfile(const Lookup& env) {
  if (!env("NO_COLOR").empty()) return ColorProfile::NoColor;
  std::string term_raw = env("TERM");
  if (term_raw == "dumb") return ColorProfile::NoColor;
  if (HasTrueColorWord(strutil::ToLower(env("COLORTERM")))) return ColorProfile::TrueColor;
  std::string term = strutil::ToLower(term_raw);
  if (term.empty()) return ColorProfile::NoColor;
  if (HasTrueColorWord(term)) return ColorProfile::TrueColor;
  if (strutil::Contains(term, "256color")) return ColorProfile::ANSI256;
  return ColorProfile::ANSI16;
}

Capabilities DetectCapabilities() { return DetectCapabilities(ProcessProbe()); }

Capabilities DetectCapabilities(const Probe& probe) {
  const int fd = STDOUT_FILENO;
  bool tty = probe.is_tty(fd);
  ColorProfile depth = DetectColorProfile(probe.env);
  int width = probe.width(fd);
  return DetectCapabilitiesFor(probe.env, tty, depth, width);
}

Capabilities DetectCapabilitiesFor(const Lookup& env, bool is_tty, ColorProfile depth,
                                   int measured_width) {
  // NO_COLOR is read again because a depth of NoColor is ambiguous: it may also mean an unset
  // TERM, which is raised to some colour further down.
  const bool no_color_env = !env("NO_COLOR").empty();
  const bool forced_off = ColorForcedOff(env);
  Capabilities c;
  c.IsTTY = is_tty;
  // Set before the early return, so piped output and dumb terminals get a width too.
  c.Width = WidthRule(env, measured_width);
  if (env("TERM") == "dumb" || !is_tty) {
    c.NoColor = true;
    c.Unicode = false;
    c.NerdFont = false;
    c.IsDark = true;
    c.Profile = ColorProfile::NoColor;
    return c;
  }
  c.Unicode = UnicodeRule(env);
  // Icons lie outside ASCII, so they need Unicode as well as the font.
  c.NerdFont = c.Unicode && NerdFontRule(env);
  c.IsDark = DarkBackgroundRule(env);
  // A user's refusal comes before the detected depth. Unicode, icons and background keep their
  // detected values.
  if (no_color_env || forced_off) {
    c.Profile = ColorProfile::NoColor;
  } else if (depth == ColorProfile::NoColor) {
    // An interactive terminal always gets some colour, even where TERM is
    // unset (the Windows console).
    bool truecolor = !env("WT_SESSION").empty() || HasTrueColorWord(strutil::ToLower(env("COLORTERM")));
    c.Profile = truecolor ? ColorProfile::TrueColor : ColorProfile::ANSI16;
  } else {
    c.Profile = depth;
  }
  c.NoColor = forced_off || no_color_env;
  return c;
}

}  // namespace zv::term
