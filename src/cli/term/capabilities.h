// What the terminal behind standard output can show: colour depth, light or
// dark background, Unicode and Nerd Font glyphs, and its width.
//
// Detection reads environment variables through a Lookup, so the same rules
// run against any environment (tests pass a table); in the process it is the
// process environment. Nothing is cached: a changed environment counts at
// the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/term/style.h"

namespace zv::term {

struct Capabilities {
  bool IsTTY = false;     // standard output is a terminal
  bool NoColor = false;   // colour switched off by the user or the terminal
  bool Unicode = false;   // Unicode glyphs can be shown
  bool NerdFont = false;  // Nerd Font icons can be shown
  bool IsDark = true;     // the background is dark
  ColorProfile Profile = ColorProfile::NoColor;
  int Width = 80;  // columns

  bool operator==(const Capabilities&) const = default;
};

// The value of an environment variable, "" when unset.
using Lookup = std::function<std::string(std::string_view name)>;
// The process environment.
const Lookup& ProcessEnv();

// The terminal facts detection needs, replaceable in tests. The file
// descriptors are those of the streams asked about.
struct Probe {
  Lookup env;
  std::function<bool(int fd)> is_tty;
  std::function<int(int fd)> width;          // columns, or <= 0 when unknown
  std::function<bool(int fd)> supports_ansi;  // switches escape processing on
};
// The real process: its environment and its terminals.
const Probe& ProcessProbe();

// The fd is a terminal. A negative fd is none.
bool DetectTTY(int fd);
// The terminal's width in columns, 80 when it cannot be read or is not above 0.
int TerminalWidth(int fd);
// The fd is a terminal that processes escape sequences, switched on if need be.
bool SupportsANSI(int fd);

// Windows console logic, kept portable so it is tested everywhere.
// Virtual-terminal processing: read the console mode; already on → true;
// otherwise set it with the bit added and report whether that worked.
constexpr uint32_t kEnableVirtualTerminalProcessing = 4;
bool EnableVirtualTerminal(bool is_tty, const std::function<bool(uint32_t* mode)>& get_mode,
                           const std::function<bool(uint32_t mode)>& set_mode);
// A named pipe whose name marks a Cygwin or MSYS pseudo-terminal, such as
// "\msys-dd50a72ab4668b33-pty0-to-master".
bool IsCygwinPtyName(std::string_view pipe_name);

// CI is exactly "1" or "true".
bool IsCI(const Lookup& env = ProcessEnv());

// The colour depth the environment asks for.
ColorProfile DetectColorProfile(const Lookup& env);

// The capabilities for this process's standard output and environment.
Capabilities DetectCapabilities();
Capabilities DetectCapabilities(const Probe& probe);
// The capabilities from an environment, whether the output is a terminal, the
// colour depth detected for it and its measured width.
Capabilities DetectCapabilitiesFor(const Lookup& env, bool is_tty, ColorProfile depth,
                                   int measured_width);

}  // namespace zv::term
