// Reading what a program wrote to a pseudo-terminal.
#pragma once

#include <string>
#include <vector>

namespace zv::testing {

// The text without CSI escape sequences.
std::string StripEscapes(const std::string& text);
// The text without escape sequences and carriage returns, split at line
// feeds (no empty last line for a final line feed).
std::vector<std::string> TerminalLines(const std::string& text);

}  // namespace zv::testing
