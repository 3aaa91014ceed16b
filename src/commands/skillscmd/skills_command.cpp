// The assembly of the skills group: its help, the local service, the
// registry opener and the children in their fixed order.
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/assetframe/builders.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/evolution_cmd.h"
#include "commands/skillscmd/grants_cmd.h"
#include "commands/skillscmd/improve_cmd.h"
#include "commands/skillscmd/selfimprove_cmd.h"
#include "commands/skillscmd/skillscmd.h"
#include "commands/skillscmd/vendra_ref.h"
#include "kits/kitassets/kitassets.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/routecatalog/routecatalog.h"
#include "kits/skillcatalog/skillcatalog.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;

constexpr const char* kExampleRef = "torvik/browser-automation";

// A function-local static is built once, on the first call, and lives until the program ends, so a
// command that keeps a reference to it does not outlive it.
const kitassets::CommandSpec& SkillSpec() {
  static const kitassets::CommandSpec spec{"skill", "a", "skills", "skills", kExampleRef, "browser"};
  return spec;
}

// The opener of the MCP server when the group is built without one: the
// same client, without prompts and without request tracing.
Result<std::shared_ptr<skillsource::Provider>> OpenVendraForMcp(Command& cmd) {
  return skilltransition::OpenVendraClient(cmd.ErrOrStderr(), false, nullptr);
}

void ConfigureGroupHelp(Command& cmd) {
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

// An empty error means the generic search may run. The match is exact: "" and "local" pass,
// "vendra" is refused in one of two ways, and another word such as "Local" falls through to the
// validation error that names the two known words.
Error SearchSourceError(const std::string& source) {
  if (source.empty() || source == "local") return {};
  if (source == skilltransition::kVendraSource) {
    // This check goes first so that a user with Vendra turned off is told that, and gets the
    // no-search-endpoint error only when the feature is on.
    if (Error off = skilltransition::CheckVendraEnabled()) return off;
    return skilltransition::VendraSearchError();
  }
  return skilltransition::ValidationErrorf("--source {} is not supported; use {} or {}",
                                           strutil::Quote(source), strutil::Quote("local"),
                                           strutil::Quote(skilltransition::kVendraSource));
}

// Takes over the built search command, puts the source check in front of its Run and hands the
// same object back. The old Run is moved out before the new one is assigned, because the
// assignment replaces it; the lambda then holds its own copy to call for a local search.
std::unique_ptr<Command> WithSearchSource(std::unique_ptr<Command> search) {
  cmdtree::RunFunc generic = std::move(search->Run);
  search->Run = [generic](Command& c, const std::vector<std::string>& args) -> Error {
    // The flag is looked up by name when the command runs, since it is declared further down,
    // after this lambda is made. Its default is "local", so a search without --source passes.
    if (Error refused = SearchSourceError(c.Flags().GetString("source").value_or("local"))) {
      // The run context is made only for a refusal, to shape the error and honour --json; a local
      // search goes straight to the generic Run.
      VendraRun run = NewVendraRun(c);
      return run.Fail(refused);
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

// One service is shared by the list, show, install, remove, search and MCP children, and opener
// goes to the registry-backed ones, while mcpOpener reaches the MCP command alone. The prepare
// callback holds copies of all three because it runs after this function has returned.
std::unique_ptr<Command> NewSkillsCmd(
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> service, VendraOpener opener,
    VendraOpener mcpOpener) {
  auto cmd = std::make_unique<Command>("skills", "Browse and install kit skills");
  // The children are made when the group is first looked at, so a run of
  // another command pays nothing for them.
  cmd->SetPrepare([service, opener, mcpOpener](Command& self) {
    ConfigureGroupHelp(self);
    flags::RegisterUniversal(self);
    const kitassets::CommandSpec& spec = SkillSpec();
    self.AddCommand(assetframe::BuildListCmd<skillcatalog::Skill>(service, spec));
    self.AddCommand(assetframe::BuildShowCmd<skillcatalog::Skill>(service, spec));
    // Install is wrapped with the opener and remove with the service, each around the command the
    // generic builder returns. Search below gets neither, since its wrapper only refuses sources.
    self.AddCommand(
        WithVendraInstall(assetframe::BuildInstallCmd<skillcatalog::Skill>(service, spec), opener));
    self.AddCommand(WithVendraRemove(assetframe::BuildRemoveCmd(service, spec), service));
    self.AddCommand(
        WithSearchSource(assetframe::BuildSearchCmd<skillcatalog::Skill>(service, spec)));
    self.AddCommand(NewGraphCmd());
    self.AddCommand(NewRouteCmd(opener));
    self.AddCommand(NewVendraResolveCmd(opener));
    self.AddCommand(NewVendraInspectCmd(opener));
    self.AddCommand(NewVendraReadCmd(opener));
    self.AddCommand(NewVendraSyncCmd(opener));
    self.AddCommand(NewSkillPublishCmd(opener));
    self.AddCommand(NewSkillVisibilityCmd(opener));
    self.AddCommand(NewSkillUnpublishCmd(opener));
    self.AddCommand(NewSkillRestoreCmd(opener));
    self.AddCommand(NewVendraLinkCmd());
    self.AddCommand(NewVendraUnlinkCmd());
    self.AddCommand(NewSkillMigrateCmd());
    self.AddCommand(NewMcpCmd(service, routecatalog::RouteRootsFromEnv, mcpOpener));
    // The setting is read when the group is prepared. With overlays off the command is not added
    // at all, so it cannot be found in the group.
    if (personalkitengine::SkillOverlaysEnabled()) self.AddCommand(NewPersonalKitCmd(opener));
    self.AddCommand(NewImproveCmd());
    self.AddCommand(NewEvolutionCmd());
    self.AddCommand(NewSelfImproveCmd());
    self.AddCommand(NewGrantsCmdWith({}));
    self.AddCommand(NewExecCmd(opener));
  });
  return cmd;
}

std::unique_ptr<Command> NewSkillsCmdWithVendra(VendraOpener opener) {
  // This must come before opener gets its own default. A null opener gives the MCP server
  // OpenVendraForMcp and the other commands OpenVendra; with the two lines swapped, opener would
  // no longer be null here and the server would get the client that may prompt. An opener that was
  // passed in serves both.
  VendraOpener mcpOpener = opener ? opener : VendraOpener(OpenVendraForMcp);
  if (!opener) opener = OpenVendra;
  // A resolver that fails does not stop the group from being built. Its error is put into an
  // UnavailableService that takes the place of the catalog, so the children that do not use the
  // service are still there to run.
  std::shared_ptr<kitassets::Service<skillcatalog::Skill>> service;
  if (auto resolver = skillcatalog::NewResolverFromEnv(); resolver.ok())
    service = std::make_shared<skillcatalog::Service>(std::move(*resolver));
  else
    service =
        std::make_shared<kitassets::UnavailableService<skillcatalog::Skill>>(resolver.error());
  return NewSkillsCmd(std::move(service), std::move(opener), std::move(mcpOpener));
}

}  // namespace zv::skillscmd
