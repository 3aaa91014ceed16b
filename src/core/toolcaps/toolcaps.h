// The neutral vocabulary of agent tool capabilities: eleven keys that kits
// and skills use to say which tools they need, and that each runtime maps to
// its own tools.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::toolcaps {

// One of the eleven capability keys (compared exactly, byte for byte).
struct CapabilityKey {
  std::string text;
  auto operator<=>(const CapabilityKey&) const = default;
  bool operator==(const CapabilityKey&) const = default;
};

// The keys in the order of a runtime's capability table.
inline constexpr std::array<std::string_view, 11> kCapabilityKeys = {
    "ask_user",       "read_file",   "edit_file",        "search_files",
    "run_shell",      "web_search",  "view_image",       "generate_image",
    "delegate_agent", "manage_plan", "read_mcp_resource"};

// The key the text names exactly (no trimming, case-sensitive), or
// "unknown capability %q".
Result<CapabilityKey> ParseCapabilityKey(std::string_view text);

}  // namespace zv::toolcaps
