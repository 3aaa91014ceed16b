#include "commands/configcmd/configcmd.h"

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/configcmd/internal.h"

namespace zv::configcmd {
namespace {

std::unique_ptr<cmdtree::Command> NewPrefsCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("prefs", "Inspect resolved Zolvane preferences");
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Inspect and manage resolved Zolvane preferences across user and project config files.";
  spec.Examples = {"zv config prefs resolve", "zv config prefs validate",
                   "zv config prefs set hooks.simplify-gate false"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->AddCommand(detail::NewResolveCmd());
  cmd->AddCommand(detail::NewValidateCmd());
  cmd->AddCommand(detail::NewSetCmd());
  cmd->AddCommand(detail::NewUnsetCmd());
  return cmd;
}

// The dashboard server's flags, on `config` and on `config start`.
void RegisterStartFlags(cmdtree::Command& cmd) {
  cmd.Flags().String("bind", "", "127.0.0.1", "address the dashboard server listens on");
  cmd.Flags().Int("port", "", 8766, "port of the dashboard server (0 lets the system choose)");
  cmd.Flags().String("auth-token", "", "",
                     "bearer token the dashboard requires (default: $ZV_DASHBOARD_TOKEN)");
  cmd.Flags().Bool("no-open", "", false, "do not open a browser");
}

// The dashboard server is not part of this build: its commands exist so
// that scripts and help find them, and each says so and fails.
cmdtree::RunFunc ServerNotAvailable(std::string name) {
  return [name](cmdtree::Command&, const std::vector<std::string>&) -> Error {
    return detail::ExitErr(1, Error::New(name +
                                         ": the dashboard server is not available in this build; "
                                         "use `zv config prefs` to inspect and edit preferences"));
  };
}

std::unique_ptr<cmdtree::Command> NewServerCmd(const char* use, const char* short_help,
                                               bool start_flags) {
  auto cmd = std::make_unique<cmdtree::Command>(use, short_help);
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  if (start_flags) RegisterStartFlags(*cmd);
  cmd->Run = ServerNotAvailable(std::string("config ") + use);
  return cmd;
}

}  // namespace

std::unique_ptr<cmdtree::Command> NewCmd(std::string_view /*version*/) {
  auto cmd = std::make_unique<cmdtree::Command>("config", "Open the local Zolvane dashboard");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  RegisterStartFlags(*cmd);
  cmd->Flags().Bool("no-window", "", false,
                    "skip the native window and use the HTTP dashboard and a browser instead (on "
                    "builds with the desktop window)");
  help::HelpSpec spec;
  spec.Details =
      "Open the Zolvane dashboard. On native builds opens a desktop window; on headless builds or "
      "when --no-window is set, starts the HTTP dashboard server.";
  spec.Examples = {"zv config", "zv config --no-window", "zv config start"};
  spec.Effects =
      "In HTTP mode, writes ~/.zolvane/dashboard-state.json with server process information.";
  spec.ExitCodes =
      std::vector<help::ExitCode>{{0, "success"},
                                  {1, "command failure"},
                                  {2, "invalid flags or arguments"},
                                  {7, "security violation: non-loopback bind without auth token"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // The desktop window and the dashboard server are not part of this build;
  // the prefs group below works without them.
  cmd->Run = [](cmdtree::Command&, const std::vector<std::string>&) -> Error {
    return detail::ExitErr(
        1, Error::New("config: the desktop window and the dashboard server are not available in "
                      "this build; use `zv config prefs` to inspect and edit preferences"));
  };
  cmd->AddCommand(NewServerCmd("start", "Start the local dashboard server", true));
  cmd->AddCommand(NewServerCmd("stop", "Stop the running dashboard daemon", false));
  cmd->AddCommand(NewServerCmd("status", "Show the running state of the dashboard server", false));
  cmd->AddCommand(NewPrefsCmd());
  return cmd;
}

}  // namespace zv::configcmd
