// The plan of a fresh reset, as the install request carries the part of it
// the user confirmed: the safety risks accepted and the inventory of every
// file with its digest and identity. Planning, confirming and sweeping are
// the install command's (kitcmd/fresh.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/json/json.h"

namespace zv::framework {

inline constexpr std::string_view kFreshUnprovenOwnership = "unproven-ownership";
inline constexpr std::string_view kFreshOtherKitOwnership = "other-kit-ownership";
inline constexpr std::string_view kFreshSnapshotUnverified = "snapshot-unverified";

struct FreshRisk {
  std::string Kind;
  std::string Path;
  std::string Owner;
  std::string Detail;
  std::string Effect;
  std::vector<std::string> Files;
  json::Value ToJSON() const;
};

// Every inventoried file of a reset with its digest and identity.
using FreshInventory = std::map<std::string, FreshResetFile>;

struct FreshPlan {
  std::string Kit;
  std::string Target;
  std::vector<std::string> ResetRoots;
  std::vector<std::string> NotReset;
  int64_t ExistingFiles = 0;
  int64_t RecordedFiles = 0;
  int64_t UnrecordedFiles = 0;
  std::vector<std::string> UnrecordedPaths;
  std::vector<std::string> ModifiedRecordedPaths;
  std::vector<std::string> ModifiedOutsidePaths;
  std::vector<std::string> KeptOutsidePaths;
  std::vector<std::string> KeptLinks;
  std::vector<FreshRisk> Risks;
  // Every inventoried file with its digest and identity, when asked for.
  std::optional<FreshInventory> inventory;
};

}  // namespace zv::framework
