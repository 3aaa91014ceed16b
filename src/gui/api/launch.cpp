#include "gui/api/launch.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/env/env.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::api {
namespace {

std::mutex g_runner_mu;
WindowRunner& Runner() {
  static WindowRunner runner;
  return runner;
}

}  // namespace

void SetWindowRunner(WindowRunner runner) {
  std::lock_guard lock(g_runner_mu);
  Runner() = std::move(runner);
}

std::string VersionOf(const std::vector<std::string>& version) {
  return version.empty() || version.front().empty() ? "dev" : version.front();
}

std::string LaunchHome() {
  std::string home = env::Get("ZOLVANE_HOME");
  if (!home.empty()) return home;
  std::string user = env::UserHome();
  return user.empty() ? "" : user + "/.zolvane";
}

std::string BuildLaunchErrorMessage(const Error& err, const std::string& log_path) {
  std::string msg = "Zolvane could not open its window.\n\n" + err.Message();
  if (!log_path.empty()) msg += "\n\nReview the desktop log before sharing it:\n" + log_path;
  msg +=
      "\n\nKeep endpoint protection enabled. Review and redact local paths or private data "
      "before sharing diagnostics.";
  return msg;
}

Error LaunchGUI(const ctx::Context& ctx, const std::vector<std::string>& version) {
  const std::string v = VersionOf(version);
  DesktopLog log = NewDesktopLogger();
  log.Sink->Info("zv-gui launch: version=" + v + " pid=" + std::to_string(::getpid()));
  noderunner::HydrateProcessPath();
  DesktopAPIs apis(ctx, NoopEmitter(), {v, LaunchHome(), ""});
  const auto started = std::chrono::steady_clock::now();
  if (env::Get("ZV_GUI_PERF_MODE") == "1") {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    std::fprintf(stderr, "ZV_GUI_INIT_MS=%lld\n", static_cast<long long>(ms));
    return {};
  }
  WindowRunner runner;
  {
    std::lock_guard lock(g_runner_mu);
    runner = Runner();
  }
  if (!runner) return Error::New("GUI not linked and no desktop app found");
  WindowRun run{ctx, WindowOptions{}, &apis, log.Sink.get(), started};
  if (Error err = runner(run); !err.ok()) {
    log.Sink->Error("desktop window failed to start: " + err.Message());
    return err;
  }
  return {};
}

}  // namespace zv::api
