// The forward-slash form of paths, shared by the Claude Code adapter's path rules.
#pragma once

#include <string>
#include <string_view>

namespace zv::claude_code {

// Every backslash turned into a forward slash.
std::string ForwardSlashes(std::string_view s);

}  // namespace zv::claude_code
