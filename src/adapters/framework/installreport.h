// The install report's record: what one successful install run did, as
// the install command renders it (kitcmd/report.h) and the runtimes' own
// steps fill their parts of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "install/installtxn/conflicts.h"

namespace zv::framework {

struct CodexLegacyMigrationReport {
  std::string LegacyDir;
  std::string SnapshotID;
  std::string SnapshotDataDir;  // empty when it could not be resolved
  int Removed = 0;
  std::vector<std::string> Preserved;  // "/"-separated, sorted

  json::Value ToJSON() const;
};

struct CodexRuntimeReport {
  std::string RuntimeDir;
  std::string HooksPath;
  std::string ProjectTrust;  // as Codex records it: "trusted", "untrusted", ...
  std::string TrustGuidance;
  std::optional<CodexLegacyMigrationReport> LegacyMigration;
  // The migration line went to standard error already; the rendered lines
  // leave it out.
  bool migrationAnnounced = false;

  json::Value ToJSON() const;
};

// The outcome of a fresh reset.
struct FreshResetResult {
  std::vector<std::string> ResetRoots;
  std::vector<std::string> NotReset;
  std::vector<installtxn::RecoverySnapshot> Snapshots;
  bool SnapshotVerified = false;
  std::vector<std::string> RemovedUnrecorded;
  std::vector<std::string> RemovedStaleModified;
  std::string Reason;
  json::Value ToJSON() const;
};

struct InstallResult {
  std::string Kit;
  std::string Target;                // every target joined with ","
  std::vector<std::string> Targets;  // only with two or more targets
  std::string Mode;                  // "install" or "build"
  std::string InstallMode;           // "native", "plugin" or "build"
  std::string Scope;                 // "global", "project" or "build"
  std::string OutDir;
  int FilesWritten = 0;
  int SkillsSelected = 0;
  int SkillsAvailable = 0;
  std::vector<std::string> SelectedSkills;
  std::string SkillSelectionMode;
  int CapabilityExclusions = 0;
  std::vector<std::string> CapabilityExclusionSummaries;
  bool Success = true;  // a failed run produces no report
  std::vector<std::string> HookEvents;
  int HookScripts = 0;
  int HookGroupsDropped = 0;
  int HookGroupsDeferred = 0;
  std::vector<std::string> DroppedHookSummaries;  // JSON only
  // Files --force replaced that were not the kit's as last installed.
  std::vector<std::string> ForcedOverwrites;
  int HookMatchersNarrowed = 0;
  std::vector<std::string> NarrowedHookSummaries;  // JSON only
  std::string ScriptAuditCommand;
  std::string ClaudeSnapshot;
  std::vector<std::string> Neutralized;
  int PrefsMigrated = 0;
  std::string ProjectConfig;
  bool ProjectConfigCreated = false;
  std::string ForceSnapshot;
  bool ForceSnapshotRestoreInScope = false;
  std::string ForceSnapshotDataDir;
  // The outcome of a fresh reset.
  std::optional<FreshResetResult> Fresh;
  std::vector<std::string> ModeTransitions;
  // Where a project install put the Codex runtime and whether Codex loads it.
  std::optional<CodexRuntimeReport> CodexRuntime;
  std::string Channel;        // "stable" or "beta"
  std::string ChannelSource;  // "flag", "receipt", "preference" or "default"
  bool ReceiptRecorded = false;

  // Every member at the top level, in declaration order.
  json::Object ToObject() const;
};

}  // namespace zv::framework
