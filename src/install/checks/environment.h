// Doctor checks of the machine and the user's settings rather than of
// installed kits: free space under the product home (disk_space), whether
// the stored executable and kit channels agree (channel_drift), and whether
// direct provider mode has the keys it needs (api_keys). Each reads only;
// none changes anything and none prints a key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::checks {

// 100 MiB: below it an install or a kit download may run out of room.
inline constexpr uint64_t kFreeSpaceThreshold = 104857600;

// Bytes free for the calling user (quotas applied) on the volume of path.
Result<uint64_t> FreeBytes(const std::string& path);

struct DiskSpaceCheck final : doctor::Check {
  std::string ZolvaneHome;  // "": $ZOLVANE_HOME, else ~/.zolvane
  // "" : FreeBytes.
  std::function<Result<uint64_t>(const std::string&)> Free;

  std::string Name() const override { return "disk_space"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct ChannelDriftCheck final : doctor::Check {
  std::string ConfigPath;  // "": the user config.yaml

  std::string Name() const override { return "channel_drift"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct APIKeysCheck final : doctor::Check {
  std::string ConfigPath;  // "": config.yaml in $ZOLVANE_HOME, else ~/.zolvane

  std::string Name() const override { return "api_keys"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
