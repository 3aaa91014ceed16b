// The kit installer contract: an emitter projects one kit into one
// runtime's own files, in one step (Emit) or as Prepare, which resolves
// everything and writes nothing, then Apply, which writes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/framework/skills.h"
#include "adapters/framework/written.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitloader {
struct Kit;
}
namespace zv::hookrefs {
class Document;
struct Plan;
}  // namespace zv::hookrefs

namespace zv::framework {

// An emitter refused to write into an output, lifecycle or profile folder
// that already holds files, because neither merge nor force was asked for.
// Callers that offer to overwrite test for it with errors::Is, never by the
// words of the message.
const Error& ErrDestinationOccupied();
// The refusal with this text, wrapping ErrDestinationOccupied.
Error DestinationOccupied(std::string text);

// The delivery destination: a build builds into OutDir; the Claude Code
// emitter also knows the native and plugin destinations, global and
// project; none lets the emitter choose from Global and SkipActivation.
using EmitDestination = runtimeinfo::Destination;

// A runtime root file captured before a fresh reset.
struct FreshResetFile {
  std::string SHA256;  // lower-case hex digest of the file
  fsutil::FileInfo Info;  // the look right before it was read
  // digest::HashClock() right before the read began: with Info it tells
  // whether a later look may take the digest again (digest::StillHolds).
  std::chrono::system_clock::time_point HashedAt;
};

// Everything an emitter receives for one projection of one kit.
struct EmitRequest {
  std::shared_ptr<const kitloader::Kit> Kit;  // may be absent
  std::shared_ptr<const kitsource::Source> Source;
  // The runtime for which Source is a verified runtime-specific package; only
  // such a source may carry that runtime's generated marker.
  std::string VerifiedSourceRuntime;
  std::shared_ptr<const hookrefs::Document> HookManifest;  // may be absent
  std::vector<kitsource::KitID> HookOwners;
  std::shared_ptr<const hookrefs::Plan> HookPlan;  // may be absent
  // Set when the caller already resolved HookManifest and HookOwners.
  bool HooksPrepared = false;
  std::string OutDir;
  // Where lifecycle records go (ownership index, line-ending record); empty
  // selects the emitter's default.
  std::string LifecycleDir;
  EmitDestination Destination = EmitDestination::kNone;
  bool Force = false;
  // Only Force together with this lets an emitter overwrite runtime files
  // whose ownership it cannot prove.
  bool DestructiveForceAuthorized = false;
  bool OwnershipRebuild = false;
  // Limits which (cleaned) paths an ownership rebuild adopts; absent: all.
  std::optional<std::set<std::string>> OwnershipRebuildPaths;
  std::vector<std::string> FreshResetDiscards;
  std::map<std::string, FreshResetFile> FreshResetRootFiles;
  bool Merge = false;
  bool ZipSkills = false;
  bool SkipActivation = false;
  bool Global = false;
  bool FreshInstall = false;
  bool PluginMode = false;
  std::string ProjectDir;
  bool RequireActivation = false;
  // "<kit>/<section>/<name>" of entries the user disabled.
  std::optional<std::set<std::string>> DisabledKeys;
  std::optional<std::map<std::string, std::string>> ModelTierOverrides;
  std::optional<std::map<std::string, agentmodel::Override>> AgentModelOverrides;
  std::optional<std::map<std::string, agentmodel::Override>> AgentModelRoleOverrides;
  std::optional<agentmodel::Reconcile> AgentModelReconcile;
};

// The outcome of one emission. The path lists went through CleanReportPaths.
struct EmitReport {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
  std::vector<std::string> WrittenPaths;
  std::vector<agentmodel::AgentRecord> AgentModelRecords;
  std::vector<std::string> NativePaths;
  std::vector<std::string> PreservedPaths;
  // Files a forced install replaced although they were not the kit's as
  // last installed (the user's edits, or files the kit never wrote).
  std::vector<std::string> ForcedOverwrites;
  std::vector<std::string> FreshResetRemovedPaths;
  std::map<std::string, std::string> PreservedNativeClaims;
  int CapabilityExclusions = 0;
  std::vector<std::string> CapabilityExclusionSummaries;
  int HookGroupsDropped = 0;
  int HookGroupsDeferred = 0;
  std::vector<std::string> DroppedHookSummaries;
  // Hook events of the kit under which none of its hooks was registered
  // because files of the user's stand at their scripts' paths.
  std::vector<std::string> UnregisteredHookEvents;
  int HookMatchersNarrowed = 0;
  std::vector<std::string> NarrowedHookSummaries;
  // Files among WrittenPaths whose digest the emission knows from the bytes
  // it wrote (not necessarily all of them).
  WrittenFiles Written;
};

struct ApplyOptions {
  bool Force = false;
  bool Merge = false;
  std::vector<std::string> FreshResetDiscards;
  std::map<std::string, FreshResetFile> FreshResetRootFiles;
};

// What Prepare resolved; Apply performs the writes.
class PreparedEmission {
 public:
  virtual ~PreparedEmission() = default;
  virtual Result<EmitReport> Apply(const ctx::Context& ctx, const ApplyOptions& opts) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Prepare, then Apply with the request's own options (force, merge and
  // the fresh-reset inputs).
  virtual Result<EmitReport> Emit(const ctx::Context& ctx, const EmitRequest& req);
  virtual Result<std::unique_ptr<PreparedEmission>> Prepare(const ctx::Context& ctx,
                                                            const EmitRequest& req) = 0;
  // The runtime id.
  virtual std::string Target() const = 0;
};

// --- Optional abilities of an emitter. ---

// True: the target only exports files; it has no install in a runtime and
// nothing a fresh reset could reset.
class ExportOnlyEmitter {
 public:
  virtual ~ExportOnlyEmitter() = default;
  virtual bool ExportOnly() const = 0;
};

// True for an export-only target whose export goes to a user-wide location.
class GlobalExportEmitter {
 public:
  virtual ~GlobalExportEmitter() = default;
  virtual bool GlobalExport() const = 0;
};

// True: project-local delivery only; a user-wide install is refused.
class ProjectOnlyEmitter {
 public:
  virtual ~ProjectOnlyEmitter() = default;
  virtual bool ProjectOnly() const = 0;
};

// The user-wide paths an install may change, and the folders bounding them.
class GlobalMutationPathsEmitter {
 public:
  virtual ~GlobalMutationPathsEmitter() = default;
  virtual Result<std::vector<std::string>> GlobalMutationAnchors() const = 0;
  virtual Result<std::vector<std::string>> GlobalMutationPaths() const = 0;
};

// The same for a project.
class ProjectMutationPathsEmitter {
 public:
  virtual ~ProjectMutationPathsEmitter() = default;
  virtual Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project_dir) const = 0;
  virtual Result<std::vector<std::string>> ProjectMutationPaths(
      const std::string& project_dir) const = 0;
};

