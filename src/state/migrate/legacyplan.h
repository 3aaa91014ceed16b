// The legacy transition plan: the ordered operations that move a user off
// the legacy product (archive, neutralize, quarantine, install this
// product's kit, or preserve, conflict, skip), their summary and the plan
// id that binds the later execution and its journal.
//
// Planning writes nothing but reads the file system: it hashes contents,
// captures the filesystem identity of every mutation target and re-verifies
// this product's own claims, so that the engine can later prove that what
// it changes is exactly what was reviewed. Every doubt about one artifact
// becomes a preserve or a conflict with its reason; only conflicting
// configuration evidence, the binding of prepared output roots and the id
// encoding end planning, and then the caller gets no plan at all.
//
// The path rules the transition engine shares with planning (resolution,
// tree digests, replacement roots and their binding, the install project
// folder) live here too, so the engine extends this file's functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/migrate/legacy.h"

namespace zv::migrate {

// --- Operation kinds (the JSON form is the text itself). ---
inline constexpr std::string_view kLegacyOpArchive = "archive";
inline constexpr std::string_view kLegacyOpNeutralize = "neutralize";
inline constexpr std::string_view kLegacyOpQuarantine = "quarantine";
inline constexpr std::string_view kLegacyOpInstall = "install-zv-kit";
inline constexpr std::string_view kLegacyOpPreserve = "preserve";
inline constexpr std::string_view kLegacyOpConflict = "conflict";
inline constexpr std::string_view kLegacyOpSkip = "skip";

// One operation; members in their JSON order. Lists and the identity are
// the operation's own copies.
struct LegacyOperation {
  std::string Op;
  std::string FindingID;
  std::string Runtime;
  std::string Scope;
  std::string Root;
  std::string Family;
  std::string ArtifactKind;
  std::string ArtifactPath;
  std::string ArtifactRoot;
  std::string TrustedRoot;
  std::string ArchivePath;
  std::string MutationState;
  std::string PreimageSHA256;
  std::optional<LegacyFilesystemIdentity> FilesystemIdentity;
  std::string TargetKit;
  std::string Reason;
  std::string ParsedName;
  std::string IdentityEvidence;
  std::string OwnershipEvidence;
  std::string MutationAuthorization;
  std::string TransitionAction;
  std::vector<std::string> RequiredParsedNames;
  std::vector<LegacyZolvaneClaim> ReplacementClaims;
  std::string QuarantinePath;
  std::vector<std::string> PreparedOutputRoots;
};

struct LegacyMutationStateCounts {
  int Pristine = 0, Modified = 0, Untracked = 0, SharedZolvane = 0, Indeterminate = 0;
  bool operator==(const LegacyMutationStateCounts&) const = default;
};

struct LegacyPlanSummary {
  int Archive = 0, Neutralize = 0, Quarantine = 0, InstallZolvane = 0, Preserve = 0,
      Conflict = 0, Skip = 0;
  LegacyMutationStateCounts MutationStates;
  bool operator==(const LegacyPlanSummary&) const = default;
};

struct LegacyPlan {
  int SchemaVersion = 1;
  std::string PlanID;
  std::string ArchiveRoot;
  std::vector<LegacyOperation> Operations;
  LegacyPlanSummary Summary;
  std::vector<std::string> Warnings;
};

// --- JSON forms (members in field order, empty optional members left out). ---
json::Value LegacyZolvaneClaimToJSON(const LegacyZolvaneClaim& c);
json::Value LegacyOperationToJSON(const LegacyOperation& op);
json::Value LegacyPlanSummaryToJSON(const LegacyPlanSummary& s);
json::Value LegacyPlanToJSON(const LegacyPlan& p);
// The readers of those forms: unknown members are ignored, a member of the
// wrong type is an error naming it. A plan read back encodes to the same
// operations, so its id recomputes to the same value.
Result<LegacyFilesystemIdentity> LegacyFilesystemIdentityFromJSON(const json::Value& v);
Result<LegacyOperation> LegacyOperationFromJSON(const json::Value& v);
Result<LegacyPlan> LegacyPlanFromJSON(const json::Value& v);

// --- Rules shared by planning. ---
// Kind "native-skill" whose ownership rests on the legacy naming policy.
bool IsLegacyOwnerClassifiedCodexSkill(const LegacyArtifact& a);
// "absent", "active" or "ambiguous" from the status and the flag together.
std::string LegacyEffectiveZolvaneStatus(const LegacyFinding& f);
// Whether the planner may act on the finding at all.
bool LegacyFindingCanAutoTransition(const LegacyFinding& f);
LegacyPlanSummary SummarizeLegacyOperations(const std::vector<LegacyOperation>& ops);
// SHA-256 of the compact JSON of the operations, 64 lower-case digits.
Result<std::string> ComputeLegacyPlanID(const std::vector<LegacyOperation>& ops);

// --- Paths and digests the planner shares with the transition engine. ---
struct LegacyResolvedPath {
  std::string Path;  // absolute, clean, links resolved in the existing prefix
  std::string Key;   // lower-case comparison key
};
Result<LegacyResolvedPath> ResolveLegacyPath(const std::string& path);
struct LegacyArtifactDigest {
  std::string SHA256;
  int64_t Size = 0;
};
// A folder: the digest of its tree (names, kinds, modes, link targets and
// file contents); anything else: the file's content digest.
Result<LegacyArtifactDigest> HashLegacyArtifactPreimage(const ctx::Context& ctx,
                                                        const std::string& path);
// "zv-" and the slug of the part after the first ":" of a legacy
// front-matter name; "" when there is none.
std::string LegacyZolvaneSkillLeaf(std::string_view name);
// The exact replacement roots of a Codex operation, resolved, sorted by key.
Result<std::vector<std::string>> LegacyOperationRequiredReplacementRoots(const LegacyOperation& op);
// Gives each archive and quarantine its exact replacement roots, refusing
// prepared roots that overlap a mutation root or miss a required root.
Error BindLegacyPreparedOutputRoots(LegacyPlan& plan, const std::vector<std::string>& prepared);
// The project folder an install of the operation goes to ("" for global).
std::string LegacyInstallProjectDir(const LegacyOperation& op);
// Identity capture and verification bound to an operation's root.
LegacyFilesystemIdentity CaptureLegacyOperationIdentity(const LegacyOperation& op);
Error VerifyLegacyOperationIdentity(const LegacyOperation& op);

// --- Planning steps (exposed for their callers and tests). ---
std::string SafeLegacyArchiveLeaf(std::string_view name);
std::string LegacyArchivePath(const std::string& archive_root, const std::string& path,
                              const LegacyFinding& f);
std::string LegacyQuarantinePath(const std::string& trusted_skills_root,
                                 const std::string& archive_root, const std::string& folder);
bool LegacyEntryIsSafeForArtifact(const LegacyArtifactEntry& e, const LegacyArtifact& a);
std::vector<LegacyFinding> SortedLegacyPlanFindings(const std::vector<LegacyFinding>& findings);
Result<std::string> LegacyConfigMutationKey(const LegacyOperation& archive);
bool LegacyConfigMutationEquivalent(const LegacyOperation& earlier, const LegacyOperation& later);
// A conflict for the finding when this product is active there but the
// exact replacement skills are missing, changed or not provably its own.
std::optional<LegacyOperation> ActiveCodexReplacementConflict(const LegacyFinding& f);
Error VerifyLegacyZolvaneClaim(const LegacyZolvaneClaim& c, const LegacyFinding& f);
std::vector<std::string> InferredLegacyCodexReplacementRoots(
    const std::vector<LegacyOperation>& ops);

struct LegacyOwnerDirectoryPlan {
  LegacyOperation Archive, Quarantine;
  std::optional<LegacyOperation> Conflict;
};
LegacyOwnerDirectoryPlan PlanLegacyOwnerAuthorizedDirectory(const ctx::Context& ctx,
                                                            const std::string& archive_root,
                                                            const LegacyFinding& f,
                                                            const LegacyArtifact& a);

// The planner: home "" means .zolvane under the user's home, stamp "" the
// current UTC time. The discovery is not changed.
Result<LegacyPlan> PlanLegacyKitTransition(const ctx::Context& ctx, const LegacyDiscovery& d,
                                           const std::string& home, const std::string& stamp);

// Narrows the discovery to one selected kit ("torvik" or "velcana") and
// plans it; refuses when the other kit has actionable residue.
Result<LegacyPlan> PlanSelectedLegacyKitTransition(const ctx::Context& ctx,
                                                   const LegacyDiscovery& d,
                                                   const std::string& selected_kit,
                                                   const std::string& home,
                                                   const std::string& stamp);
Result<std::string> LegacyFamilyForSelectedKit(std::string_view selected_kit);

}  // namespace zv::migrate
