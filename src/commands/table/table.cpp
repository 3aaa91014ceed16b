#include "commands/table/table.h"

#include <map>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "cli/app/entry.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/activitycmd/activitycmd.h"
#include "commands/apicmd/apicmd.h"
#include "commands/agentscmd/agentscmd.h"
#include "commands/analyticscmd/analyticscmd.h"
#include "commands/auditcmd/audit.h"
#include "commands/autoupdatecmd/autoupdatecmd.h"
#include "commands/authcmd/authcmd.h"
#include "commands/backupscmd/backupscmd.h"
#include "commands/bootstrapcmd/bootstrapcmd.h"
#include "commands/changelogcmd/changelogcmd.h"
#include "commands/codexruntimecmd/codexruntimecmd.h"
#include "commands/configcmd/configcmd.h"
#include "commands/contentcmd/contentcmd.h"
#include "commands/contentsearchcmd/contentsearchcmd.h"
#include "commands/datacmd/datacmd.h"
#include "commands/diagnosticscmd/diagnosticscmd.h"
#include "commands/doctorcmd/doctorcmd.h"
#include "commands/evalcmd/evalcmd.h"
#include "commands/feedbackcmd/feedbackcmd.h"
#include "commands/describecmd/describecmd.h"
#include "commands/featurescmd/featurescmd.h"
#include "commands/hostcmd/hostcmd.h"
#include "commands/initcmd/initcmd.h"
#include "commands/insightscmd/insightscmd.h"
#include "commands/journalcmd/journalcmd.h"
#include "commands/kitcmd/kitcmd.h"
#include "kits/kitengine/refreshservice.h"
#include "commands/listcmd/listcmd.h"
#include "commands/mcpcmd/mcpcmd.h"
#include "commands/newcmd/newcmd.h"
#include "commands/onboardcmd/onboardcmd.h"
#include "commands/orchestratecmd/orchestratecmd.h"
#include "commands/plancmd/plancmd.h"
#include "commands/policycmd/policycmd.h"
#include "commands/projectscmd/projectscmd.h"
#include "commands/rendercmd/rendercmd.h"
#include "commands/migratecmd/migratecmd.h"
#include "commands/rollbackcmd/rollbackcmd.h"
#include "commands/runcmd/runcmd.h"
#include "commands/secretscmd/secretscmd.h"
#include "commands/guicmd/guicmd.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "commands/sessionscmd/sessionscmd.h"
#include "commands/setupcmd/setupcmd.h"
#include "commands/skillopscmd/skillopscmd.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/skillscmd.h"
#include "commands/testcmd/testcmd.h"
#include "commands/uninstallcmd/uninstallcmd.h"
#include "commands/updatecmd/updatecmd.h"
#include "commands/usagecmd/usagecmd.h"
#include "commands/versionscmd/versionscmd.h"
#include "commands/watchcmd/watchcmd.h"
#include "kits/kitengine/installed_version.h"
#include "kits/kitengine/inventory.h"

