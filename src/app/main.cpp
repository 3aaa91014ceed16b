// Process entry of zv: the only code that ends the process.
#include <optional>
#include <string>
#include <vector>

#include "adapters/builtin/builtin.h"
#include "adapters/builtin/legacydiscovery.h"
#include "adapters/framework/runtimes.h"
#include "app/buildinfo.h"
#include "app/desktop.h"
#include "cli/app/entry.h"
#include "cli/app/prerun.h"
#include "cli/cmdtree/tree.h"
#include "commands/configcmd/configcmd.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "commands/table/table.h"
#include "commands/updatecmd/wizard.h"
#include "gui/dashboardroutes/dashboardroutes.h"
#include "install/sandbox/appcontainer.h"
#include "install/skillstore/recover.h"
#include "platform/procx/limits.h"
#include "platform/registryurl/registryurl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The AppContainer canary runs a copy of this program as its probe; that
  // copy becomes the probe before anything else starts.
  if (std::optional<int> code = zv::sandbox::appc::AppContainerProbeStartup(args)) return *code;
  // The runtimes this build installs into, before any command asks for one.
  zv::builtin::Install();
  // Legacy discovery reaches the runtimes' scans and readers through its table.
  zv::builtin::InstallLegacyDiscovery();
  // A large kit journals more files at once than the default soft limit allows.
  (void)zv::procx::RaiseOpenFileLimit();
  // The registry client reports this build's version and talks to its default service.
  zv::registryurl::ConfigureForVersion(zv::app::LinkedVersion());
  // Taking the kit lifecycle lock recovers interrupted skill-store transactions.
  zv::skillstore::InstallLifecycleHooks({});
  // A kit install whose release needs a newer zv hands over to self-update.
  zv::selfupdatecmd::InstallKitPreflightGate();
  // How `zv gui` shows the window differs between zv and zv-gui.
  zv::app::InstallDesktopLaunch();
  // The dashboard's routes over the desktop bridge's data, for `config start`.
  zv::configcmd::DashboardRoutesSlot() = zv::dashboardroutes::Register;
  return zv::app::Main(std::move(args), [](const std::vector<std::string>& words) {
    zv::cmdtree::BuildDeps deps = zv::cmdtree::DefaultBuildDeps();
    zv::table::Install(deps);
    zv::app::PreRunDeps pre;
    // A run that may write into a runtime first settles the home of each
    // runtime whose row offers that.
    for (const zv::framework::Runtime& r : zv::framework::Runtimes()) {
      if (r.settle_home == nullptr) continue;
      pre.Homes.Runtimes.push_back(
          {std::string(r.info.id),
           [settle = r.settle_home]() -> std::optional<zv::app::HomeSettled> {
             std::optional<zv::framework::HomeSettle> s = settle();
             if (!s) return std::nullopt;
             return zv::app::HomeSettled{s->notice_code, s->notice, s->details};
           }});
    }
    // Only an `update` run that starts the wizard writes into runtime homes
    // without naming a scope.
    pre.Homes.RunsUnifiedWizard = zv::updatecmd::RunsUnifiedWizard;
    zv::app::InstallPreRun(deps, zv::app::LinkedVersion(), std::move(pre));
    deps.ProcessArgs = words;
    return zv::cmdtree::BuildWithDeps(zv::app::LinkedVersion(), zv::app::LinkedCommit(),
                                      zv::app::LinkedDate(), std::move(deps));
  });
}
