// The records setup's parts exchange, and the two checks setup, its support
// report and onboarding share.
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/errors/error.h"
#include "cli/tui/tui.h"
#include "kits/setup/setup.h"

namespace zv::setup {

Error ExitErr(int code, Error cause) {
  // The message is taken before the cause is moved into the list below. With a null cause and code
  // 3 the text is "exit 3" and nothing is wrapped.
  std::string msg = cause ? cause.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Typed<CommandError>(std::move(msg), CommandError{code}, std::move(causes))
      .WithExitCode(code);
}

// An empty result means that no exit code has been assigned yet, which RunTUI uses to decide
// whether to wrap an error.
std::optional<int> CommandErrorCode(const Error& err) {
  if (const CommandError* ce = errors::As<CommandError>(err)) return ce->code;
  return std::nullopt;
}

json::Value AuthSummaryJSON(const SetupAuthSummary& auth) {
  json::Array runtimes;
  for (const RuntimeAuthStatus& s : auth.Runtimes) {
    json::Object o;
    o.Set("adapter", s.Adapter);
    o.Set("state", s.State);
    // The key is left out when there is nothing to do, so readers must treat it as optional.
    if (!s.Action.empty()) o.Set("action", s.Action);
    runtimes.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.Set("zolvane", auth.Zolvane);
  o.Set("runtimes", json::Value(std::move(runtimes)));
  return json::Value(std::move(o));
}

json::Value SetupResult::ToJSON() const {
  json::Array steps;
  for (const std::string& s : StepsApplied) steps.push_back(json::Value(s));
  json::Object o;
  o.Set("config_path", ConfigPath);
  o.Set("steps_applied", json::Value(std::move(steps)));
  // Partial, the adapter lists and the restore command appear only when they are set; the path,
  // the applied steps and the sign-in summary are present in every result, even when empty.
  if (Partial) o.Set("partial", true);
  o.Set("auth", AuthSummaryJSON(Auth));
  if (!PreviousAdapters.empty()) o.Set("previous_adapters", PreviousAdapters);
  if (!DisabledAdapters.empty()) {
    json::Array d;
    for (const std::string& a : DisabledAdapters) d.push_back(json::Value(a));
    o.Set("disabled_adapters", json::Value(std::move(d)));
  }
  if (!RestoreCommand.empty()) o.Set("restore_command", RestoreCommand);
  return json::Value(std::move(o));
}

Error WriteSetupAuthSummary(io::Writer& w, const SetupAuthSummary& auth, std::string_view info) {
  // Only "session_present" gets the first text; "unknown" reads the same as "not_authenticated"
  // here, though AuthSummaryJSON keeps them apart.
  std::string account = auth.Zolvane == "session_present"
                            ? "local session present; validate separately with `zv whoami`"
                            : "no local session; `zv login` is needed only for the Zolvane "
                              "account, not for the runtimes below";
  if (Error e = w.Write(fmt::format("{} Zolvane account: {}\n", info, account))) return e;
  for (const RuntimeAuthStatus& s : auth.Runtimes) {
    std::string line = fmt::format("{} {} native auth: {}", info, s.Adapter, s.State);
    if (!s.Action.empty()) line += "; " + s.Action;
    if (Error e = w.Write(line + "\n")) return e;
  }
  return {};
}

bool IsUserCancel(const Error& err) {
  if (!err) return false;
  // A passed deadline counts as a cancel as well, so a form that timed out ends with the cancel
  // code and not as a failure.
  return errors::Is(err, tui::ErrCancelled()) || errors::Is(err, errors::ErrUserCancelled()) ||
         errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded());
}

bool IsTUIAvailableFds(int in_fd, int out_fd) {
  termios t{};
  // tcgetattr succeeds only on a terminal, so a pipe or a regular file on either side makes this
  // false. The attributes read are not used.
  if (::tcgetattr(in_fd, &t) != 0) return false;
  return ::tcgetattr(out_fd, &t) == 0;
}

bool IsTUIAvailable() { return IsTUIAvailableFds(STDIN_FILENO, STDOUT_FILENO); }

bool IsTTY(const io::Writer& out) {
  int fd = out.Fd();
  // A negative descriptor means there is nothing to ask the system about.
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // Wider than IsTUIAvailableFds: a character device such as /dev/null passes here but is not a
  // terminal.
  return S_ISCHR(st.st_mode);
}

std::vector<config::Step> StepsToProcess(const std::string& step, bool basic) {
  // A named step takes precedence over basic. The empty list for an unknown ID is not an error
  // here; ValidateSetupParams is what reports it.
  if (!step.empty()) {
    std::optional<config::Step> s = config::StepByID(step);
    if (!s) return {};
    return {std::move(*s)};
  }
  return basic ? config::BasicSteps() : config::AllSteps();
}

bool IsAdvancedAdapterStep(std::string_view id) {
  return id == "anthropic_api_key" || id == "codex_api_key_env_var" ||
         id == "codex_default_model" || id == "codex_provider";
}

std::vector<std::string> RegisteredAdapterIDs() { return config::RegisteredAdapterIDs(); }

}  // namespace zv::setup
