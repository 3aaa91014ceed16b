// The engine of zv setup: the guided first-run configuration of the user's config.yaml.
// It probes which runtimes are installed and signed in, then asks the setup
// steps in a terminal form or takes them from flags, an answers file and the
// current configuration, saves config.yaml once, and lets the affected
// runtime adapters write their own configuration files. It never installs
// kit content. A failure the user cannot fix alone leaves a redacted support
// report under the home.
//
// The steps come from the one table of state/config/steps; every way into
// setup ends in RunSetup, which validates all answers before anything is
// saved, so a cancelled form writes nothing.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/framework/signin.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/flags/universal.h"
#include "platform/diagnostics/redact.h"
#include "secrets/auth/session.h"
#include "state/config/config.h"
#include "state/config/steps.h"

namespace zv::setup {


// The adapter ids setup can configure (the step table's registered setup
// adapters), read from the adapter registry at every call.
std::vector<std::string> RegisteredAdapterIDs();

// A basic full scripted run (enabled_adapters and default_kit) with these
// answers, no answers file and no sign-in detection; for onboarding without
// a console.
Error RunBasicSetup(const ctx::Context& ctx, const std::string& config_path,
                    const std::map<std::string, std::string>& answers, io::Writer* warnings,
                    const flags::UniversalFlags& flags);

// Detects sign-in, then runs the basic form on the console and saves its
// answers; for onboarding on a console.
Error RunBasicTUI(const ctx::Context& ctx, const std::string& config_path, io::Writer& out,
                  io::Writer* warnings, const config::Config& cfg,
                  const flags::UniversalFlags& flags);

// One runtime's sign-in state, as setup and the health checks read it.
struct RuntimeAuthStatus {
  std::string Adapter;
  std::string State;   // "authenticated", "logged_out", "missing" or "unknown"
  std::string Action;  // what the user should do; empty when nothing
};
RuntimeAuthStatus DetectNativeRuntimeAuth(const ctx::Context& ctx, const std::string& runtime_id);

// The default install target an adapters.enabled value names: its first
// entry, canonicalised, that is a registered setup adapter; "" when none.
std::string InstallTargetFromEnabled(const std::string& enabled);

// The user cancelled: the wizard's cancel, the form's abort or time-out, or
// a cancelled context, anywhere in the chain.
bool IsUserCancel(const Error& err);

// After a failed setup or onboard: writes the support report and tells the
// user on out how to report the failure (see support_report.cpp); nothing
// when ctx was cancelled.
void OfferSupportOnFailure(const ctx::Context& ctx, io::Writer& out,
                           const flags::UniversalFlags& flags, const std::string& version,
                           const Error& err);


using Answers = std::map<std::string, std::string>;

// ---- Records ---------------------------------------------------------------------

// The exit code a setup failure carries. The error's message is the cause's,
// or "exit <code>" without one; it wraps the cause.
struct CommandError {
  int code = 1;  // NOLINT(readability-identifier-naming)
};
// Formerly exitErr.
Error ExitErr(int code, Error cause);
// The code of the first CommandError in the chain.
std::optional<int> CommandErrorCode(const Error& err);

struct SetupAuthSummary {
  // The local account session: "session_present", "not_authenticated" or
  // "unknown".
  std::string Zolvane;
  std::vector<RuntimeAuthStatus> Runtimes;  // in detection order
};
json::Value AuthSummaryJSON(const SetupAuthSummary& auth);

struct SetupResult {
  std::string ConfigPath;
  std::vector<std::string> StepsApplied;
  bool Partial = false;
  SetupAuthSummary Auth;
  std::string PreviousAdapters;
  std::vector<std::string> DisabledAdapters;
  std::string RestoreCommand;
  json::Value ToJSON() const;
};

// "[i] Zolvane account: ..." and one "[i] <adapter> native auth: ..." line
// per runtime. The first write error is returned.
// Formerly writeSetupAuthSummary.
Error WriteSetupAuthSummary(io::Writer& w, const SetupAuthSummary& auth, std::string_view info);

// Both standard input and standard output are consoles (input asked first).
// Formerly isTUIAvailable.
bool IsTUIAvailable();
bool IsTUIAvailableFds(int in_fd, int out_fd);
// The command's standard output is a character device.
// Formerly isTTY.
bool IsTTY(const io::Writer& out);

// ---- Steps -----------------------------------------------------------------------

// The named step alone (none when unknown), else the basic or all steps.
// Formerly stepsToProcess.
std::vector<config::Step> StepsToProcess(const std::string& step, bool basic);
// anthropic_api_key and the three Codex steps: a named one of these writes
// its adapter's configuration even in a basic run.
// Formerly isAdvancedAdapterStep.
bool IsAdvancedAdapterStep(std::string_view id);

// ---- Adapter selection and writes ------------------------------------------------

// Formerly adapterListFromCSV.
std::vector<std::string> AdapterListFromCSV(std::string_view list);
// Formerly canonicalAdapterList.
std::vector<std::string> CanonicalAdapterList(std::string_view list);
// Formerly adapterSetFromCSV.
std::set<std::string> AdapterSetFromCSV(std::string_view list);
// Formerly defaultAdapterSelection.
std::string DefaultAdapterSelection();
// Formerly validateSetupAdapterID.
Error ValidateSetupAdapterID(const std::string& id);
// The enabled_adapters answer of --adapter and --no-adapter over the
// current list; "" means no answer.
// Formerly resolveAdapterFlag.
Result<std::string> ResolveAdapterFlag(const std::string& adapter_flag, bool adapter_given,
                                       const std::string& no_adapter, const std::string& current);
std::vector<std::string> DisabledAdapters(const std::string& previous, const std::string& next);
// Formerly restorableAdapters.
std::string RestorableAdapters(const std::string& previous);
// Formerly restoreAdaptersCommand.
std::string RestoreAdaptersCommand(const std::string& list);
// Formerly disabledAdaptersWarning.
std::string DisabledAdaptersWarning(const std::string& previous,
                                    const std::vector<std::string>& disabled);
// Formerly setupAdapterIDs.
std::vector<std::string> SetupAdapterIDs(const std::string& step, const config::Config& cfg);
// Formerly setupStepMap.
std::map<std::string, json::Value> SetupStepMap(const config::Config& cfg);
// Formerly applySetupWrite.
Error ApplySetupWrite(const framework::Write& w);
// Formerly applySetupAdapterWrites.
Result<std::vector<std::string>> ApplySetupAdapterWrites(const std::string& step,
                                                         io::Writer& warnings,
                                                         const flags::UniversalFlags& flags,
                                                         const config::Config& cfg);

// ---- The scripted run ------------------------------------------------------------

struct SetupParams {
  std::string ConfigPath;
  std::string AnswersFile;
  Answers Given;
  std::string Step;
  bool Basic = false;
  SetupAuthSummary Auth;
  io::Writer* Warnings = nullptr;
  flags::UniversalFlags Flags;
};
// Formerly validateSetupParams.
Error ValidateSetupParams(const SetupParams& p);
// Formerly loadConfigFileAnswers.
Result<Answers> LoadConfigFileAnswers(const std::string& path);
// Formerly crossValidate.
Error CrossValidate(const Answers& answers, const config::Config& cfg);
// Formerly runSetup.
Result<SetupResult> RunSetup(const SetupParams& p);

// ---- Sign-in detection -----------------------------------------------------------

struct ProbeRun {
  std::string Output;  // standard output and error, combined
  Error Err;           // did not start, failed, or was killed
};

struct RuntimeAuthDetector {
  std::function<Result<std::string>(const std::string& name)> lookPath;  // NOLINT(readability-identifier-naming)
  std::function<ProbeRun(const ctx::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args)>
      run;  // NOLINT(readability-identifier-naming)
  std::function<Result<auth::Session>()> loadZV;  // NOLINT(readability-identifier-naming)
  std::function<std::optional<std::string>(const std::string& name)> getenv;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> runtimeIDs;  // NOLINT(readability-identifier-naming): empty: the registered setup adapters

