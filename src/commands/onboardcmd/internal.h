// The parts of zv onboard that its files share and its tests reach.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/flags/universal.h"
#include "cli/term/theme.h"
#include "cli/tui/models/wizard.h"
#include "kits/kitengine/kitengine.h"
#include "state/config/config.h"

namespace zv::onboardcmd {

// ---- Errors ------------------------------------------------------------------------

// The exit code a failure of onboard carries, and whether the frame's error
// box is left out (the refusal already printed its own lines).
struct CommandError {
  int code = 1;
  bool quiet = false;
};
// The cause's text (or "exit <code>" without one), wrapping the cause.
// Formerly exitErr.
Error ExitErr(int code, Error cause, bool quiet = false);
Error ExitErr(int code, std::string message);
// A cancel becomes exit 3 "tui: cancelled by user"; an error with an exit
// code keeps it; anything else is exit 1.
// Formerly classifyOnboardErr.
Error ClassifyOnboardErr(const Error& err);

// ---- Input -------------------------------------------------------------------------

// One buffered reader per run over the standard input (or a text, for
// tests), so several answers can come from one piped stream.
class LineReader {
 public:
  explicit LineReader(int fd);
  explicit LineReader(std::string text);
  // Up to and including the next "\n"; eof set when input ended first.
  // An error only when reading failed.
  Result<std::string> ReadLine(bool* eof);
  // The descriptor read, or -1 over a text.
  int Fd() const { return fd_; }

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  Error err_;
};

struct Input {
  int fd = -1;                          // standard input, -1 when there is none
  std::shared_ptr<LineReader> reader;   // attached on first use
};

// ---- Options -----------------------------------------------------------------------

struct Options {
  std::string Kit;
  std::string Target;
  bool Global = false;
  std::string Channel;
  bool ChannelGiven = false;  // --channel appeared, even with an empty value
  std::string Email;
  std::string ProjectDir;
  bool Yes = false;
  bool NonInteractive = false;
  bool Console = false;  // standard output is a console
  std::string Version;
  std::string WorkingDir;  // empty: the process's, filled at the start of the run
  std::string UserHome;    // empty: the operating system's, filled at the start
  io::Writer* Out = nullptr;
  io::Writer* Err = nullptr;
  std::shared_ptr<Input> In = std::make_shared<Input>();
  flags::UniversalFlags Flags;
};

// ---- Kit, target and channel -----------------------------------------------------------

// Formerly resolveKitName.
std::string ResolveKitName(const std::string& kit_flag, const std::string& kit_default);
struct TargetChoice {
  std::string target;
  std::vector<std::string> skipped;
};
// Formerly resolveTarget.
Result<TargetChoice> ResolveTarget(const std::string& enabled, const Options& o);
// Formerly onboardEnabledAdapters.
std::string OnboardEnabledAdapters(const std::string& target_flag, const std::string& enabled);
// Formerly installableEnabledAdapters.
std::vector<std::string> InstallableEnabledAdapters(const std::string& enabled);
// Formerly skippedTargetWarning.
std::string SkippedTargetWarning(const std::vector<std::string>& skipped,
                                 const std::string& enabled, const std::string& kit,
                                 const std::string& target);
// Formerly onboardRetryCommand.
std::string OnboardRetryCommand(const std::string& target, const Options& o);
// Formerly shellArg.
std::string ShellArg(std::string_view text);
// Formerly quotedList.
std::string QuotedList(const std::vector<std::string>& items);
// kit_channel: the persisted kit.channel.
// Formerly resolveInstallChannel.
std::string ResolveInstallChannel(const Options& o, const std::string& kit_channel);

struct NoInstallableTargetError {
  std::vector<std::string> skipped;
  std::string retry;
};
Error NewNoInstallableTargetError(NoInstallableTargetError e);

// ---- Prompts -----------------------------------------------------------------------

// Forms and styled lines only when both standard streams are consoles and
// the run is interactive; else plain lines.
// Formerly wizardTTY.
bool WizardTTY(const Options& o);
// Formerly wizardIntro.
void WizardIntro(io::Writer& w, const term::Theme& theme);
// Formerly wizardStep.
void WizardStep(io::Writer& w, std::string_view text, const term::Theme& theme);
// Formerly wizardOK.
void WizardOK(io::Writer& w, std::string_view text, const term::Theme& theme);
// Formerly wizardInfo.
void WizardInfo(io::Writer& w, std::string_view text, const term::Theme& theme);
// Formerly wizardWarn.
void WizardWarn(io::Writer& w, std::string_view text, const term::Theme& theme);
// Formerly onboardInfo.
void OnboardInfo(std::string_view text, const Options& o, const term::Theme& theme);

// The one-field forms; the cell holds the start value and receives the answer.
struct Forms {
  std::function<Error(const ctx::Context&, const std::string& title, const std::string& desc,
                      const std::vector<tui::models::Option>& options, std::string& cell)>
      select;
  std::function<Error(const ctx::Context&, const std::string& title, const std::string& desc,
                      const std::string& affirmative, bool& cell, const std::string& negative)>
      confirm;
  std::function<Error(const ctx::Context&, const std::string& title, const std::string& desc,
                      const std::string& placeholder, bool masked, std::string& cell)>
      input;
};
// The terminal forms; tests replace them.
Forms& forms();
// Formerly mapWizardErr.
Error MapWizardErr(const Error& err);

// Formerly attachStdin.
void AttachStdin(const Options& o);
// Formerly readTrimmedLine.
Result<std::string> ReadTrimmedLine(LineReader& r);
// input_fd: the input when it is a file (-1: none); a console is read with
// echo off.
// Formerly readMaskedSecret.
Result<std::string> ReadMaskedSecret(io::Writer& w, LineReader& r, int input_fd,
                                     const std::string& prompt);
// Formerly promptNonEmpty.
Result<std::string> PromptNonEmpty(io::Writer& w, LineReader& r, const std::string& prompt,
                                   const std::string& retry);
// Formerly promptMaskedNonEmpty.
Result<std::string> PromptMaskedNonEmpty(io::Writer& w, LineReader& r, int input_fd,
                                         const std::string& prompt, const std::string& retry);

// ---- Sign-in -----------------------------------------------------------------------

// Where users create API keys.
inline constexpr std::string_view kAccountPageURL = "https://zolvane.dev/account/api-keys";

// Formerly runLoginStep.
Error RunLoginStep(const ctx::Context& ctx, const Options& o, const term::Theme& theme);
// Formerly promptSignInMethod.
Result<std::string> PromptSignInMethod(io::Writer& w, LineReader& r);

// ---- Destination and install ---------------------------------------------------------

struct OnboardResult {
  std::string Setup = "skipped";
  std::string Login = "skipped";
  std::string Kit = "skipped";
  std::string Next = "zv update";
};

// Formerly resolveScope.
Error ResolveScope(const Options& o, const std::string& dir, const term::Theme& theme);
// Formerly orderIDs.
std::vector<std::string> OrderIDs(const std::string& preferred, const std::vector<std::string>& ids);
// Formerly promptIDChoice.
Result<std::string> PromptIDChoice(const std::string& label, const std::vector<std::string>& choices,
                                   const std::string& def, const Options& o);
// Formerly pickOnboardValue.
Result<std::string> PickOnboardValue(const ctx::Context& ctx, const std::string& title,
                                     const std::string& description,
                                     const std::vector<std::string>& choices, const Options& o,
                                     const term::Theme& theme, const std::string& def);
struct KitTarget {
  std::string kit;
  std::string target;
};
// Formerly defaultPickOnboardDestination.
Result<KitTarget> DefaultPickOnboardDestination(const ctx::Context& ctx, const std::string& kit,
                                                const std::string& target, bool kit_given,
                                                bool target_given, const Options& o,
                                                const term::Theme& theme);
// Formerly warnOccupied.
void WarnOccupied(const Error& err, const Options& o, const term::Theme& theme);
// Formerly defaultConfirmOccupiedForce.
Result<bool> DefaultConfirmOccupiedForce(const ctx::Context& ctx, const Error& err,
                                         const Options& o);
// Formerly installOnboardKit.
Error InstallOnboardKit(const ctx::Context& ctx, const std::string& dir, const std::string& kit,
                        const std::string& target, OnboardResult& result, const Options& o,
                        const term::Theme& theme, const std::string& channel);

// The seams a test replaces: the picker, the overwrite question, the
// install service's preflight and install, and the sign-in step.
struct Hooks {
  std::function<Result<KitTarget>(const ctx::Context&, const std::string&, const std::string&,
                                  bool, bool, const Options&, const term::Theme&)>
      pickOnboardDestination =  // NOLINT(readability-identifier-naming)
          DefaultPickOnboardDestination;
  std::function<Result<bool>(const ctx::Context&, const Error&, const Options&)>
      confirmOccupiedForce =  // NOLINT(readability-identifier-naming)
          DefaultConfirmOccupiedForce;
  std::function<Error(const ctx::Context&, const kitengine::RemoteKitCLIRequest&)>
      ensureRemoteKitCLI;
  std::function<Error(const ctx::Context&, const std::string& kit, const std::string& target,
                      bool global, const std::string& channel, const std::string& project_dir,
                      bool force, const std::string& current_version)>
      installRemoteKit;
  std::function<Error(const ctx::Context&, const Options&, const term::Theme&)> login =
      RunLoginStep;
};
Hooks& hooks();

// ---- The run -----------------------------------------------------------------------

// Formerly runOnboard.
Result<OnboardResult> RunOnboard(const ctx::Context& ctx, Options o);

}  // namespace zv::onboardcmd
