// The skill alias preflight: before a kit install writes anything, every
// skill folder its targets plan is grouped by physical skills root and
// alias with the other owners of that alias (other kits of the run, other
// runtimes sharing the root, the adapters' own ownership records), and the
// install is refused when they disagree, so that install order never picks
// a winner. A file those records own that the user changed is kept unless
// the user typed --force, and then only after a snapshot. Nothing here
// writes a file except that snapshot.
//
// Skill guards of the install (the engine's), between preparing the targets and the
// first snapshot: skill_store_journal_guard refuses (exit 6) an install or
// uninstall that would change a skill folder a recovery-required skill store
// journal covers (the check itself is skillstore::RefuseBlockedWrites); with
// the store on, skill_store_personal_handover prepares a target again without
// the skills a personal overlay took over, and skill_alias_collision groups
// every planned skill folder (the prepared emissions' SkillProjections) by
// physical skills root and alias with the owners the adapters' ownership
// records name, refusing owners that disagree and files the user changed
// unless a typed --force overwrites them after their own snapshot.
// skill_store_receipt_owners gives a refresh the folders the store's receipts
// record; skill_alias_coownership reports files several user-wide kits claim;
// skill_add_service adds one skill to a native install through the Claude Code
// adapter's additive install.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"

namespace zv::kitengine {

struct PreparedTarget;

inline constexpr std::string_view kCodeSkillAliasCollision = "skill.alias_collision";

// ---- Plans ----------------------------------------------------------------

// One target of an install as the plan collection sees it.
struct SkillPlanSource {
  std::string target;
  const framework::Emitter* emitter = nullptr;
  const framework::PreparedEmission* prepared = nullptr;  // may be null
};
std::vector<SkillPlanSource> SkillPlanSourcesOf(const std::vector<PreparedTarget>& targets);

// An emitter that writes only into an export folder, never into a
// runtime's skills root: export-only and not a global export.
bool WritesOutsideRuntimeRoots(const framework::Emitter& emitter);

// A target that writes skills but cannot say beforehand where.
struct UnplannedSkillWriterError {
  std::string Kit, Target;
  std::string Message() const;
};
// The error value (exit code 6, code "skill.alias_collision").
Error NewUnplannedSkillWriterError(std::string kit, std::string target);

// Every planned projection of every source, in source order. A source whose
// prepared emission cannot list its projections is passed over only when
// the kit has no skills or its emitter writes outside the runtime roots.
Result<SkillProjectionPlan> CollectSkillProjectionPlan(const ctx::Context& ctx,
                                                       const std::string& kit,
                                                       const std::vector<std::string>& skill_names,
                                                       const std::string& project_dir,
                                                       const std::vector<SkillPlanSource>& sources);

// Nothing when both plans project the same aliases with the same files
// (kit and project are not compared); else "skill alias <root> <alias>
// changed" or "... was added".
Error SameSkillProjections(const SkillProjectionPlan& a, const SkillProjectionPlan& b);

// ---- The request ----------------------------------------------------------

enum class SkillAliasMode { NoOverwrite = 0, ExplicitForce = 1, Fresh = 2 };

struct SkillAliasRequest {
  SkillAliasMode mode = SkillAliasMode::NoOverwrite;
  bool noBackup = false;
  std::string forceCommand;
  std::set<std::string> handedOverSkills;  // root/alias paths
};
// Only a --force the user typed counts; one that --fresh, a refresh, an
// update or a migration sets does not.
SkillAliasRequest SkillAliasRequestFor(const InstallRequest& p,
                                       const std::set<std::string>& handed_over = {});

// The command that reruns the install with --force, as the user would type
// it: credentials, --yes, --no-backup and the fresh reset left out.
std::string SkillAliasForceCommand(const InstallRequest& p);
// The registry address without credentials, query or fragment.
std::string DisplayRegistryURL(std::string_view url);
// arg as is when it is made of letters, digits and "-_.,/:=@+" only; else
// in double quotes with inner double quotes doubled.
std::string CommandArg(std::string_view arg);
// root joined with the first segment of rel ("/" or "\" separated).
std::string AliasEntryPath(const std::string& root, std::string_view rel);

// ---- The preflight --------------------------------------------------------

struct SkillAliasCollision {
  std::string Alias, Root;
  std::vector<std::string> Owners;  // sorted descriptions
  std::vector<std::string> Kits;    // sorted, distinct
};
struct SkillAliasCollisionError {
  std::vector<SkillAliasCollision> Collisions;
  std::string Message() const;
};

// The sorted alias entry paths the install will overwrite (empty when
// none), or the refusal. Co-plans are kits a refresh brings along: they
// count as owners, but only aliases the primary plans touch are reported.
Result<std::vector<std::string>> RunSkillAliasPreflightWithCoPlans(
    const std::vector<SkillProjectionPlan>& primary, const std::vector<SkillProjectionPlan>& co,
    const SkillAliasRequest& req);

// The preflight of several plans at once (the atomic batch); every refusal
// matches ErrInstallNotAttempted.
Error CheckSkillAliasCollisions(const std::vector<SkillProjectionPlan>& plans,
                                const SkillAliasRequest& req);

// Runs the install as far as its skill projection plan and checks it, so
// that a refusal comes before the confirmation question.
Error PreflightSkillAliasesBeforeConfirmation(const ctx::Context& ctx, const InstallRequest& p);

// ---- The --force snapshot -------------------------------------------------

struct SkillAliasSnapshotEntries {
  std::vector<std::string> dirs, files;
};
// Looked at without following links; missing paths are left out.
Result<SkillAliasSnapshotEntries> SkillAliasSnapshotEntriesOf(
    const std::vector<std::string>& aliases);

struct ForceSnapshotResult {
  std::string ID;
  bool RestoreInScope = false;
};
// One snapshot of the alias entries before a forced overwrite; none when
// none of them exists any more.
Result<ForceSnapshotResult> SnapshotSkillAliasOverwrites(const ctx::Context& ctx,
                                                         const std::string& kit,
                                                         const std::vector<std::string>& aliases,
                                                         const std::vector<std::string>& run_ids);

// ---- The adapters' ownership records --------------------------------------

// One path the records of one record folder list.
struct LegacyListing {
  std::string path;    // cleaned
  std::string sha256;  // one accepted digest; empty without a hash
  std::vector<std::string> also;
  std::set<std::string> records;  // the record files that list it
  bool conflict = false;          // the records' hashes have none in common
};

// The names in dir, sorted; none for a missing folder.
Result<std::vector<std::string>> ReadDirEntries(const std::string& dir);
// The folder's last name without a leading "zolvane-hooks-".
std::string LegacyRecordKit(const std::string& dir);
// Every path the records in dir list, sorted by path.
Result<std::vector<LegacyListing>> ReadLegacyRecords(const std::string& dir);
// "skill alias preflight: legacy ownership record <record> of kit <kit> is
// unusable (<cause>); repair it by ..."
Error LegacyRecordRepairError(const std::string& dir, const std::string& record,
                              const Error& cause);
// The chain holds ENOTDIR: the path runs through something that is not a
// folder.
bool IsNotDirectory(const Error& err);
// The nearest existing path at or above path (looked at without following
// links) is neither a folder nor a link.
bool UnderNonDirectory(const std::string& path);

// The largest record file read, and the largest skill file hashed.
inline constexpr int64_t kMaxLegacyRecordBytes = 64 * 1024 * 1024;
inline constexpr int64_t kMaxSkillFileBytes = 32 * 1024 * 1024;

}  // namespace zv::kitengine
