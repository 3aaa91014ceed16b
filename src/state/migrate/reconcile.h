// The second step of a generic migration: turn one discovered source folder
// into a plan of per-file operations against a target folder (install a new
// file, update one the user has not changed since the manifest recorded it,
// leave a conflict, skip, or nothing when the target already is the source),
// plus the deletion of files the target's manifest records but the source no
// longer has. Reads only; execution carries the plan out.
//
// A plan is named by the SHA-256 of its operations, so the plan the user saw
// is the one executed. The walk is bounded (50,000 operations, folders no
// deeper than 32 separators), and secrets (.env files, credential files) and
// links never enter a plan as something to copy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/discover.h"
#include "state/migrate/plan.h"

namespace zv::migrate {

inline constexpr size_t kPlanOperationCap = 50000;
inline constexpr int kPlanDepthCap = 32;  // separators in a folder's relative path

inline constexpr std::string_view kReasonIgnored = "excluded by .zolvaneignore";
inline constexpr std::string_view kReasonSourceLink =
    "source symlink excluded from migration preview";
inline constexpr std::string_view kReasonSensitive =
    "sensitive file excluded from migration preview";
inline constexpr std::string_view kReasonSymlinkNoop = "target is already a symlink to source";
inline constexpr std::string_view kReasonIdentical = "content identical";
inline constexpr std::string_view kReasonUpdate =
    "target unmodified vs manifest; content differs from source";
inline constexpr std::string_view kReasonUserModified =
    "target modified by user (differs from manifest baseline)";
inline constexpr std::string_view kReasonNoRecord =
    "no manifest record; content differs \u2014 possible user modification";
inline constexpr std::string_view kReasonOrphan =
    "orphan: absent from source, present in target manifest";
inline constexpr std::string_view kReasonModifiedOrphan =
    "orphan modified by user (differs from manifest baseline)";

struct ReconcileRequest {
  std::string CandidateID;
  std::string TargetDir;
  std::string ProjectDir;
  std::string Mode = "merge";  // carried for the front-ends
  bool Overwrite = false;
  bool DryRun = false;
};

Result<Plan> ReconcilePlan(const ctx::Context& ctx, const Discovery& d, const ReconcileRequest& req);

// The .zolvaneignore patterns of a folder (none when absent or unreadable).
std::vector<std::string> LoadIgnoreFile(const std::string& root);
// Whether a pattern matches the '/'-separated relative path or its base name:
// "dir/" a folder at the top, "*.ext" an extension at any depth, else the
// exact path or base name. Case-sensitive.
bool IgnoreMatches(const std::vector<std::string>& patterns, const std::string& rel);
// .env and .env.* (but the example, sample, template and dist forms) and the
// credential files stay out of a migration.
bool IsSensitiveMigrationPath(const std::string& rel);
// relPath -> recorded digest from the target's ownership manifest
// (.zolvane/ownership.json, else ownership.json).
std::map<std::string, std::string> LoadManifestSHAs(const std::string& root);
// SHA-256 of the compact JSON of the operations (null when none).
std::string ComputePlanID(const std::vector<Operation>& ops);

}  // namespace zv::migrate
