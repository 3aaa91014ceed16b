// The assembly of the skills group: its help, the local service, the
// registry opener and the children in their fixed order.
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "base/strutil/strutil.h"
#include "commands/assetscmd/assetscmd.h"
#include "commands/assetscmd/builders.h"
#include "commands/skillgrantscmd/skillgrantscmd.h"
#include "commands/skillscmd/catalog.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/route_catalog.h"
#include "commands/skillscmd/skillscmd.h"
#include "commands/skillscmd/vendra_ref.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;

constexpr const char* kExampleRef = "torvik/browser-automation";

const assetscmd::CommandSpec& skillSpec() {
  static const assetscmd::CommandSpec spec{"skill", "a", "skills", "skills", kExampleRef, "browser"};
  return spec;
}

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

Error searchSourceError(const std::string& source) {
  if (source.empty() || source == "local") return {};
  if (source == kVendraSource) {
    if (Error off = requireVendra()) return off;
    return vendraSearchError();
  }
  return validationErrorf("--source {} is not supported; use {} or {}", strutil::Quote(source),
                          strutil::Quote("local"), strutil::Quote(kVendraSource));
}

std::unique_ptr<Command> withSearchSource(std::unique_ptr<Command> search) {
  cmdtree::RunFunc generic = std::move(search->Run);
  search->Run = [generic](Command& c, const std::vector<std::string>& args) -> Error {
    if (Error refused = searchSourceError(c.Flags().GetString("source").value_or("local"))) {
      vendraRun run = newVendraRun(c);
      return run.fail(refused);
    }
    return generic(c, args);
  };
  help::HelpSpec spec;
  spec.Details =
      "Search available skills across configured kits by name, description, and tags. --source vendra is refused "
      "with source.unsupported: Vendra offers no search endpoint, so use zv skills resolve with a known "
      "@publisher/slug instead.";
  spec.Examples = {"zv skills search browser", "zv skills search browser --json"};
  spec.Effects = "Read-only. Searches available skills catalogs; never connects to Vendra.";
  help::ConfigureHelp(search.get(), std::move(spec));
  search->Flags().String("source", "", "local", "Catalog to search: local (default) or vendra (unsupported)");
  return search;
}

std::unique_ptr<Command> newSkillsCmd(std::shared_ptr<assetscmd::Service<Skill>> service, VendraOpener opener,
                                      VendraOpener mcpOpener) {
  auto cmd = std::make_unique<Command>("skills", "Browse and install kit skills");
  // The children are made when the group is first looked at, so a run of
  // another command pays nothing for them.
  cmd->SetPrepare([service, opener, mcpOpener](Command& self) {
    configureGroupHelp(self);
    flags::RegisterUniversal(self);
    const assetscmd::CommandSpec& spec = skillSpec();
    self.AddCommand(assetscmd::BuildListCmd<Skill>(service, spec));
    self.AddCommand(assetscmd::BuildShowCmd<Skill>(service, spec));
    self.AddCommand(withVendraInstall(assetscmd::BuildInstallCmd<Skill>(service, spec), opener));
    self.AddCommand(withVendraRemove(assetscmd::BuildRemoveCmd(service, spec), service));
    self.AddCommand(withSearchSource(assetscmd::BuildSearchCmd<Skill>(service, spec)));
    self.AddCommand(newGraphCmd());
    self.AddCommand(newRouteCmd(opener));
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
    self.AddCommand(newMCPCmd(service, routeRootsFromEnv, mcpOpener));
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
  std::shared_ptr<assetscmd::Service<Skill>> service;
  if (auto resolver = NewResolverFromEnv(); resolver.ok())
    service = std::make_shared<Service>(std::move(*resolver));
  else
    service = std::make_shared<assetscmd::unavailableService<Skill>>(resolver.error());
  return newSkillsCmd(std::move(service), std::move(opener), std::move(mcpOpener));
}

}  // namespace zv::skillscmd
