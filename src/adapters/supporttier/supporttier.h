// The support-tier grid: for each runtime and each reference platform,
// whether support was certified by a measured run or is assumed, with the
// measured result and, for assumed cells, the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::supporttier {

struct TierEntry {
  std::string Runtime;
  std::string Platform;
  std::string Tier;    // "certified" or "assumed"
  std::string Result;  // "pass", "partial", "fail" or "blocked"
  std::string Reason;  // empty for certified cells
  std::string Issue;   // the tracking reference after which the cell is measured again
  bool operator==(const TierEntry&) const = default;
};

// "macos-arm64" (darwin/arm64), "windows-11" (windows/amd64), "linux-wsl"
// (linux/amd64); empty for any other pair.
std::string PlatformKey(std::string_view os, std::string_view arch);

// The runtime's cell for the platform. A runtime without cells has no entry;
// a platform outside the grid gets the assumed, blocked entry with Platform
// "<os>-<arch>".
std::optional<TierEntry> For(std::string_view runtime, std::string_view os, std::string_view arch);

}  // namespace zv::supporttier
