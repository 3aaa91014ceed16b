// The background auto-update faces of `zv update`: the settings run
// (--schedule, --project, --no-project), which changes only the
// auto_update section of config.yaml and the state document beside it,
// and the read-only status view (--status, with --ack to mark the last
// background result as seen).
//
// Every refusal is made before anything is written, so a mistyped settings
// run leaves config.yaml byte for byte as it was. Opting in stores a
// project's canonical directory; opting out also matches the spelling the
// user gives, so an entry whose directory is gone can still be removed by
// the spelling it was stored under. Lists in the JSON forms are always
// lists, never null, so scripts can iterate without a guard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/updatecmd.h"
#include "state/autoupdate/state.h"
#include "state/config/config.h"

namespace zv::updatecmd {

// The settings or status run; the exit code rides on the error.
Error RunAutoUpdateMode(cmdtree::Command& c, const std::vector<std::string>& args,
                        const AutoUpdateOptions& o);
// The refusal of a mis-combined settings run, or no error.
Error ValidateAutoUpdateMode(cmdtree::Command& c, const std::vector<std::string>& args);

// ---- settings -------------------------------------------------------------------------

Result<std::string> ParseScheduleFlag(const std::string& value);
// Brings the state document in line with a schedule just saved; returns a
// notice for the user or "".
Result<std::string> ApplyScheduleState(const ctx::Context& ctx, const std::string& schedule,
                                       const autoupdate::Paths& paths);
Result<std::string> CanonicalProjectDir(const std::string& path);
bool SameDirSpelling(const std::string& a, const std::string& b);
Result<std::vector<std::string>> ResolveOptInProjects(const ctx::Context& ctx,
                                                      const std::string& home,
                                                      const std::vector<std::string>& values);
Result<std::vector<std::vector<std::string>>> RemovalCandidates(
    const std::vector<std::string>& values);
struct RemovedDirs {
  std::vector<std::string> kept;
  std::vector<std::string> removed;
};
RemovedDirs RemoveMatchingDirs(const std::vector<std::string>& configured,
                               const std::vector<std::string>& spellings);

struct AutoUpdateSettingsResult {
  std::string Schedule;
  std::vector<std::string> Projects;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::vector<std::string> Notices;
  std::string kind;
  bool scheduleChanged = false;
};

class AutoUpdateSettingsVM : public render::ViewModel {
 public:
  explicit AutoUpdateSettingsVM(AutoUpdateSettingsResult r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  Error Write(io::Writer& out, const term::Theme* theme) const;
  AutoUpdateSettingsResult r_;
};

// The plain markers are plainMarker's (ssot.h).
// Each line with a line end; stops at the first write error.
Error WriteLines(io::Writer& out, const std::vector<std::string>& lines);

// ---- status -----------------------------------------------------------------------------

struct AutoUpdateStatus {
  std::string Schedule;
  std::string Channel;
  std::vector<std::string> OptedInProjects;
  std::optional<autoupdate::Time> LastAttempt;
  std::optional<autoupdate::Time> LastSuccess;
  std::string Result;
  std::string Reason;
  std::string Detail;
  std::string FromVersion;
  std::string ToVersion;
  std::string Global;
  std::vector<autoupdate::ProjectResult> Projects;
  std::vector<std::string> PendingProjects;
  std::optional<autoupdate::Time> BackoffUntil;
  int64_t ConsecutiveDeferrals = 0;
  std::optional<autoupdate::Time> NextDue;
  bool Running = false;
  std::string Summary;
  bool Acknowledged = false;
  bool AcknowledgedNow = false;
  std::string StatePath;
  std::string LogPath;
};

AutoUpdateStatus BuildAutoUpdateStatus(autoupdate::Time now, const config::Config& cfg,
                                       const autoupdate::State& state,
                                       const autoupdate::Paths& paths);
// Formerly `nextDue`.
std::optional<autoupdate::Time> ComputeNextDue(const std::string& schedule, const Error& parse_err,
                                        autoupdate::Time now, const autoupdate::State& state);
// The fallback for none, else the local time as RFC 3339 in whole seconds.
std::string FormatStatusTime(const std::optional<autoupdate::Time>& t,
                             const std::string& fallback);

class AutoUpdateStatusVM : public render::ViewModel {
 public:
  explicit AutoUpdateStatusVM(AutoUpdateStatus s) : s_(std::move(s)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
  std::vector<std::string> Lines() const;

 private:
  AutoUpdateStatus s_;
};

Error RunAutoUpdateStatus(cmdtree::Command& c, render::Renderer& r, const std::string& config_path,
                          bool ack, const flags::UniversalFlags& uf,
                          const autoupdate::Paths& paths);

// What the status view reaches outside; replaced by tests.
struct AutoUpdateHooks {
  std::function<autoupdate::Time()> now;
  std::function<bool(int64_t pid)> processAlive;
};
// Formerly `autoUpdateHooks`.
AutoUpdateHooks& AutoUpdateHooksSlot();

}  // namespace zv::updatecmd