  // Formerly detect.
  std::pair<std::string, std::vector<RuntimeAuthStatus>> Detect(const ctx::Context& ctx) const;
  // Formerly detectRuntime.
  RuntimeAuthStatus DetectRuntime(const ctx::Context& ctx, const std::string& id) const;
  // Formerly runtimeState.
  RuntimeAuthStatus RuntimeState(const ctx::Context& ctx, const std::string& id,
                                 const framework::SignInCommand& check) const;
};
// How long one runtime's status command may run.
inline constexpr std::chrono::seconds kProbeTimeout{3};
// Formerly defaultRuntimeAuthDetector.
RuntimeAuthDetector DefaultRuntimeAuthDetector();
// Formerly detectSetupAuth.
SetupAuthSummary DetectSetupAuth(const ctx::Context& ctx);
// Formerly parseCodexAuthState.
std::string ParseCodexAuthState(std::string_view output);
// The detected runtimes that are not missing, joined by ",", or "none".
// Formerly detectedAdapterSelection.
std::string DetectedAdapterSelection(const SetupAuthSummary& auth);

// ---- The interactive form ----------------------------------------------------------

// The form's pages for these steps over the configuration copy; run on the
// terminal, returning the configuration as the form left it.
// Formerly runSetupForm.
Result<config::Config> RunSetupForm(const ctx::Context& ctx, const std::string& step, bool basic,
                                    const config::Config& cfg);
// Formerly runTUI.
Error RunTUI(const ctx::Context& ctx, const std::string& config_path, const std::string& step,
             bool basic, io::Writer& out, const config::Config& cfg, const SetupAuthSummary& auth,
             io::Writer* warnings, const flags::UniversalFlags& flags);
// Formerly writeSetupCompletionGuidance.
Error WriteSetupCompletionGuidance(io::Writer& w, const config::Config& cfg);
// Formerly preferredSetupTarget.
std::string PreferredSetupTarget(const std::string& enabled);

// The adapters field's binding to adapters.enabled.
struct AdapterListAccessor {
  std::string* enabled = nullptr;  // NOLINT(readability-identifier-naming)
  // Trimmed, without empties, "none" and repeats.
  std::vector<std::string> original;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> Get() const;
  void Set(const std::vector<std::string>& selected) const;
};
// Formerly newAdapterListAccessor.
AdapterListAccessor NewAdapterListAccessor(config::AdaptersConfig& adapters);

// ---- The support report ------------------------------------------------------------

inline constexpr std::string_view kSupportNewIssueURL =
    "https://github.com/zolvane/zv-support/issues/new";
inline constexpr std::string_view kSupportRepository = "zolvane/zv-support";
inline constexpr std::string_view kSupportEmail = "support@zolvane.dev";

// Formerly errorsIsCancelOrIncomplete.
bool ErrorsIsCancelOrIncomplete(const Error& err);
// Formerly renderSetupSupportMarkdown.
std::string RenderSetupSupportMarkdown(const std::string& version, const Error& err);
// Formerly sanitizeSetupErrorWith.
std::string SanitizeSetupErrorWith(const Error& err,
                                   const std::shared_ptr<const diagnostics::DynamicRedactor>& r);
// <home>/support/setup-report-<stamp>.md, a second report in the same
// second getting "-2", "-3", ... so no report replaces another.
// Formerly writeSetupSupportBundle.
Result<std::string> WriteSetupSupportBundle(const std::string& markdown);
// Formerly setupReportHintLines.
std::string SetupReportHintLines(const std::string& path);
// Formerly githubSupportPrefillURL.
std::string GithubSupportPrefillURL(const std::string& title, const std::string& body);
// The support prompt's answer: "y" or "yes" in any case.
// Formerly confirmSetupSupport.
Result<bool> ConfirmSetupSupport(io::Writer& prompt_out, int in_fd, const std::string& prompt);

// Replaceable by tests.
struct SupportHooks {
  std::function<bool()> promptAvailable;  // NOLINT(readability-identifier-naming)
  std::function<Error(const std::string& url)> openURL;  // NOLINT(readability-identifier-naming)
  std::function<Result<std::string>(const std::string& version, const std::string& title,
                                    const std::string& report)>
      submit;  // NOLINT(readability-identifier-naming)
  int inFd = 0;  // NOLINT(readability-identifier-naming)
};
// Formerly `supportHooks`.
SupportHooks& SupportHooksSlot();

}  // namespace zv::setup
