#include "commands/table/table.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>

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
#include "kits/kitengine/kitengine.h"
#include "kits/setup/setup.h"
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

namespace zv::table {

namespace {

using cmdtree::Command;

// The command words below the program name: "kit install" for "zv kit install".
std::string WordsOf(const Command& cmd) {
  std::string path = cmd.CommandPath();
  size_t sp = path.find(' ');
  return sp == std::string::npos ? path : path.substr(sp + 1);
}

// A row's name as a view of its use pattern.
std::string_view NameOf(const CommandRow& row) {
  std::string_view use = row.Use;
  return use.substr(0, use.find(' '));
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

// Subsystem constructors by top-level name, sorted by it. A constant table
// of plain functions, where a map of std::function was built at every start
// for the one command a run looks up.
using Meta = cmdtree::Metadata;
using Made = std::unique_ptr<Command>;
using MakeCmd = Made (*)(const Meta&);
struct NamedMaker {
  std::string_view Name;
  MakeCmd Make;
};
constexpr NamedMaker kMakers[] = {
    {"activity", [](const Meta&) -> Made { return activitycmd::NewCmd(); }},
    {"agents", [](const Meta&) -> Made { return agentscmd::NewAgentsCmd(); }},
    {"analytics", [](const Meta&) -> Made { return analyticscmd::NewCmd(); }},
    {"api", [](const Meta& m) -> Made { return apicmd::NewCmd(m.Version); }},
    {"audit", [](const Meta&) -> Made { return auditcmd::NewCmd(); }},
    {"auto-update-run", [](const Meta& m) -> Made { return autoupdatecmd::NewRunCmd(m); }},
    {"backups", [](const Meta& m) -> Made { return backupscmd::NewBackupsCmd(m); }},
    {"bootstrap-download", [](const Meta& m) -> Made { return bootstrapcmd::NewCmd(m.Version); }},
    {"changelog", [](const Meta& m) -> Made { return changelogcmd::NewCmd(m.Version); }},
    {"codex-agent-runtime", [](const Meta&) -> Made { return codexruntimecmd::NewCmd(); }},
    {"commands", [](const Meta&) -> Made { return listcmd::NewCommandsCmd(); }},
    {"config", [](const Meta& m) -> Made { return configcmd::NewCmd(m.Version); }},
    {"content", [](const Meta&) -> Made { return contentcmd::NewCmd(); }},
    {"content-search", [](const Meta&) -> Made { return contentsearchcmd::NewCmd(); }},
    {"data", [](const Meta&) -> Made { return datacmd::NewCmd(); }},
    {"describe", [](const Meta&) -> Made { return describecmd::NewCmd(); }},
    {"diagnostics", [](const Meta& m) -> Made { return diagnosticscmd::NewCmd(m.Version); }},
    {"doctor", [](const Meta& m) -> Made { return doctorcmd::NewCmd(m.Version); }},
    {"eval", [](const Meta&) -> Made { return evalcmd::NewCmd(); }},
    {"features", [](const Meta&) -> Made { return featurescmd::NewCmd(); }},
    {"feedback", [](const Meta& m) -> Made { return feedbackcmd::NewCmd(m.Version); }},
    {"gui", [](const Meta& m) -> Made { return guicmd::NewCmd({m.Version}); }},
    {"host", [](const Meta&) -> Made { return hostcmd::NewCmd(); }},
    {"init", [](const Meta&) -> Made { return initcmd::NewCmd(); }},
    {"insights", [](const Meta&) -> Made { return insightscmd::NewCmd(); }},
    {"journal", [](const Meta&) -> Made { return journalcmd::NewCmd(); }},
    {"kit", [](const Meta& m) -> Made { return kitcmd::NewKitCmd(m.Version, KitHelpFromRow()); }},
    {"login", [](const Meta&) -> Made { return authcmd::NewLoginCmd(); }},
    {"logout", [](const Meta&) -> Made { return authcmd::NewLogoutCmd(); }},
    {"mcp", [](const Meta&) -> Made { return mcpcmd::NewCmd(); }},
    {"migrate", [](const Meta& m) -> Made { return migratecmd::NewCmd(m.Version); }},
    {"new", [](const Meta&) -> Made { return newcmd::NewCmd(); }},
    {"onboard", [](const Meta& m) -> Made { return onboardcmd::NewCmd(m.Version); }},
    {"orchestrate", [](const Meta&) -> Made { return orchestratecmd::NewCmd(); }},
    {"plan", [](const Meta&) -> Made { return plancmd::NewCmd(); }},
    {"policy", [](const Meta&) -> Made { return policycmd::NewCmd(); }},
    {"projects", [](const Meta&) -> Made { return projectscmd::NewCmd(); }},
    {"recover", [](const Meta& m) -> Made { return backupscmd::NewRecoverCmd(m); }},
    {"render", [](const Meta&) -> Made { return rendercmd::NewCmd(); }},
    {"rollback", [](const Meta& m) -> Made { return rollbackcmd::NewCmd(m); }},
    {"run", [](const Meta&) -> Made { return runcmd::NewCommand(); }},
    {"secrets", [](const Meta&) -> Made { return secretscmd::NewCmd(); }},
    {"self-update", [](const Meta& m) -> Made { return selfupdatecmd::NewCmd(m); }},
    {"self-update-handoff", [](const Meta& m) -> Made { return selfupdatecmd::NewHandoffCmd(m); }},
    {"sessions", [](const Meta&) -> Made { return sessionscmd::NewCmd(); }},
    {"setup", [](const Meta&) -> Made { return setupcmd::NewCmd(); }},
    {"skill", [](const Meta&) -> Made { return skillopscmd::NewSkillCmd(); }},
    {"skills", [](const Meta&) -> Made { return skillscmd::NewSkillsCmdWithVendra(nullptr); }},
    {"test", [](const Meta&) -> Made { return testcmd::NewCmd(); }},
    {"uninstall", [](const Meta&) -> Made { return uninstallcmd::NewCmd(); }},
    {"update", [](const Meta& m) -> Made { return updatecmd::NewCmd(m); }},
    {"usage", [](const Meta& m) -> Made { return usagecmd::NewCmd({m.Version}); }},
    {"versions",
     [](const Meta& m) -> Made {
       return versionscmd::NewCmd({m.Version, m.Commit, m.Date}, [](const std::string& project) {
         return installtxn::CollectInstallInventoryResult(kitengine::InstallInventoryServices(),
                                                          project);
       });
     }},
    {"watch", [](const Meta&) -> Made { return watchcmd::NewCmd(); }},
    {"whoami", [](const Meta&) -> Made { return authcmd::NewWhoamiCmd(); }},
};
static_assert(std::is_sorted(std::begin(kMakers), std::end(kMakers),
                             [](const NamedMaker& a, const NamedMaker& b) {
                               return a.Name < b.Name;
                             }),
              "kMakers is searched by name");

MakeCmd MakerFor(std::string_view name) {
  const NamedMaker* it =
      std::lower_bound(std::begin(kMakers), std::end(kMakers), name,
                       [](const NamedMaker& m, std::string_view n) { return m.Name < n; });
  return it != std::end(kMakers) && it->Name == name ? it->Make : nullptr;
}

}  // namespace

Builder BuilderFor(const std::string& name) {
  MakeCmd make = MakerFor(name);
  return make == nullptr ? Builder{} : Builder(make);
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

namespace {

// The row's command, as BuildRow makes it, with the build metadata shared by
// every row of the tree rather than copied into each.
std::unique_ptr<Command> BuildRowShared(const CommandRow& row,
                                        const std::shared_ptr<const cmdtree::Metadata>& meta) {
  MakeCmd make = MakerFor(NameOf(row));
  if (make == nullptr) return BuildPlaceholder(row);
  // A run uses one command of the table, yet building all of them was most
  // of what a start cost. The row's name, summary and visibility are all the
  // root's listing and the name lookup read; the subsystem's command is
  // built and adopted when something first looks further (its flags, its
  // children, its help).
  std::unique_ptr<Command> cmd =
      cmdtree::NewDeferredCommand(row.Use, row.Summary, [make, meta] { return make(*meta); });
  cmd->Hidden = row.Hidden;
  return cmd;
}

}  // namespace

std::unique_ptr<Command> BuildRow(const CommandRow& row, const cmdtree::Metadata& meta) {
  return BuildRowShared(row, std::make_shared<const cmdtree::Metadata>(meta));
}

void AttachUngroupedChildren(Command& root, const cmdtree::Metadata& meta) {
  auto shared = std::make_shared<const cmdtree::Metadata>(meta);
  for (const CommandRow& row : TopLevelRows()) {
    if (row.Group.empty()) root.AddCommand(BuildRowShared(row, shared));
  }
}

void AttachGroupedChildren(Command& root, const cmdtree::Metadata& meta) {
  auto shared = std::make_shared<const cmdtree::Metadata>(meta);
  for (const cmdtree::Group& group : cmdtree::RootGroups()) {
    for (const CommandRow& row : TopLevelRows()) {
      if (row.Group != group.ID) continue;
      std::unique_ptr<Command> cmd = BuildRowShared(row, shared);
      cmd->GroupID = group.ID;
      root.AddCommand(std::move(cmd));
    }
  }
}

void Install(cmdtree::BuildDeps& deps) {
  // The settings that list runtimes read them from the adapter registry.
  framework::InstallSetupAdapterIDsSource();
  app::SetFailureSupportOffer([](cmdtree::Command* cmd, const flags::UniversalFlags& flags,
                                 const std::string& version, const Error& err) {
    if (cmd != nullptr)
      setup::OfferSupportOnFailure(cmd->Context(), cmd->ErrOrStderr(), flags, version, err);
  });
  // The skills group's personal kit commands read installed kit versions
  // through this slot, whichever command is built first.
  personalkitengine::InstalledKitVersionSlot() = kitengine::InstalledKitVersion;
  // The background pass names the runtime installs it leaves to a
  // foreground refresh; the kit group knows where they are.
  autoupdatecmd::RuntimeInstallsProbe() = [](const std::string& dir) {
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
