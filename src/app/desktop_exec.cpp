// The static zv's desktop launch: a hand-over to zv-gui.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "base/pathx/pathx.h"
#include "cli/guilaunch/guilaunch.h"
#include "gui/api/launch.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "state/binaryupdate/extract.h"

namespace zv::app {
namespace {

// Set in the environment of a handed-over process: a zv-gui that turns out
// to be a copy of the static zv must not hand over again.
constexpr const char* kHandedOver = "ZV_GUI_HANDED_OVER";

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// An executable file that is not this program itself.
bool UsableDesktop(const std::string& path, const std::string& self) {
  auto info = fsutil::Stat(path);
  if (!info.ok() || !info->IsRegular() || ::access(path.c_str(), X_OK) != 0) return false;
  auto own = fsutil::Stat(self);
  return !(own.ok() && fsutil::SameFile(*info, *own));
}

// zv-gui beside the running executable, else on PATH, else "".
std::string FindDesktopExecutable() {
  if (!env::Get(kHandedOver).empty()) return "";
  const std::string name = binaryupdate::DefaultGUIExecutableName();
  const std::string self = SelfPath();
  if (!self.empty()) {
    std::string beside = pathx::Join({pathx::Dir(self), name});
    if (UsableDesktop(beside, self)) return beside;
  }
  Result<std::string> found = procx::LookPath(name);
  return found.ok() && UsableDesktop(*found, self) ? *found : "";
}

// The process's own words with the program replaced by zv-gui's path.
std::vector<std::string> HandOverArgs(const std::string& desktop) {
  std::vector<std::string> args = procx::OwnArgs();
  if (args.empty()) args = {desktop, "gui"};
  args[0] = desktop;
  return args;
}

}  // namespace

void InstallDesktopLaunch() {
  guilaunch::LaunchSlot() = [](const ctx::Context& ctx, const std::vector<std::string>& version) {
    std::string desktop = FindDesktopExecutable();
    if (desktop.empty()) return api::LaunchGUI(ctx, version);
    std::vector<std::string> args = HandOverArgs(desktop);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env::Environ();
    entries.push_back(std::string(kHandedOver) + "=1");
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(desktop.c_str(), argv.data(), envp.data());
    return Error::New("start " + desktop + ": " + std::string(std::strerror(errno)));
  };
}

}  // namespace zv::app
