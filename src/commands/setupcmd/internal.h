// The parts of zv setup that its files share and its tests reach.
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
#include "commands/setupcmd/setupcmd.h"
#include "platform/diagnostics/redact.h"
#include "secrets/auth/session.h"
#include "state/config/config.h"
#include "state/config/steps.h"

namespace zv::setupcmd {

using Answers = std::map<std::string, std::string>;

// ---- Records ---------------------------------------------------------------------

// The exit code a setup failure carries. The error's message is the cause's,
// or "exit <code>" without one; it wraps the cause.
struct CommandError {
  int code = 1;
};
Error exitErr(int code, Error cause);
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
Error writeSetupAuthSummary(io::Writer& w, const SetupAuthSummary& auth, std::string_view info);

// Both standard input and standard output are consoles (input asked first).
bool isTUIAvailable();
bool isTUIAvailableFds(int in_fd, int out_fd);
// The command's standard output is a character device.
bool isTTY(const io::Writer& out);

// ---- Steps -----------------------------------------------------------------------

// The named step alone (none when unknown), else the basic or all steps.
std::vector<config::Step> stepsToProcess(const std::string& step, bool basic);
// anthropic_api_key and the three Codex steps: a named one of these writes
// its adapter's configuration even in a basic run.
bool isAdvancedAdapterStep(std::string_view id);

// ---- Adapter selection and writes ------------------------------------------------

std::vector<std::string> adapterListFromCSV(std::string_view list);
std::vector<std::string> canonicalAdapterList(std::string_view list);
std::set<std::string> adapterSetFromCSV(std::string_view list);
std::string defaultAdapterSelection();
Error validateSetupAdapterID(const std::string& id);
// The enabled_adapters answer of --adapter and --no-adapter over the
// current list; "" means no answer.
Result<std::string> resolveAdapterFlag(const std::string& adapter_flag, bool adapter_given,
                                       const std::string& no_adapter, const std::string& current);
std::vector<std::string> disabledAdapters(const std::string& previous, const std::string& next);
std::string restorableAdapters(const std::string& previous);
std::string restoreAdaptersCommand(const std::string& list);
std::string disabledAdaptersWarning(const std::string& previous,
                                    const std::vector<std::string>& disabled);
std::vector<std::string> setupAdapterIDs(const std::string& step, const config::Config& cfg);
std::map<std::string, json::Value> setupStepMap(const config::Config& cfg);
Error applySetupWrite(const framework::Write& w);
Result<std::vector<std::string>> applySetupAdapterWrites(const std::string& step,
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
Error validateSetupParams(const SetupParams& p);
Result<Answers> loadConfigFileAnswers(const std::string& path);
Error crossValidate(const Answers& answers, const config::Config& cfg);
Result<SetupResult> runSetup(const SetupParams& p);

// ---- Sign-in detection -----------------------------------------------------------

struct ProbeRun {
  std::string Output;  // standard output and error, combined
  Error Err;           // did not start, failed, or was killed
};

struct RuntimeAuthDetector {
  std::function<Result<std::string>(const std::string& name)> lookPath;
  std::function<ProbeRun(const ctx::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args)>
      run;
  std::function<Result<auth::Session>()> loadZV;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::vector<std::string> runtimeIDs;  // empty: the registered setup adapters

  std::pair<std::string, std::vector<RuntimeAuthStatus>> detect(const ctx::Context& ctx) const;
  RuntimeAuthStatus detectRuntime(const ctx::Context& ctx, const std::string& id) const;
  RuntimeAuthStatus runtimeState(const ctx::Context& ctx, const std::string& id,
                                 const framework::SignInCommand& check) const;
};
// How long one runtime's status command may run.
inline constexpr std::chrono::seconds kProbeTimeout{3};
RuntimeAuthDetector defaultRuntimeAuthDetector();
SetupAuthSummary detectSetupAuth(const ctx::Context& ctx);
std::string parseClaudeAuthState(std::string_view output);
std::string parseCodexAuthState(std::string_view output);
// The detected runtimes that are not missing, joined by ",", or "none".
std::string detectedAdapterSelection(const SetupAuthSummary& auth);

// ---- The interactive form ----------------------------------------------------------

// The form's pages for these steps over the configuration copy; run on the
// terminal, returning the configuration as the form left it.
Result<config::Config> runSetupForm(const ctx::Context& ctx, const std::string& step, bool basic,
                                    const config::Config& cfg);
Error runTUI(const ctx::Context& ctx, const std::string& config_path, const std::string& step,
             bool basic, io::Writer& out, const config::Config& cfg, const SetupAuthSummary& auth,
             io::Writer* warnings, const flags::UniversalFlags& flags);
Error writeSetupCompletionGuidance(io::Writer& w, const config::Config& cfg);
std::string preferredSetupTarget(const std::string& enabled);

// The adapters field's binding to adapters.enabled.
struct AdapterListAccessor {
  std::string* enabled = nullptr;
  std::vector<std::string> original;  // trimmed, without empties, "none" and repeats
  std::vector<std::string> Get() const;
  void Set(const std::vector<std::string>& selected) const;
};
AdapterListAccessor newAdapterListAccessor(config::AdaptersConfig& adapters);

// ---- The support report ------------------------------------------------------------

inline constexpr std::string_view kSupportNewIssueURL =
    "https://github.com/zolvane/zv-support/issues/new";
inline constexpr std::string_view kSupportRepository = "zolvane/zv-support";
inline constexpr std::string_view kSupportEmail = "support@zolvane.dev";

bool errorsIsCancelOrIncomplete(const Error& err);
std::string renderSetupSupportMarkdown(const std::string& version, const Error& err);
std::string sanitizeSetupErrorWith(const Error& err,
                                   const std::shared_ptr<const diagnostics::DynamicRedactor>& r);
// <home>/support/setup-report-<stamp>.md, a second report in the same
// second getting "-2", "-3", ... so no report replaces another.
Result<std::string> writeSetupSupportBundle(const std::string& markdown);
std::string setupReportHintLines(const std::string& path);
std::string githubSupportPrefillURL(const std::string& title, const std::string& body);
// The support prompt's answer: "y" or "yes" in any case.
Result<bool> confirmSetupSupport(io::Writer& prompt_out, int in_fd, const std::string& prompt);

// Replaceable by tests.
struct SupportHooks {
  std::function<bool()> promptAvailable;
  std::function<Error(const std::string& url)> openURL;
  std::function<Result<std::string>(const std::string& version, const std::string& title,
                                    const std::string& report)>
      submit;
  int inFd = 0;
};
SupportHooks& supportHooks();

}  // namespace zv::setupcmd