// --- Optional abilities of a prepared emission. ---

// The runtime roots the emission writes into (through CleanReportPaths).
class PreparedOutputRoots {
 public:
  virtual ~PreparedOutputRoots() = default;
  virtual Result<std::vector<std::string>> OutputRoots() const = 0;
  // Those of the roots that are single files the user edits too (a
  // settings file the kit's hooks are merged into, a project's AGENTS.md
  // the kit's rules are a section of): journalled byte for byte as the
  // user's file, so a rollback puts the user's bytes back and never
  // removes the file as the kit's own.
  virtual std::vector<std::string> SharedOutputFiles() const { return {}; }
};

// The plugin tree a build writes, before anything is written: by "/" path
// below the tree's root, the SHA-256 of each file's bytes.
class PreparedPluginTree {
 public:
  virtual ~PreparedPluginTree() = default;
  virtual Result<std::map<std::string, std::string>> PluginTreeFiles(
      const ctx::Context& ctx) const = 0;
};

// The skills the emission will project, before anything is written.
class PreparedSkillProjections {
 public:
  virtual ~PreparedSkillProjections() = default;
  virtual Result<std::vector<SkillProjection>> SkillProjections(const ctx::Context& ctx) const = 0;
};

// The files the emission will write, known before it writes them, for an
// install that announces its writes when its transaction opens (one flush
// for all of them instead of one in the middle of the run). Empty for a
// build.
class PreparedPlannedWrites {
 public:
  virtual ~PreparedPlannedWrites() = default;
  // The hook and runnable script files it may write, and the records it
  // keeps beside them.
  virtual std::vector<std::string> PlannedHookPaths() const = 0;
  // The skills and their files, with the digests of the bytes.
  virtual Result<std::vector<SkillProjection>> PlannedSkillFiles(const ctx::Context& ctx) const = 0;
  // Where the emission also copies a skill file (rel: below the skills
  // root) for a route with this project and lifecycle folder; "" when it
  // copies none.
  virtual std::string PlannedSkillCopy(const std::string& project_dir,
                                       const std::string& lifecycle_dir,
                                       const std::string& rel) const = 0;
  // The records it writes after those files.
  virtual std::vector<std::string> PlannedRecordPaths() const = 0;
};

// --- Shared operations on requests and reports. ---

// A copy whose kit, exports and hook plan files are the copy's own, so a
// prepared emission is unaffected by later changes to the caller's request.
// Source and HookManifest stay shared.
EmitRequest SnapshotEmitRequest(const EmitRequest& req);

// Drops blank entries, makes the rest absolute against the working directory
// (dropping those that cannot be) and clean, removes duplicates and sorts.
std::vector<std::string> CleanReportPaths(const std::vector<std::string>& paths);

// Whether an ownership rebuild may adopt the file at path without proof that
// it is owned: only a forced rebuild without destructive authorisation, and
// only for paths the rebuild names (all when none are named) or the runtime
// marker.
bool OwnershipRebuildAdopts(const EmitRequest& req, const std::string& path);

}  // namespace zv::framework
