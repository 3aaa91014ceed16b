// The records of a generic migration plan: one operation per file of the
// source (and one per orphan the target's manifest names), the counts by
// kind and the plan as a whole.
//
// Reconcile builds them, the plan cache keeps them, execution carries them
// out and the rollback journal names what an operation changed. They live
// apart from those steps so that each can include the records without the
// others. The field names are the member names of their JSON form (the
// records declare no member names of their own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zv::migrate {

// The operation kinds.
inline constexpr std::string_view kOpInstall = "install";
inline constexpr std::string_view kOpUpdate = "update";
inline constexpr std::string_view kOpConflict = "conflict";
inline constexpr std::string_view kOpSkip = "skip";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpSymlinkNoop = "symlink-noop";

struct Operation {
  std::string Op;
  std::string RelPath;
  std::string SourcePath;
  std::string TargetPath;
  int64_t SizeBytes = 0;
  std::string SourceSHA256;
  std::string TargetSHA256;
  std::string Reason;

  bool operator==(const Operation&) const = default;
};

struct ReconcileSummary {
  int Install = 0;
  int Update = 0;
  int Conflict = 0;
  int Skip = 0;
  int Delete = 0;

  // Adds one operation of kind op (a "symlink-noop" counts as a skip).
  void Count(std::string_view op);
  bool operator==(const ReconcileSummary&) const = default;
};

struct Plan {
  std::string PlanID;
  std::string TargetDir;
  std::vector<Operation> Operations;
  ReconcileSummary Summary;
  int Conflicts = 0;
  int64_t TotalBytes = 0;
};

json::Value OperationJSON(const Operation& op);
json::Value SummaryJSON(const ReconcileSummary& s);
json::Value PlanJSON(const Plan& p);

}  // namespace zv::migrate
