// Findings: the reviewable facts a rebase or a change raises, and what the
// caller knows of a base release besides its files.
//
// A category that begins with "clean." needs no review; every other one
// does, and some block the candidate of a rebase (BlocksCandidate). The
// personal kit adds categories of its own to the same list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zv::skilloverlay {

inline constexpr std::string_view kCleanUntouched = "clean.untouched";
inline constexpr std::string_view kCleanIdentical = "clean.identical";
inline constexpr std::string_view kCleanDisjoint = "clean.disjoint";
inline constexpr std::string_view kConflictSameHunk = "conflict.same_hunk";
inline constexpr std::string_view kConflictAddedBoth = "conflict.added_both";
inline constexpr std::string_view kConflictModeChanged = "conflict.mode_changed";
inline constexpr std::string_view kConflictRenamedOrDeleted = "conflict.renamed_or_deleted";
inline constexpr std::string_view kConflictRevokedBase = "conflict.revoked_base";
inline constexpr std::string_view kConflictAmbiguousProvider = "conflict.ambiguous_provider";
inline constexpr std::string_view kConflictLicenseChanged = "conflict.license_changed";
inline constexpr std::string_view kConflictDependencyRemoved = "conflict.dependency_removed";
inline constexpr std::string_view kConflictDependencyMissing = "conflict.dependency_missing";
inline constexpr std::string_view kConflictScriptChanged = "conflict.script_changed";
inline constexpr std::string_view kConflictCapabilityEscalation = "conflict.capability_escalation";
inline constexpr std::string_view kConflictCapabilityDowngrade = "conflict.capability_downgrade";
inline constexpr std::string_view kConflictExposureChanged = "conflict.exposure_changed";

inline constexpr std::string_view kDetailBothSides = "both_sides";

// One conflicting region, in old base line numbers.
struct Hunk {
  int64_t Start = 0;  // 1-based first line; for an empty region the lines before it
  int64_t Lines = 0;  // old base lines in the region
  bool operator==(const Hunk&) const = default;
};

struct Finding {
  std::string Identity;  // filled by callers that rebase several skills
  std::string Path;
  std::string Category;
  std::string BaseFromSha256;
  std::string BaseToSha256;
  std::vector<Hunk> Hunks;
  std::string Detail;
  bool operator==(const Finding&) const = default;
};

// Members left out when empty.
json::Value ToJSON(const Finding& f);
json::Value ToJSON(const std::vector<Finding>& findings);

// Identity, then path, category and detail, each in byte order.
bool CompareFinding(const Finding& a, const Finding& b);
// A stably sorted copy.
std::vector<Finding> SortedFindings(std::vector<Finding> findings);

bool IsClean(const Finding& f);
// The categories that stop a rebase from building its candidate.
bool BlocksCandidate(const Finding& f);

// What the caller knows of a base release besides its files.
struct PackageMeta {
  std::string License;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Unresolved;
  bool Revoked = false;
  bool AmbiguousProvider = false;
};
json::Value ToJSON(const PackageMeta& m);

}  // namespace zv::skilloverlay
