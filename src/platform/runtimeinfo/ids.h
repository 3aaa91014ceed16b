// The runtime ids, one name each. Code outside the runtime table and a
// runtime's own adapter spells an id through these names (or reads it from
// a row), so a search for a runtime finds every place that singles it out;
// scripts/check-layers.py refuses a bare id literal anywhere else unless it
// is on its allowlist with the reason it must stay.
#pragma once

#include <string_view>

namespace zv::runtimeinfo {

inline constexpr std::string_view kAgy = "agy";
// The layers below the adapters that name Claude Code's own layout (its
// home, its plugin folders) or tag the records they store with the runtime
// (session sources, analytics facts) spell it through this one name.
inline constexpr std::string_view kClaudeCode = "claude-code";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kDsh = "dsh";
inline constexpr std::string_view kGrok = "grok";
inline constexpr std::string_view kOmp = "omp";
inline constexpr std::string_view kOpenCode = "opencode";
inline constexpr std::string_view kPi = "pi";
inline constexpr std::string_view kPortable = "portable";

}  // namespace zv::runtimeinfo
