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
#include "kits/kitengine/service.h"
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
Error exitErr(int code, Error cause, bool quiet = false);
Error exitErr(int code, std::string message);
// A cancel becomes exit 3 "tui: cancelled by user"; an error with an exit
// code keeps it; anything else is exit 1.
Error classifyOnboardErr(const Error& err);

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

std::string resolveKitName(const std::string& kit_flag, const std::string& kit_default);
struct TargetChoice {
  std::string target;
  std::vector<std::string> skipped;
};
Result<TargetChoice> resolveTarget(const std::string& enabled, const Options& o);
std::string onboardEnabledAdapters(const std::string& target_flag, const std::string& enabled);
std::vector<std::string> installableEnabledAdapters(const std::string& enabled);
std::string skippedTargetWarning(const std::vector<std::string>& skipped,
                                 const std::string& enabled, const std::string& kit,
                                 const std::string& target);
std::string onboardRetryCommand(const std::string& target, const Options& o);
std::string shellArg(std::string_view text);
std::string quotedList(const std::vector<std::string>& items);
// kit_channel: the persisted kit.channel.
std::string resolveInstallChannel(const Options& o, const std::string& kit_channel);

struct NoInstallableTargetError {
  std::vector<std::string> skipped;
  std::string retry;
};
Error newNoInstallableTargetError(NoInstallableTargetError e);

// ---- Prompts -----------------------------------------------------------------------

// Forms and styled lines only when both standard streams are consoles and
// the run is interactive; else plain lines.
bool wizardTTY(const Options& o);
void wizardIntro(io::Writer& w, const term::Theme& theme);
void wizardStep(io::Writer& w, std::string_view text, const term::Theme& theme);
void wizardOK(io::Writer& w, std::string_view text, const term::Theme& theme);
void wizardInfo(io::Writer& w, std::string_view text, const term::Theme& theme);
void wizardWarn(io::Writer& w, std::string_view text, const term::Theme& theme);
void onboardInfo(std::string_view text, const Options& o, const term::Theme& theme);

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
Error mapWizardErr(const Error& err);

void attachStdin(const Options& o);
Result<std::string> readTrimmedLine(LineReader& r);
// input_fd: the input when it is a file (-1: none); a console is read with
// echo off.
Result<std::string> readMaskedSecret(io::Writer& w, LineReader& r, int input_fd,
                                     const std::string& prompt);
Result<std::string> promptNonEmpty(io::Writer& w, LineReader& r, const std::string& prompt,
                                   const std::string& retry);
Result<std::string> promptMaskedNonEmpty(io::Writer& w, LineReader& r, int input_fd,
                                         const std::string& prompt, const std::string& retry);

// ---- Sign-in -----------------------------------------------------------------------

// Where users create API keys.
inline constexpr std::string_view kAccountPageURL = "https://zolvane.dev/account/api-keys";

Error runLoginStep(const ctx::Context& ctx, const Options& o, const term::Theme& theme);
Result<std::string> promptSignInMethod(io::Writer& w, LineReader& r);

// ---- Destination and install ---------------------------------------------------------

struct OnboardResult {
  std::string Setup = "skipped";
  std::string Login = "skipped";
  std::string Kit = "skipped";
  std::string Next = "zv update";
};

Error resolveScope(const Options& o, const std::string& dir, const term::Theme& theme);
std::vector<std::string> orderIDs(const std::string& preferred, const std::vector<std::string>& ids);
Result<std::string> promptIDChoice(const std::string& label, const std::vector<std::string>& choices,
                                   const std::string& def, const Options& o);
Result<std::string> pickOnboardValue(const ctx::Context& ctx, const std::string& title,
                                     const std::string& description,
                                     const std::vector<std::string>& choices, const Options& o,
                                     const term::Theme& theme, const std::string& def);
struct KitTarget {
  std::string kit;
  std::string target;
};
Result<KitTarget> defaultPickOnboardDestination(const ctx::Context& ctx, const std::string& kit,
                                                const std::string& target, bool kit_given,
                                                bool target_given, const Options& o,
                                                const term::Theme& theme);
void warnOccupied(const Error& err, const Options& o, const term::Theme& theme);
Result<bool> defaultConfirmOccupiedForce(const ctx::Context& ctx, const Error& err,
                                         const Options& o);
Error installOnboardKit(const ctx::Context& ctx, const std::string& dir, const std::string& kit,
                        const std::string& target, OnboardResult& result, const Options& o,
                        const term::Theme& theme, const std::string& channel);

// The seams a test replaces: the picker, the overwrite question, the
// install service's preflight and install, and the sign-in step.
struct Hooks {
  std::function<Result<KitTarget>(const ctx::Context&, const std::string&, const std::string&,
                                  bool, bool, const Options&, const term::Theme&)>
      pickOnboardDestination = defaultPickOnboardDestination;
  std::function<Result<bool>(const ctx::Context&, const Error&, const Options&)>
      confirmOccupiedForce = defaultConfirmOccupiedForce;
  std::function<Error(const ctx::Context&, const kitengine::RemoteKitCLIRequest&)>
      ensureRemoteKitCLI;
  std::function<Error(const ctx::Context&, const std::string& kit, const std::string& target,
                      bool global, const std::string& channel, const std::string& project_dir,
                      bool force, const std::string& current_version)>
      installRemoteKit;
  std::function<Error(const ctx::Context&, const Options&, const term::Theme&)> login =
      runLoginStep;
};
Hooks& hooks();

// ---- The run -----------------------------------------------------------------------

Result<OnboardResult> runOnboard(const ctx::Context& ctx, Options o);

}  // namespace zv::onboardcmd
