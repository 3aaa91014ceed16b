/*
 * Starts the desktop: it works out version, home and log, runs the preflight, builds the
 * DesktopAPIs and hands them to the window runner. The window, folder picker, preflight and error
 * dialog are hooks, to be set before LaunchGUI, which works from a copy of them. A failed
 * preflight or window start is shown in a dialog where possible and returned as an error either
 * way.
 */
#include "gui/api/launch.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "kits/kitengine/run.h"
#include "platform/env/env.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::api {
namespace {

constexpr char kWebView2Download[] =
    "https://developer.microsoft.com/microsoft-edge/webview2/consumer/";

// The desktop's hooks, installed once by the executable (and by tests).
struct Hooks {
  WindowRunner Runner;
  ProjectFolderPicker Picker;
  LaunchPreflight Preflight;
  ErrorDialog Dialog;
};

// Guards all the hooks, not just the runner. TheHooks does not lock, so its callers must hold this
// first.
std::mutex g_runner_mu;
Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

Hooks CurrentHooks() {
  // Returns a copy so that hooks run without the lock: std::mutex is not recursive, and a hook
  // calling one of the setters would otherwise deadlock.
  std::lock_guard lock(g_runner_mu);
  return TheHooks();
}

}  // namespace

void SetWindowRunner(WindowRunner runner) {
  std::lock_guard lock(g_runner_mu);
  TheHooks().Runner = std::move(runner);
}

void SetFolderPicker(ProjectFolderPicker picker) {
  std::lock_guard lock(g_runner_mu);
  TheHooks().Picker = std::move(picker);
}

void SetLaunchPreflight(LaunchPreflight preflight) {
  std::lock_guard lock(g_runner_mu);
  TheHooks().Preflight = std::move(preflight);
}

void SetLaunchErrorDialog(ErrorDialog dialog) {
  std::lock_guard lock(g_runner_mu);
  TheHooks().Dialog = std::move(dialog);
}

const Error& ErrWebView2Missing() {
  static const Error e = Error::Sentinel("Microsoft Edge WebView2 Runtime was not found");
  return e;
}

// Only a probe that succeeds with an empty version stops the launch. A version such as "120.0" is
// logged and passes; a probe error passes too, as it does not prove the runtime missing.
Error CheckWebView2Runtime(Logger& log, const WebViewVersionProbe& probe) {
  Result<std::string> version = probe();
  if (!version.ok()) {
    // The probe's own text may name local paths; the log keeps to the verdict.
    log.Warning("WebView2 startup preflight: probe error; continuing with desktop startup");
    return {};
  }
  if (version->empty()) {
    log.Error("WebView2 startup preflight: runtime missing");
    return ErrWebView2Missing();
  }
  log.Info("WebView2 startup preflight: runtime present version=" + *version);
  return {};
}

bool ShowLaunchErrorDialog(const Error& err, const std::string& log_path,
                           bool stderr_is_terminal) {
  // The result is true only if the dialog was called; with stderr on a terminal, reporting is left
  // to the caller.
  if (err.ok() || stderr_is_terminal) return false;
  ErrorDialog dialog = CurrentHooks().Dialog;
  if (!dialog) return false;
  dialog("Zolvane", BuildLaunchErrorMessage(err, log_path));
  return true;
}

std::string VersionOf(const std::vector<std::string>& version) {
  // {} and {""} both give "dev"; {"1.4.0", "x"} gives "1.4.0". The empty test comes first because
  // front() needs an element.
  return version.empty() || version.front().empty() ? "dev" : version.front();
}

std::string LaunchHome() {
  std::string home = env::Get("ZOLVANE_HOME");
  if (!home.empty()) return home;
  std::string user = env::UserHome();
  // With no known user home the result is "", not "/.zolvane" at the file system root.
  return user.empty() ? "" : user + "/.zolvane";
}

std::string BuildLaunchErrorMessage(const Error& err, const std::string& log_path) {
  std::string msg = "Zolvane could not open its window.\n\n" + err.Message();
  if (!log_path.empty()) msg += "\n\nReview the desktop log before sharing it:\n" + log_path;
  if (errors::Is(err, ErrWebView2Missing())) {
    msg += "\n\nInstall or repair Microsoft Edge WebView2 Runtime from Microsoft's official "
           "download page:\n";
    msg += kWebView2Download;
  }
  msg +=
      "\n\nKeep endpoint protection enabled. Review and redact local paths or private data "
      "before sharing diagnostics.";
  return msg;
}

Error LaunchGUI(const ctx::Context& ctx, const std::vector<std::string>& version) {
  const std::string v = VersionOf(version);
  DesktopLog log = NewDesktopLogger(DesktopLogLevel());
  log.Sink->Info("zv-gui launch: version=" + v + " pid=" + std::to_string(::getpid()));
  noderunner::HydrateProcessPath();
  const Hooks hooks = CurrentHooks();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (hooks.Preflight) {
    if (Error err = hooks.Preflight(*log.Sink); !err.ok()) {
      (void)ShowLaunchErrorDialog(err, log.Path, terminal);
      return err;
    }
  }
  // opts carries a raw pointer to the log sink. log is declared before apis and so destroyed after
  // it, which keeps that pointer valid.
  DesktopOptions opts{v, LaunchHome(), kitengine::LocalKitsDir(""), hooks.Picker,
                      OpenStoreDirectory, log.Sink.get()};
  DesktopAPIs apis(ctx, NoopEmitter(), std::move(opts));
  const auto started = std::chrono::steady_clock::now();
  // Perf mode ends before the Runner test, so it works without a window linked in.
  if (env::Get("ZV_GUI_PERF_MODE") == "1") {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    std::fprintf(stderr, "ZV_GUI_INIT_MS=%lld\n", static_cast<long long>(ms));
    return {};
  }
  if (!hooks.Runner) return Error::New("GUI not linked and no desktop app found");
  // run points at objects local to this function, so Runner must not keep those pointers after
  // LaunchGUI returns.
  WindowRun run{ctx, WindowOptions{}, &apis, log.Sink.get(), started};
  if (Error err = hooks.Runner(run); !err.ok()) {
    log.Sink->Error("desktop window failed to start: " + err.Message());
    (void)ShowLaunchErrorDialog(err, log.Path, terminal);
    return err;
  }
  return {};
}

}  // namespace zv::api
