// The install report: the record one successful install run ends in, and
// its three forms (styled text, plain text, the "kit.init" JSON envelope).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/skills.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "commands/kitcmd/codexlayout.h"
#include "commands/kitcmd/fresh.h"
#include "install/installtxn/exact.h"

namespace zv::kitcmd {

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

// The skill projections of one install, as a plan-only run returns them:
// every planned alias of every target, in target order.
struct SkillProjectionPlan {
  std::string Kit;
  std::string ProjectDir;  // empty for a user-level install
  std::vector<framework::SkillProjection> Projections;
};

class InstallVM : public render::ViewModel {
 public:
  InstallResult Result;
  std::vector<std::string> Warnings;  // attention items; one may span lines
  std::vector<std::string> Notices;
  bool Verbose = false;

  // Never rendered; for callers that drive several installs.
  std::vector<std::string> preparedOutputRoots;
  std::vector<installtxn::FileImage> transactionPostimages;
  std::optional<SkillProjectionPlan> skillProjectionPlan;
  // The recovery records of a fresh reset's snapshots, for a failed run's
  // error.
  std::vector<installtxn::RecoverySnapshot> freshRecovery;
  // Set when the run deferred its agent-model commit; returns warning lines.
  std::function<std::vector<std::string>()> commitAgentModels;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

  // The report's lines as one text; the plain form when theme is null.
  std::string Text(const term::Theme* theme) const;
};

}  // namespace zv::kitcmd
