#include "commands/guicmd/guicmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "state/binaryupdate/extract.h"
#include "state/binaryupdate/pending.h"

namespace zv::guicmd {
namespace {

#if defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif
#if defined(_WIN32)
constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#else
constexpr const char* kOS = "linux";
#endif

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

bool Unpackaged(const std::string& os, const std::string& arch) {
  const std::string pair = os + "/" + arch;
  return pair == "linux/arm64" || pair == "windows/arm64";
}

std::string ResolveZolvaneHome() {
  std::string home = env::Get("ZOLVANE_HOME");
  if (!home.empty()) return home;
  std::string user = env::UserHome();
  return user.empty() ? ".zolvane" : pathx::Join({user, ".zolvane"});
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

std::unique_ptr<cmdtree::Command> NewCmd(std::vector<std::string> version) {
  auto cmd = std::make_unique<cmdtree::Command>("gui", "Launch the Zolvane desktop GUI");
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details = "Open the Zolvane desktop UI in a native window backed by the same binary as the CLI.";
  spec.Examples = {"zv gui", "zv gui --no-interactive"};
  spec.Effects = "Read-only UI launch.";
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success or GUI not packaged for platform"},
                                               {1, "GUI not linked and no desktop app found"},
                                               {2, "invalid flags or arguments"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [version](cmdtree::Command& self, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags f = flags::FromCmd(self).Normalize();
    if (Unpackaged(kOS, kArch)) {
      render::WriteDiagnostic(self.ErrOrStderr(), f,
                              "The desktop GUI is not packaged for this platform.",
                              std::string("zv gui is not packaged for ") + kOS + "/" + kArch +
                                  " in this release",
                              "See INSTALL.md \"GUI availability matrix\"; the CLI continues to work.");
      return {};
    }
    CompletePendingUpdate(self.Context(), self.ErrOrStderr(), f, ResolveZolvaneHome());
    return Launch(self.Context(), version);
  };
  return cmd;
}

}  // namespace zv::guicmd
