#include "cli/guilaunch/guilaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/render/diagnostic.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "state/binaryupdate/extract.h"
#include "state/binaryupdate/pending.h"

namespace zv::guilaunch {
namespace {

// The desktop executable beside the running one.
std::string DesktopBeside() {
#if defined(_WIN32)
  return "";
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return pathx::Join({pathx::Dir(std::string(buf, static_cast<size_t>(n))),
                      binaryupdate::DefaultGUIExecutableName()});
#endif
}

// On Windows the window starts in this process and the updated executable
// takes over at the next launch.
Error DefaultReexec(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
#if defined(_WIN32)
  (void)path, (void)args, (void)env;
  return {};
#else
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), envp.data());
  return Error::New("exec " + path + ": " + std::string(std::strerror(errno)));
#endif
}

}  // namespace

LaunchFunc& LaunchSlot() {
  static LaunchFunc slot;
  return slot;
}

ReexecFunc& ReexecSlot() {
  static ReexecFunc slot = DefaultReexec;
  return slot;
}

void CompletePendingUpdate(const ctx::Context& ctx, io::Writer& err_out,
                           const flags::UniversalFlags& flags, const std::string& home) {
  const std::string desktop = DesktopBeside();
  Result<binaryupdate::CompletedUpdate> done =
      binaryupdate::CompletePending(ctx, home, desktop, "");
  if (!done.ok()) {
    render::WriteDiagnostic(err_out, flags, "The pending desktop update could not be completed.",
                            "desktop update completion failed: " + done.error().Message(),
                            "The GUI starts on the current version.");
    return;
  }
  if (!done->completed) return;
  (void)err_out.Write("[OK] completed Zolvane desktop update to " + done->version + "\n");
  if (!env::Get("ZOLVANE_GUI_UPDATE_REEXEC").empty()) return;
  std::vector<std::string> entries = env::Environ();
  entries.push_back("ZOLVANE_GUI_UPDATE_REEXEC=1");
  Error err = ReexecSlot()(desktop, procx::OwnArgs(), entries);
  if (!err.ok()) {
    (void)err_out.Write(
        "[WARN] could not restart into the updated desktop app; it takes effect on the next "
        "launch: " +
        err.Message() + "\n");
  }
}

Error Launch(const ctx::Context& ctx, const std::vector<std::string>& version) {
  if (!LaunchSlot()) return Error::New("GUI not linked and no desktop app found");
  return LaunchSlot()(ctx, version);
}

}  // namespace zv::guilaunch
