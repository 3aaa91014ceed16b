// The housekeeping around every command: the root's pre-run chain (the
// auto-update trigger, the updates.cli_path back-fill, the skill-store
// scope and the settling of the runtimes' homes) and the notice about unmigrated
// legacy preferences after setup, update and kit init. None of these steps
// ever fails a command.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "state/autoupdate/trigger.h"

namespace zv::io {
class Writer;
}

namespace zv::app {

// What the auto-update trigger hands to the background update service.
struct TriggerRun {
  autoupdate::TriggerInput Input;
  bool StderrTTY = false;
  io::Writer* Err = nullptr;
  std::chrono::system_clock::time_point Now;
  int PID = 0;
};

struct TriggerDeps {
  std::function<Result<std::string>()> Executable;
  autoupdate::Getenv Getenv;
  std::function<bool()> StderrTTY;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Decides whether a background pass is due and may start one; never
  // fails (autoupdate::MaybeRun by default). Empty: no trigger.
  std::function<void(const TriggerRun&)> MaybeRun;
};
TriggerDeps DefaultTriggerDeps();

struct CLIPathBackfillDeps {
  std::function<Result<std::string>()> Executable;
  std::function<Result<std::string>(const std::string&)> LookPath;
  autoupdate::Getenv Getenv;
  std::function<std::string()> TempDir;
  std::string OS = "linux";
};
CLIPathBackfillDeps DefaultCLIPathBackfillDeps();

// What settling a runtime's home changed this run: the envelope notice's
// code, one line for the user and the notice's details.
struct HomeSettled {
  std::string Code;
  std::string Notice;
  std::map<std::string, std::string> Details;
};
// A runtime whose row settles its home before a run that may write into it.
struct RuntimeHomeSettle {
  std::string Runtime;  // the row's id, as --target and --runtime name it
  std::function<std::optional<HomeSettled>()> Settle;
};
struct HomeSettleDeps {
  // Empty: no home is settled.
  std::vector<RuntimeHomeSettle> Runtimes;
  // Whether this `update` run starts the interactive update wizard.
  std::function<bool(cmdtree::Command&, const std::vector<std::string>&)> RunsUnifiedWizard;
};

// Where skill-store operations of this run work.
struct SkillStoreScope {
  bool Global = false;
  std::string ProjectDir;
  bool operator==(const SkillStoreScope&) const = default;
};
using SetSkillStoreScope = std::function<void(const SkillStoreScope&)>;
// Hands the scope to the skill store for the rest of the run.
SetSkillStoreScope DefaultSetSkillStoreScope();

struct PreRunDeps {
  TriggerDeps Trigger = DefaultTriggerDeps();
  CLIPathBackfillDeps Backfill = DefaultCLIPathBackfillDeps();
  SetSkillStoreScope SetScope = DefaultSetSkillStoreScope();
  HomeSettleDeps Homes;
};

// Fills the pre-run slots of the tree builder and the post-run notices.
void InstallPreRun(cmdtree::BuildDeps& deps, const std::string& version, PreRunDeps pre = {});

// The steps.
void RunAutoUpdateTrigger(cmdtree::Command& cmd, const TriggerDeps& deps);
void BackfillCLIPathStep(cmdtree::Command& cmd, const std::string& version,
                         const CLIPathBackfillDeps& deps);
// "updates.cli_path already set" when another process wrote it.
Error BackfillCLIPathErr(const CLIPathBackfillDeps& deps);
Result<std::string> PersistentZVExecutable(const CLIPathBackfillDeps& deps);
bool ReleaseVersion(const std::string& version);
bool ManagedInstallPath(const std::string& path);
bool PathUnder(const std::string& path, const std::string& folder, const std::string& os);
SkillStoreScope CommandSkillStoreScope(cmdtree::Command& cmd);
// Whether the command's --target and --runtime flags leave runtime among
// the runtimes it may write into.
bool CommandMayTargetRuntime(cmdtree::Command& cmd, std::string_view runtime);
// Whether the command, with these arguments, is a run that writes into the
// runtimes' homes (an install, refresh or uninstall in the global scope,
// onboarding, the update wizard).
bool CommandWritesRuntimeHomes(cmdtree::Command& cmd, const std::vector<std::string>& args,
                               const HomeSettleDeps& deps);
void ApplyRuntimeHomeSettles(cmdtree::Command& cmd, const std::vector<std::string>& args,
                             const HomeSettleDeps& deps);
// The words below the root: "kit install".
std::string CommandPathBelowRoot(const cmdtree::Command& cmd);

// Writes "\n[!] <evidence>\n    Run: <fix>\n" when legacy preferences are
// pending; nothing otherwise.
void WriteLegacyPrefsNotice(io::Writer& w);
void AttachLegacyPrefsNotice(cmdtree::Command& cmd);
void AttachLegacyPrefsNoticeToSubcommand(cmdtree::Command& parent, const std::string& name);

}  // namespace zv::app
