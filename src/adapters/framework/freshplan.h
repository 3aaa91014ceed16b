// The plan of a fresh reset, as the install request carries the part of it
// the user confirmed: the safety risks accepted and the inventory of every
// file with its digest and identity; and what a runtime's own steps of a
// reset or forced refresh rule and report (their rows' hooks). Planning,
// confirming and sweeping are the install command's (kitcmd/fresh.h).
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

// A decider's ruling on one stale path of a forced refresh. keep with a
// hash: keep the file and record that hash; keep without: keep it
// unrecorded; remove: remove it; neither: no ruling.
struct StaleDecision {
  bool keep = false;
  bool remove = false;
  bool modified = false;
  std::string note;
  std::string hash;
};
using StaleDecider =
    std::function<Result<StaleDecision>(const std::string& path, const std::string& hash)>;

// What a runtime's rules say of one of its recorded files outside a fresh
// reset's root: ruled, the reset discards the user's edit of it (discard)
// or keeps it as it is (keep), or neither; not ruled, the shared check of
// its recorded digest decides.
struct OutsideRuling {
  bool ruled = false;
  bool discard = false;
  bool keep = false;
};

// A runtime's rules over one route's recorded files outside the reset root,
// made once per plan.
class FreshOutsideRules {
 public:
  virtual ~FreshOutsideRules() = default;
  // The file takes no part in the plan at all.
  virtual bool Skip(const std::string& path) const = 0;
  // The ruling on a regular file with its current and recorded digests.
  virtual Result<OutsideRuling> Rule(const std::string& path, const std::string& sha256,
                                     const std::string& recorded) const = 0;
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
