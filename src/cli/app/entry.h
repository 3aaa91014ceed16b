// The process entry of zv: preparing the process, running one command and
// presenting the failure the command did not present itself. main() in
// src/app is a thin shell over these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"

namespace zv::io {
class Writer;
}

namespace zv::app {

// Runs the tree over the words (the process arguments without the program
// path) and returns the exit code. Writes nothing on success; on failure
// writes one error view or, in JSON mode, at most one error envelope, to err.
int run(const ctx::Context& root_ctx, cmdtree::Command& root, const std::vector<std::string>& args,
        io::Writer& err);

// The universal flags of the command that ran, normalised; all false when
// there is no command.
flags::UniversalFlags EffectiveUniversalFlags(cmdtree::Command* cmd);
// False in JSON mode, for a user cancellation, and for an error that asks to
// suppress the box.
bool ShouldRenderErrorBox(const Error& err, bool json);
// The user cancelled a form or prompt (a terminal form included), or the
// context was cancelled.
bool IsUserCancel(const Error& err);

// The failure record of a child program a command ran: its exit code and,
// optionally, the cause to present.
struct CommandError {
  int Code = 1;
  Error Cause;
};
Error MakeCommandError(int code, Error cause = {});
const CommandError* AsCommandError(const Error& err);

// What runs after a failed `setup` or `onboard`: the commands layer fills
// this slot with its support-report offer (the command, its normalised
// flags, the build's version, the failure). Unset: nothing is offered.
using FailureSupportOffer = std::function<void(cmdtree::Command* cmd,
                                               const flags::UniversalFlags& flags,
                                               const std::string& version, const Error& err)>;
void SetFailureSupportOffer(FailureSupportOffer offer);

// "zv-gui" in any letter case, with or without a final ".exe".
bool IsDesktopBinaryName(std::string_view file_name);
// The running program is the desktop binary. program_path is what the
// system reports for the executable, or the first argument when it cannot.
bool LaunchedAsDesktopApp(const std::string& program_path);
// The program file: /proc/self/exe, else argv0.
std::string ProgramPath(const std::string& argv0);
// The legacy program name: a first argument whose last element is exactly
// "qm" or "qm.exe" becomes the "zv" beside it. Returns true when renamed.
bool RenameLegacyProgram(std::vector<std::string>& argv);
// With the desktop binary: the file-manager guard goes off, and without
// arguments the run opens the window (`gui`).
void PrepareDesktopLaunch(bool desktop, std::vector<std::string>& argv);

// The root context: cancelled by the first interrupt or terminate signal;
// later signals are absorbed while the registration holds. Release (or the
// destructor) restores the previous signal handling.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const ctx::Context& context() const { return ctx_; }
  // Signals seen so far.
  int Received() const;
  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
  ctx::Context ctx_;
};

// What main does, with the tree builder passed in: returns the exit code.
int Main(std::vector<std::string> argv, const std::function<std::unique_ptr<cmdtree::Command>(
                                            const std::vector<std::string>& args)>& build);

}  // namespace zv::app
