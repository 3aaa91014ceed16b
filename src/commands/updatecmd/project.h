// The project scope of `zv update`: the interactive confirmation, the
// failure report, and the run that ties the refresh of the project's
// runtime installs to the refresh of the tracked kits/ tree (both
// kits/kitupdate's), with the hooks that fill their services.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "cli/tui/tui.h"
#include "kits/kitupdate/kitupdate.h"
#include "commands/updatecmd/update.h"
#include "commands/updatecmd/updatecmd.h"
#include "core/projects/ownership.h"

namespace zv::updatecmd {

// ---- interactive confirmation ---------------------------------------------------------

struct TuiFilePlan {
  std::string relPath;
  kitupdate::FileClass cls;  // NOLINT(readability-identifier-naming)
};

class TuiModel : public tui::Model, public tui::Canceller {
 public:
  std::vector<TuiFilePlan> plans;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> runtimes;
  bool confirmed = false;
  bool aborted = false;

  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // A declined screen is an answer, not a failure of the program.
  bool Cancelled() const override { return false; }
};

bool IsTTY();
void WithInteractiveLifecycleLockPatience(cmdtree::Command& c, const flags::UniversalFlags& uf,
                                          bool stdout_tty);
std::vector<TuiFilePlan> BuildTUIPlans(const ctx::Context& ctx, const std::string& project_dir,
                                       const projects::Tracker& tracker,
                                       const kitupdate::IncomingTree& incoming, bool force);
Result<bool> RunTUIConfirm(const ctx::Context& ctx, io::Writer& out,
                           const std::vector<TuiFilePlan>& plans,
                           const std::vector<std::string>& runtimes);

// ---- failure report -------------------------------------------------------------------

struct SupportBundle {
  std::string generated;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string shell;
  bool tty = false;
  std::string argv;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::vector<kitupdate::GlobalKitUpdateResult> failedRows;
  std::string commandFailure;
  std::string diagnostics;
  std::string note;
  std::string fullReport;
  std::string publicReport;
};

void MaybeWriteFailureReport(const ctx::Context& ctx, io::Writer& err,
                             const FailureReportRequest& req);
// An error text for the report: secrets, released values, the commands of
// "re-run `...`" and absolute paths masked, cut to 4000 code points.
std::string SanitizeReportErrorWith(const Error& err, const kitupdate::Redactor& redactor);
SupportBundle CollectSupportBundle(const std::string& version, const std::string& channel,
                                   const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                                   const std::string& diagnostics, const Error& err,
                                   const kitupdate::Redactor& redactor, const std::string& note);
std::string RenderSupportBundleMarkdown(bool full, const SupportBundle& b);
Result<std::string> WriteSupportBundle(const std::string& home, const std::string& markdown);
std::vector<kitupdate::GlobalKitUpdateResult> RedactFailedRows(
    const std::vector<kitupdate::GlobalKitUpdateResult>& rows, const kitupdate::Redactor& redactor);
std::string RedactReportText(const std::string& text, const kitupdate::Redactor& redactor);
std::string RedactArgvWith(const std::vector<std::string>& args, const kitupdate::Redactor& redactor);
bool IsSensitiveArgFlag(const std::string& name);
std::string GithubIssuePrefillURL(const std::string& title, const std::string& body);
std::string ReportHintLines(const std::string& report_path);
std::string DetectShell();
Result<bool> ConfirmYesNo(io::Writer& err, const std::string& prompt, bool def);

// The four ways the report reaches outside; replaced by tests.
enum class promptChoice { no, yes, all, skip, quit };
struct ReportHooks {
  std::function<Error(const std::string& url)> openBrowser;
  std::function<Result<std::string>(const ctx::Context&, const std::string& version)>
      diagnosticsExport;
  std::function<Result<std::string>(const ctx::Context&, const std::string& version,
                                    const std::string& title, const std::string& body,
                                    const std::string& diagnostics)>
      submitFeedback;
  std::function<Result<promptChoice>(io::Writer& err, const std::string& prompt)> readPromptChoice;
  std::function<std::string()> home;  // the product home; "" resolves the default
};
// Formerly `reportHooks`.
ReportHooks& ReportHooksSlot();
// The answer a line gives: "y"/"yes", "a"/"all", "s"/"skip", "q"/"quit",
// anything else no.
promptChoice ParsePromptChoice(std::string_view line);

// ---- the project-scope run -------------------------------------------------------------

Error RunProjectScope(cmdtree::Command& c, render::Renderer& renderer,
                      const flags::UniversalFlags& uf, const ProjectUpdateOptions& o);
kitchannel::KitChannelChoice ResolveProjectKitChannel(const std::string& requested, bool explicit_,
                                                      const std::string& project_dir,
                                                      const std::string& runtime,
                                                      const std::string& kits);
std::string UnifiedProjectSkipReason(const std::string& project_dir, const Error& err);
bool ProjectHasCommittedRuntimeMarker(const std::string& project_dir);

// What the project scope reaches outside; replaced by tests.
struct ProjectHooks {
  // The runtime refresh's probes and reads (the lifecycle, the redactor, the
  // refresh and the skill migration come from the update's hooks).
  kitupdate::ProjectRuntimeServices runtime;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Result<kitupdate::IncomingTree>(const ctx::Context&, const kitupdate::IncomingOptions&)> buildIncoming;
  // Asks on the terminal; the default runs the confirmation screen.
  std::function<Result<bool>(const ctx::Context&, io::Writer&, const std::vector<TuiFilePlan>&,
                             const std::vector<std::string>&)>
      confirm;
};
// Formerly `projectHooks`.
ProjectHooks& ProjectHooksSlot();
// The runtime refresh's services: the project hooks' with the update's.
kitupdate::ProjectRuntimeServices ProjectRuntimeServicesFromHooks();

}  // namespace zv::updatecmd
