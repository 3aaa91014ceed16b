// The plan of a fresh reset, as the install request carries the part of it
// the user confirmed: the safety risks accepted and the inventory of every
// file with its digest and identity. Planning, confirming and sweeping are
// the install command's (kitcmd/fresh.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"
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

// The transaction's pair a runtime's own steps of a reset write through:
// prepare journals a file before it changes, record registers the write.
// Either may be empty.
struct ExactMutations {
  std::function<Error(const std::string& path)> prepare;
  std::function<Error(const std::string& path, const std::string& data, uint32_t mode)> record;
};

// What a runtime's step before one removal of a reset did: a notice and a
// warning for the report, and linkedKept set when the file has to stay for
// now (its registration sits behind a link the step does not rewrite).
struct FreshRemovalNote {
  std::string notice;
  std::string warning;
  std::string linkedKept;
};

// What a runtime's step after a reset's removals did, for the report.
struct FreshPruneNotes {
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};

}  // namespace zv::framework
