// `zv kit uninstall <kit>`: its flags, the run, the report rendered, and
// the exit code that says a dry run changed nothing.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/renderer.h"
#include "commands/kitcmd/uninstallcmd.h"

namespace zv::kitcmd {

std::unique_ptr<cmdtree::Command> NewUninstallCmd(
    help::HelpSpec spec, std::function<kituninstall::Services()> services) {
  auto cmd = std::make_unique<cmdtree::Command>("uninstall <kit-name>",
                                                "Remove an installed kit plugin");
  cmd->Args = [](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    Error e = cmdtree::ExactArgs(1)(c, args);
    return e ? e.WithExitCode(1) : Error{};
  };
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [services](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer =
        render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    cmdtree::FlagSet& f = c.Flags();
    kituninstall::Params p;
    p.kitName = args[0];
    p.kitsDir = f.GetString("kits-dir").value_or(std::string());
    p.confirmed = uf.Yes;
    p.dryRun = f.GetBool("dry-run").value_or(false) || !uf.Yes;
    p.global = f.GetBool("global").value_or(false);
    p.pluginMode = f.GetBool("plugin-mode").value_or(false);
    p.projectDir = f.GetString("project-dir").value_or(std::string());
    // As install and refresh do: what the recovery of a killed run kept or
    // saved is named on standard error line by line, never cut short with
    // the report's warnings; a JSON run keeps it in its one document.
    if (!uf.JSON) {
      io::Writer& err_out = c.ErrOrStderr();
      p.recoveryNotice = [&err_out](const std::string& line) {
        (void)err_out.Write("warning: " + line + "\n");
      };
    }
    auto report = kituninstall::RunKitUninstall(c.Context(), p, services(), nullptr);
    if (!report.ok()) return render::EmitError(renderer.get(), uf.JSON, report.error());
    UninstallReportVM vm;
    vm.Result = *report;
    vm.Verbose = uf.Verbose;
    if (Error e = renderer->Render(vm)) return e;
    if (!report->DryRun) return {};
    Error done;
    if (report->NothingToRemove) {
      done = Error::New(fmt::format("kit uninstall dry-run complete; nothing to remove in the {} scope",
                                    report->Scope))
                 .WithExitCode(3);
    } else {
      done = Error::New("kit uninstall dry-run complete; re-run with --yes to execute").WithExitCode(3);
    }
    // The JSON envelope is the whole output.
    return uf.JSON ? done.WithSuppressBox() : done;
  };
  cmd->SetPrepare([spec](cmdtree::Command& self) {
    help::ConfigureHelp(&self, spec);
    cmdtree::FlagSet& f = self.Flags();
    f.Bool("dry-run", "", false, "Show uninstall plan without deleting files");
    f.String("kits-dir", "", "", "Local kits directory override (default: $ZOLVANE_KITS_DIR or ./kits)");
    f.Bool("global", "g", false, "Select the user/global install scope");
    f.Bool("plugin-mode", "", false,
           "Select Claude Code plugin delivery; combine with --global for the user plugin");
    f.String("project-dir", "", "",
             "Project directory for a native project install; combine with --plugin-mode for a "
             "project plugin");
    flags::RegisterUniversal(self);
  });
  return cmd;
}

}  // namespace zv::kitcmd
