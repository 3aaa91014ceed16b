/*
 * Builds the command that opens the desktop window. Its Run closure first rules out platforms
 * without a packaged window, then lets guilaunch complete a pending update, and only then
 * launches.
 */
#include "commands/guicmd/guicmd.h"

#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/guilaunch/guilaunch.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "platform/env/env.h"

namespace zv::guicmd {
namespace {

#if defined(__aarch64__) || defined(_M_ARM64)
// Fixed when the binary is built. Targets other than 64-bit ARM are named amd64, and systems other
// than Windows and Apple's are named linux.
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

}  // namespace

// Compares the joined pair, so both names must use the spelling of kOS and kArch: "linux" with
// "arm64" matches, "linux" with "aarch64" does not.
bool Unpackaged(const std::string& os, const std::string& arch) {
  const std::string pair = os + "/" + arch;
  return pair == "linux/arm64" || pair == "windows/arm64";
}

std::string ResolveZolvaneHome() {
  std::string home = env::Get("ZOLVANE_HOME");
  if (!home.empty()) return home;
  std::string user = env::UserHome();
  // Without a user home the result is a relative path, which depends on the working folder.
  return user.empty() ? ".zolvane" : pathx::Join({user, ".zolvane"});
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
    // An unpackaged platform gets a diagnostic but counts as success, matching exit code 0 in the
    // help.
    if (Unpackaged(kOS, kArch)) {
      render::WriteDiagnostic(self.ErrOrStderr(), f,
                              "The desktop GUI is not packaged for this platform.",
                              std::string("zv gui is not packaged for ") + kOS + "/" + kArch +
                                  " in this release",
                              "See INSTALL.md \"GUI availability matrix\"; the CLI continues to work.");
      return {};
    }
    // Has to come before Launch. No result is looked at here, so the launch follows in either
    // case.
    guilaunch::CompletePendingUpdate(self.Context(), self.ErrOrStderr(), f, ResolveZolvaneHome());
    return guilaunch::Launch(self.Context(), version);
  };
  return cmd;
}

}  // namespace zv::guicmd
