// Text helpers shared by the Claude Code adapter's path and name rules.
#pragma once

#include <string>
#include <string_view>

namespace zv::claude_code {

// ASCII letters lowered; every other byte unchanged.
std::string AsciiLower(std::string_view s);
// Every backslash turned into a forward slash.
std::string ForwardSlashes(std::string_view s);

}  // namespace zv::claude_code
