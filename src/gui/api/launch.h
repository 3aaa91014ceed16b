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
//
// What differs per desktop is installed by the executable as hooks: the
// window runner, the folder dialog, the preflight check of the desktop's
// web runtime (a Windows build checks for WebView2) and the dialog that
// explains a failed launch to someone who started the app without a
// terminal.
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

// The project folder dialog of this desktop.
void SetFolderPicker(ProjectFolderPicker picker);

// Runs before the bridge is built; its error ends the launch, after the
// launch error dialog.
using LaunchPreflight = std::function<Error(Logger& log)>;
void SetLaunchPreflight(LaunchPreflight preflight);

// "Microsoft Edge WebView2 Runtime was not found".
const Error& ErrWebView2Missing();
// The installed WebView2 runtime's version text ("" when none is
// installed), or the loader's error.
using WebViewVersionProbe = std::function<Result<std::string>()>;
// A Windows build's preflight: a probe that fails only warns and the launch
// goes on; no runtime is ErrWebView2Missing; a version is logged.
Error CheckWebView2Runtime(Logger& log, const WebViewVersionProbe& probe);

// Shows a modal error dialog with a title and a message.
using ErrorDialog = std::function<void(const std::string& title, const std::string& message)>;
void SetLaunchErrorDialog(ErrorDialog dialog);
// Shows the launch error dialog for err unless there is no error, no
// dialog, or standard error is a terminal (the command layer prints the
// error there). Whether a dialog was shown.
bool ShowLaunchErrorDialog(const Error& err, const std::string& log_path, bool stderr_is_terminal);

// "dev" when the list or its first element is empty.
std::string VersionOf(const std::vector<std::string>& version);

// The home the bridge reads: ZOLVANE_HOME, else "<user home>/.zolvane",
// else "".
std::string LaunchHome();

Error LaunchGUI(const ctx::Context& ctx, const std::vector<std::string>& version);

// The text of the launch error dialog.
std::string BuildLaunchErrorMessage(const Error& err, const std::string& log_path);

}  // namespace zv::api
