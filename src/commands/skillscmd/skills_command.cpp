// The assembly of the skills group: its help, the local service, the
// registry opener and the children in their fixed order.
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/assetscmd/assetscmd.h"
#include "commands/skillgrantscmd/skillgrantscmd.h"
#include "commands/skillscmd/catalog.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/skillscmd.h"
#include "commands/skillscmd/vendra_ref.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;

constexpr const char* kExampleRef = "torvik/browser-automation";

// The opener of the MCP server when the group is built without one: the
// same client, without prompts and without request tracing.
Result<std::shared_ptr<skillsource::Provider>> openVendraForMCP(Command& cmd) {
  return openVendraClient(cmd.ErrOrStderr(), false, nullptr);
}

void configureGroupHelp(Command& cmd) {
  help::HelpSpec spec;
  spec.Details =
      "List, install, remove, show, search, and route individual skills from any kit. With Vendra on (after `zv "
      "update --ssot`, or ZOLVANE_VENDRA=1 or features.vendra: true), resolve, inspect and read verified Vendra "
      "skill releases without installing them.";
  spec.Examples = {"zv skills list", std::string("zv skills install ") + kExampleRef,
                   std::string("zv skills show ") + kExampleRef, "zv skills inspect @publisher/review-guardrails"};
  spec.ExitCodes = std::vector<help::ExitCode>{};
  help::ConfigureHelp(&cmd, std::move(spec));
}

}  // namespace

std::unique_ptr<Command> newSkillsCmd(std::shared_ptr<assetscmd::Service<Skill>> service, VendraOpener opener,
                                      VendraOpener mcpOpener) {
  auto cmd = std::make_unique<Command>("skills", "Browse and install kit skills");
  // The children are made when the group is first looked at, so a run of
  // another command pays nothing for them.
  cmd->SetPrepare([service, opener, mcpOpener](Command& self) {
    configureGroupHelp(self);
    flags::RegisterUniversal(self);
    self.AddCommand(notBuiltCmd("list", "List installed skills"));
    self.AddCommand(notBuiltCmd("show <kit>/<skill>", "Show skill details"));
    self.AddCommand(withVendraInstall(notBuiltCmd("install <kit>/<skill>", "Install a skill"), opener));
    self.AddCommand(withVendraRemove(notBuiltCmd("remove <kit>/<skill>", "Remove an installed skill"), service));
    self.AddCommand(notBuiltCmd("search <query>", "Search skills"));
    self.AddCommand(newGraphCmd());
    self.AddCommand(newRouteCmd());
    self.AddCommand(newVendraResolveCmd(opener));
    self.AddCommand(newVendraInspectCmd(opener));
    self.AddCommand(newVendraReadCmd(opener));
    self.AddCommand(newVendraSyncCmd(opener));
    self.AddCommand(newSkillPublishCmd(opener));
    self.AddCommand(newSkillVisibilityCmd(opener));
    self.AddCommand(newSkillUnpublishCmd(opener));
    self.AddCommand(newSkillRestoreCmd(opener));
    self.AddCommand(newVendraLinkCmd());
    self.AddCommand(newVendraUnlinkCmd());
    self.AddCommand(newSkillMigrateCmd());
    self.AddCommand(newMCPCmd(service, mcpOpener));
    if (skillOverlaysEnabled()) self.AddCommand(newPersonalKitCmd(opener));
    self.AddCommand(newImproveCmd());
    self.AddCommand(newEvolutionCmd());
    self.AddCommand(newSelfImproveCmd());
    self.AddCommand(skillgrantscmd::NewGrantsCmdWith({}));
    self.AddCommand(newExecCmd(opener));
  });
  return cmd;
}

std::unique_ptr<Command> NewSkillsCmdWithVendra(VendraOpener opener) {
  VendraOpener mcpOpener = opener ? opener : VendraOpener(openVendraForMCP);
  if (!opener) opener = openVendra;
  return newSkillsCmd(nullptr, std::move(opener), std::move(mcpOpener));
}

}  // namespace zv::skillscmd