namespace zv::table {

namespace {

using cmdtree::Command;

// The command words below the program name: "kit install" for "zv kit install".
std::string WordsOf(const Command& cmd) {
  std::string path = cmd.CommandPath();
  size_t sp = path.find(' ');
  return sp == std::string::npos ? path : path.substr(sp + 1);
}

// The kit group's help texts from its row, so that the group needs no
// look into this table.
kitcmd::KitHelp KitHelpFromRow() {
  kitcmd::KitHelp h;
  for (const CommandRow& r : TopLevelRows()) {
    if (r.Name() != "kit") continue;
    h.Group = r.Spec;
    for (const CommandRow& c : r.Children) h.Children.emplace(c.Name(), c.Spec);
  }
  return h;
}

// Subsystem constructors by top-level name.
const std::map<std::string, Builder>& Builders() {
  static const std::map<std::string, Builder> kBuilders = {
      {"activity", [](const cmdtree::Metadata&) { return activitycmd::NewCmd(); }},
      {"api", [](const cmdtree::Metadata& m) { return apicmd::NewCmd(m.Version); }},
      {"agents", [](const cmdtree::Metadata&) { return agentscmd::NewAgentsCmd(); }},
      {"analytics", [](const cmdtree::Metadata&) { return analyticscmd::NewCmd(); }},
      {"audit", [](const cmdtree::Metadata&) { return auditcmd::NewCmd(); }},
      {"auto-update-run", autoupdatecmd::NewRunCmd},
      {"backups", backupscmd::NewBackupsCmd},
      {"bootstrap-download",
       [](const cmdtree::Metadata& m) { return bootstrapcmd::NewCmd(m.Version); }},
      {"changelog", [](const cmdtree::Metadata& m) { return changelogcmd::NewCmd(m.Version); }},
      {"codex-agent-runtime", [](const cmdtree::Metadata&) { return codexruntimecmd::NewCmd(); }},
      {"commands", [](const cmdtree::Metadata&) { return listcmd::NewCommandsCmd(); }},
      {"config", [](const cmdtree::Metadata& m) { return configcmd::NewCmd(m.Version); }},
      {"content", [](const cmdtree::Metadata&) { return contentcmd::NewCmd(); }},
      {"content-search", [](const cmdtree::Metadata&) { return contentsearchcmd::NewCmd(); }},
      {"data", [](const cmdtree::Metadata&) { return datacmd::NewCmd(); }},
      {"describe", [](const cmdtree::Metadata&) { return describecmd::NewCmd(); }},
      {"diagnostics", [](const cmdtree::Metadata& m) { return diagnosticscmd::NewCmd(m.Version); }},
      {"doctor", [](const cmdtree::Metadata& m) { return doctorcmd::NewCmd(m.Version); }},
      {"eval", [](const cmdtree::Metadata&) { return evalcmd::NewCmd(); }},
      {"features", [](const cmdtree::Metadata&) { return featurescmd::NewCmd(); }},
      {"feedback", [](const cmdtree::Metadata& m) { return feedbackcmd::NewCmd(m.Version); }},
      {"gui", [](const cmdtree::Metadata& m) { return guicmd::NewCmd({m.Version}); }},
      {"host", [](const cmdtree::Metadata&) { return hostcmd::NewCmd(); }},
      {"init", [](const cmdtree::Metadata&) { return initcmd::NewCmd(); }},
      {"insights", [](const cmdtree::Metadata&) { return insightscmd::NewCmd(); }},
      {"journal", [](const cmdtree::Metadata&) { return journalcmd::NewCmd(); }},
      {"kit", [](const cmdtree::Metadata& m) { return kitcmd::NewKitCmd(m.Version, KitHelpFromRow()); }},
      {"login", [](const cmdtree::Metadata&) { return authcmd::NewLoginCmd(); }},
      {"logout", [](const cmdtree::Metadata&) { return authcmd::NewLogoutCmd(); }},
      {"mcp", [](const cmdtree::Metadata&) { return mcpcmd::NewCmd(); }},
      {"migrate", [](const cmdtree::Metadata& m) { return migratecmd::NewCmd(m.Version); }},
      {"new", [](const cmdtree::Metadata&) { return newcmd::NewCmd(); }},
      {"onboard", [](const cmdtree::Metadata& m) { return onboardcmd::NewCmd(m.Version); }},
      {"orchestrate", [](const cmdtree::Metadata&) { return orchestratecmd::NewCmd(); }},
      {"plan", [](const cmdtree::Metadata&) { return plancmd::NewCmd(); }},
      {"policy", [](const cmdtree::Metadata&) { return policycmd::NewCmd(); }},
      {"projects", [](const cmdtree::Metadata&) { return projectscmd::NewCmd(); }},
      {"recover", backupscmd::NewRecoverCmd},
      {"render", [](const cmdtree::Metadata&) { return rendercmd::NewCmd(); }},
      {"rollback", rollbackcmd::NewCmd},
      {"run", [](const cmdtree::Metadata&) { return runcmd::NewCommand(); }},
      {"secrets", [](const cmdtree::Metadata&) { return secretscmd::NewCmd(); }},
      {"self-update", selfupdatecmd::NewCmd},
      {"self-update-handoff", selfupdatecmd::NewHandoffCmd},
      {"sessions", [](const cmdtree::Metadata&) { return sessionscmd::NewCmd(); }},
      {"setup", [](const cmdtree::Metadata&) { return setupcmd::NewCmd(); }},
      {"skill", [](const cmdtree::Metadata&) { return skillopscmd::NewSkillCmd(); }},
      {"skills", [](const cmdtree::Metadata&) { return skillscmd::NewSkillsCmdWithVendra(nullptr); }},
      {"test", [](const cmdtree::Metadata&) { return testcmd::NewCmd(); }},
      {"uninstall", [](const cmdtree::Metadata&) { return uninstallcmd::NewCmd(); }},
      {"update", updatecmd::NewCmd},
      {"usage", [](const cmdtree::Metadata& m) { return usagecmd::NewCmd({m.Version}); }},
      {"versions",
       [](const cmdtree::Metadata& m) {
         return versionscmd::NewCmd({m.Version, m.Commit, m.Date}, [](const std::string& project) {
           return installtxn::CollectInstallInventoryResult(kitengine::InstallInventoryServices(),
                                                            project);
         });
       }},
      {"watch", [](const cmdtree::Metadata&) { return watchcmd::NewCmd(); }},
      {"whoami", [](const cmdtree::Metadata&) { return authcmd::NewWhoamiCmd(); }},
  };
  return kBuilders;
}

}  // namespace

Builder BuilderFor(const std::string& name) {
  auto it = Builders().find(name);
  return it == Builders().end() ? Builder{} : it->second;
}

std::unique_ptr<Command> BuildPlaceholder(const CommandRow& row) {
  auto cmd = std::make_unique<Command>(row.Use, row.Summary);
  cmd->Hidden = row.Hidden;
  if (row.Runnable) {
    cmd->Args = cmdtree::ArbitraryArgs();
    cmd->Run = [](Command& self, const std::vector<std::string>&) -> Error {
      return Error::New(NotAvailableMessage(WordsOf(self)));
    };
  }
  // Flags, children and the help spec are declared when the command is first
  // looked at, so the hundreds of rows cost next to nothing at start.
  const CommandRow* r = &row;  // rows live for the whole process
  cmd->SetPrepare([r](Command& self) {
    flags::RegisterUniversal(self);
    for (const CommandRow& child : r->Children) self.AddCommand(BuildPlaceholder(child));
    help::ConfigureHelp(&self, r->Spec);
  });
  return cmd;
}

std::unique_ptr<Command> BuildRow(const CommandRow& row, const cmdtree::Metadata& meta) {
  Builder build = BuilderFor(row.Name());
  if (!build) return BuildPlaceholder(row);
  // A run uses one command of the table, yet building all of them was most
  // of what a start cost. The row's name, summary and visibility are all the
  // root's listing and the name lookup read; the subsystem's command is
  // built and adopted when something first looks further (its flags, its
  // children, its help).
  std::unique_ptr<Command> cmd = cmdtree::NewDeferredCommand(
      row.Use, row.Summary, [build = std::move(build), meta] { return build(meta); });
  cmd->Hidden = row.Hidden;
  return cmd;
}

void AttachUngroupedChildren(Command& root, const cmdtree::Metadata& meta) {
  for (const CommandRow& row : TopLevelRows()) {
    if (row.Group.empty()) root.AddCommand(BuildRow(row, meta));
  }
}

void AttachGroupedChildren(Command& root, const cmdtree::Metadata& meta) {
  for (const cmdtree::Group& group : cmdtree::RootGroups()) {
    for (const CommandRow& row : TopLevelRows()) {
      if (row.Group != group.ID) continue;
      std::unique_ptr<Command> cmd = BuildRow(row, meta);
      cmd->GroupID = group.ID;
      root.AddCommand(std::move(cmd));
    }
  }
}

void Install(cmdtree::BuildDeps& deps) {
  // The settings that list runtimes read them from the adapter registry.
  framework::InstallSetupAdapterIDsSource();
  app::SetFailureSupportOffer(setupcmd::OfferSupportOnFailure);
  // The skills group's personal kit commands read installed kit versions
  // through this slot, whichever command is built first.
  skillscmd::installedKitVersion() = kitengine::InstalledKitVersion;
  // The background pass names the runtime installs it leaves to a
  // foreground refresh; the kit group knows where they are.
  autoupdatecmd::runtimeInstallsProbe() = [](const std::string& dir) {
    for (const std::string& kit : kitengine::ProjectInstalledKitIDs(dir)) {
      auto runtimes = kitengine::DetectProjectRuntimeInstalls(dir, kit);
      if (runtimes.ok() && !runtimes->empty()) return true;
    }
    return false;
  };
  deps.AttachUngroupedChildren = AttachUngroupedChildren;
  deps.AttachGroupedChildren = AttachGroupedChildren;
}

}  // namespace zv::table
