// What the migrate command's files share: the parsed flags, the exit-code
// error, the records the command writes, and the text printers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "install/configprefs/legacy.h"
#include "state/migrate/discover.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyexecute.h"
#include "state/migrate/legacyplan.h"
#include "state/migrate/plan.h"
#include "state/migrate/preview.h"

namespace zv::migratecmd {

struct MigrateFlags {
  std::string From = "qm";
  bool DryRun = true;
  bool Yes = false;
  bool NoInteractive = false;
  bool JSON = false;
  bool Verbose = false;
  bool Quiet = false;
  bool ForceUnlock = false;
  bool PluginMode = false;

  flags::UniversalFlags Universal() const;
};

// The refusal or failure of a migrate command: the message, the exit code,
// the cause kept for identity, and "lock_held" when the cause is a held kit
// lifecycle lock and the code is 4.
Error ExitCodeError(int code, std::string msg, Error cause = {});
// Whether err is, or wraps, the kit lifecycle lock being held elsewhere.
bool IsLifecycleLockHeld(const Error& err);
// A failed execution: 4 with the cause for a held lock, else 1.
Error ApplyFailure(const Error& err);

struct PrefsSkip {
  std::string Path, Reason;
};
struct PrefsOutcome {
  int SchemaVersion = 1;
  std::string Status = "no_sources";
  std::vector<configprefs::Plan> Plans;
  std::vector<PrefsSkip> Skipped;
  bool Found() const { return !Plans.empty(); }
  int Migrated() const;
  json::Value ToJSON() const;
};

struct MigrateStatus {
  std::string From;
  bool DryRun = true;
  std::string Status, Message, BackupID;
  json::Value ToJSON() const;
};

// One success envelope of kind on the command's standard output.
Error EmitJSON(cmdtree::Command& cmd, std::string_view kind, json::Object members);

// The label of a legacy operation: its path, kit or finding, else its kind.
std::string LegacyOperationLabel(const migrate::LegacyOperation& op);

// --- Printers (standard output; diagnostics on standard error). ---
void PrintDiscoverySummary(cmdtree::Command& cmd, const migrate::Discovery& d);
void PrintPlanSummary(cmdtree::Command& cmd, const migrate::Plan& p, const MigrateFlags& f);
void PrintTransitionPreview(cmdtree::Command& cmd, const migrate::TransitionPreview& p,
                            const MigrateFlags& f);
void PrintLegacyDiscoverySummary(cmdtree::Command& cmd, const migrate::LegacyDiscovery& d);
void PrintLegacyPlanSummary(cmdtree::Command& cmd, const migrate::LegacyPlan& p,
                            const MigrateFlags& f);
void PrintPrefsOutcome(cmdtree::Command& cmd, const PrefsOutcome& o, const MigrateFlags& f);
void Diagnose(cmdtree::Command& cmd, const MigrateFlags& f, std::string_view title,
              std::string_view detail, std::string_view hint);
void Line(io::Writer& w, const std::string& text);

// The legacy preference step.
struct PrefsResult {
  PrefsOutcome Outcome;
  Error Err;
};
PrefsResult MigratePrefs(const std::string& from, const MigrateFlags& f);

std::unique_ptr<cmdtree::Command> NewRollbackCmd();
std::unique_ptr<cmdtree::Command> NewPrefsCmd();

// The executor's services from the install layer: the kit lifecycle lock
// (whose taking runs the skill store's recovery).
migrate::LegacyExecuteServices LegacyServicesForCommand();

// Reads the universal flags of the command into f.
void ReadUniversal(cmdtree::Command& cmd, MigrateFlags& f);

}  // namespace zv::migratecmd
