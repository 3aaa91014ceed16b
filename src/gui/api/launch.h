// The desktop launch: the steps every start of the window takes, whatever
// shows it.
//
// LaunchGUI writes the desktop log, completes PATH with the usual Node.js
// folders (hooks started from the window need node), builds the bridge and
// hands it to the window runner that the executable installed: the
// WebKitGTK window in zv-gui, a hand-over to zv-gui in the static zv. In the
// start-up measurement mode (ZV_GUI_PERF_MODE=1) it prints
// ZV_GUI_INIT_MS=<n> once the bridge is built and opens no window, so the
// cost of a start can be measured on a machine without a display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/api/desktop.h"
#include "gui/api/desktoplog.h"

namespace zv::api {

struct WindowOptions {
  std::string Title = "Zolvane";
  int Width = 1200, Height = 800, MinWidth = 800, MinHeight = 600;
};

// What the runner is handed: the options, the bridge, the log.
struct WindowRun {
  ctx::Context Root;  // interrupt and terminate cancel it; the window closes then
  WindowOptions Options;
  DesktopAPIs* APIs = nullptr;
  Logger* Log = nullptr;
  std::chrono::steady_clock::time_point StartedAt;
};

// Shows the window until it closes.
using WindowRunner = std::function<Error(const WindowRun& run)>;
void SetWindowRunner(WindowRunner runner);

// "dev" when the list or its first element is empty.
std::string VersionOf(const std::vector<std::string>& version);

// The home the bridge reads: ZOLVANE_HOME, else "<user home>/.zolvane",
// else "".
std::string LaunchHome();

Error LaunchGUI(const ctx::Context& ctx, const std::vector<std::string>& version);

// The text of the launch error dialog.
std::string BuildLaunchErrorMessage(const Error& err, const std::string& log_path);

}  // namespace zv::api
