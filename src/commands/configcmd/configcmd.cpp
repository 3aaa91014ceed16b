/*
 * Builds the `config` command tree: the dashboard commands and the preferences group. The builders
 * here declare flags, help texts and wiring, while the work is done by functions in the detail
 * namespace. The bare command and its start child declare the same server flags through one
 * helper, because both can end in RunDashboardStart, which reads them by name. The bare command
 * first decides whether a desktop window fits the situation and otherwise falls back to that
 * server. The program version is copied into the callbacks that need it.
 */
#include "commands/configcmd/configcmd.h"

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/compact.h"
#include "cli/help/configure.h"
#include "cli/guilaunch/guilaunch.h"
#include "platform/env/env.h"
#include "commands/configcmd/internal.h"

namespace zv::configcmd {
namespace {

// The group sets no Run of its own; its work lies in the four children added below.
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
  // This default and the port below are repeated as fallbacks in RunDashboardStart for a flag that
  // cannot be read, so change them in both places.
  cmd.Flags().String("bind", "", "127.0.0.1",
                     "Bind address (default 127.0.0.1; non-loopback requires --auth-token)");
  // With 0 the real port is known only after the bind, which is why RunDashboardStart reports the
  // address it gets from the server and not the one requested.
  cmd.Flags().Int("port", "", 8766, "Port to listen on (0 = OS-assigned)");
  // The environment variable is consulted only when this flag is empty, so a token on the command
  // line wins.
  cmd.Flags().String(
      "auth-token", "", "",
      "Bearer token for request auth (required when --bind is non-loopback; env: "
      "ZV_DASHBOARD_TOKEN)");
  cmd.Flags().Bool("no-open", "", false, "Skip browser auto-open on startup");
}

// Common shape of start, stop and status: no arguments, universal flags, help and a Run callback.
// spec and run are taken by value and moved on, so callers hand over theirs. Flags of a single
// command are added to the returned object, as start does.
std::unique_ptr<cmdtree::Command> NewServerCmd(const char* use, const char* short_help,
                                               help::HelpSpec spec, cmdtree::RunFunc run) {
  auto cmd = std::make_unique<cmdtree::Command>(use, short_help);
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = std::move(run);
  return cmd;
}

std::unique_ptr<cmdtree::Command> NewStartCmd(const std::string& version) {
  help::HelpSpec spec;
  spec.Details =
      "Start the Zolvane local dashboard server. The server hosts the web UI and opens your "
      "default browser unless --no-open is set.";
  spec.Examples = {"zv config start", "zv config start --port 8080",
                   "zv config start --bind 0.0.0.0 --auth-token example-token"};
  spec.Effects = "Writes ~/.zolvane/dashboard/state.json with server process information.";
  // Codes 1 and 7 have to match what RunDashboardStart passes to Fail: 7 for a bind refused on
  // security grounds, 1 for its other failures.
  spec.ExitCodes =
      std::vector<help::ExitCode>{{0, "success"},
                                  {1, "command failure"},
                                  {2, "invalid flags or arguments"},
                                  {7, "security violation: non-loopback bind without auth token"}};
  // version is captured by value because the callback runs long after the reference given to this
  // function may have ended.
  auto cmd = NewServerCmd("start", "Start the local dashboard server", std::move(spec),
                          [version](cmdtree::Command& c, const std::vector<std::string>&) {
                            return detail::RunDashboardStart(c, version);
                          });
  RegisterStartFlags(*cmd);
  return cmd;
}

// Repeating the command is harmless: RunDashboardStop returns success both when no state is
// recorded and when the recorded server is already gone.
std::unique_ptr<cmdtree::Command> NewStopCmd() {
  help::HelpSpec spec;
  spec.Details =
      "Send SIGTERM to the running Zolvane dashboard process. Idempotent: exits 0 if already "
      "stopped.";
  spec.Examples = {"zv config stop", "zv config stop --json"};
  spec.Effects = "Removes ~/.zolvane/dashboard/state.json after a successful stop.";
  return NewServerCmd("stop", "Stop the running dashboard daemon", std::move(spec),
                      [](cmdtree::Command& c, const std::vector<std::string>&) {
                        return detail::RunDashboardStop(c);
                      });
}

// Status leaves the state file as it is even when the record is stale; clearing it is the job of
// stop.
std::unique_ptr<cmdtree::Command> NewStatusCmd() {
  help::HelpSpec spec;
  spec.Details = "Read the dashboard server state file and report whether the server is running.";
  spec.Examples = {"zv config status", "zv config status --json"};
  spec.Effects = "Read-only. Reads ~/.zolvane/dashboard/state.json.";
  spec.Output = "Exits 0 whether running or not. Check the running field in JSON output.";
  return NewServerCmd("status", "Show the running state of the dashboard server", std::move(spec),
                      [](cmdtree::Command& c, const std::vector<std::string>&) {
                        return detail::RunDashboardStatus(c);
                      });
}

// The bare `config` opens the desktop window for a person at a terminal on
// a desktop session: no server option, no --json or --no-interactive.
bool WantsWindow(cmdtree::Command& cmd) {
  flags::UniversalFlags f = flags::FromCmd(cmd).Normalize();
  if (f.JSON || f.NoInteractive) return false;
  // The test is whether a flag was given, not its value: `zv config --port 8766` names the default
  // port and still selects the server. A new server flag has to be added to this list too, or it
  // would be ignored whenever the window opens.
  for (const char* name : {"bind", "port", "auth-token", "no-open", "no-window"}) {
    if (cmd.Flags().Changed(name)) return false;
  }
  // Output sent to a pipe or file means nobody is watching a terminal, so the server is chosen.
  if (!help::IsTerminalWriter(cmd.OutOrStdout())) return false;
  // Either an X11 or a Wayland display is enough. With both variables empty, as on a plain
  // console, there is nowhere to show a window.
  return !env::Get("DISPLAY").empty() || !env::Get("WAYLAND_DISPLAY").empty();
}

}  // namespace

namespace detail {

Error RunBareConfig(cmdtree::Command& cmd, const std::string& version) {
  // The server flags need not be handed to the launcher, since this branch is reached only when
  // none of them was given.
  if (WantsWindow(cmd)) return guilaunch::Launch(cmd.Context(), {version});
  return RunDashboardStart(cmd, version);
}

}  // namespace detail

std::unique_ptr<cmdtree::Command> NewCmd(std::string_view version) {
  auto cmd = std::make_unique<cmdtree::Command>("config", "Open the local Zolvane dashboard");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  RegisterStartFlags(*cmd);
  // Only the bare command has this flag, as start runs the server in any case.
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
  // version is a view, and its text may be gone by the time the command runs, so the callback owns
  // a string of its own.
  cmd->Run = [v = std::string(version)](cmdtree::Command& self,
                                        const std::vector<std::string>&) -> Error {
    return detail::RunBareConfig(self, v);
  };
  cmd->AddCommand(NewStartCmd(std::string(version)));
  cmd->AddCommand(NewStopCmd());
  cmd->AddCommand(NewStatusCmd());
  cmd->AddCommand(NewPrefsCmd());
  return cmd;
}

}  // namespace zv::configcmd
