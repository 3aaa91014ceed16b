// The agents group: single agent files of kits (<kit>/agents/<name>.md)
// listed, searched, shown, installed and removed through the generic asset
// commands, and the `model` subcommands that report and change the model
// each installed agent runs on through the agent model service.
//
// Available agents are read from the kits folder (ZOLVANE_KITS_DIR, else
// ./kits) and installed ones from the install root (ZOLVANE_PLUGIN_DIR,
// else ~/.claude/plugins); both are read once, when the group is built.
// Installing writes one copy and nothing else: no manifest, no runtime
// registration. The file handling (link refusals, atomic replace, the
// remove that keeps edited copies) is kitassets', shared with the slash
// commands group.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "kits/kitassets/kitassets.h"

namespace zv::agentscmd {

struct Agent {
  std::string Kit;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tools;
  std::string Model;
  std::string Memory;
  std::vector<std::string> Tags;
  bool Installed = false;

  kitassets::Ref Ref() const { return {Kit, Name}; }
  std::string Key() const { return Kit + "/" + Name; }
  std::string SummaryLine() const;
  std::vector<std::string> DetailLines() const;
  kitassets::AssetRow AssetRow() const;
  json::Value JSONValue() const;
};

// What an agent file's front matter gives.
struct AgentFrontmatter {
  std::string Description;
  std::vector<std::string> Tags;  // tags, else keywords
  std::vector<std::string> Tools;
  std::string Model;
  std::string Memory;
};
// Never fails: a missing, unclosed or undecodable block gives empty fields.
AgentFrontmatter ParseAgentFrontmatter(std::string_view head);

using Resolver = kitassets::AssetRoots;
// "agents: cannot determine home directory: <cause>" without a home and
// without ZOLVANE_PLUGIN_DIR.
Result<Resolver> NewResolverFromEnv();

class Service : public kitassets::Service<Agent> {
 public:
  explicit Service(std::shared_ptr<const agentscmd::Resolver> resolver)
      : resolver_(std::move(resolver)) {}
  Result<std::vector<Agent>> List(const ctx::Context& ctx,
                                  const kitassets::Filter& filter) override;
  Result<Agent> Show(const ctx::Context& ctx, const kitassets::Ref& ref) override;
  Result<std::pair<Agent, kitassets::InstallReport>> Install(
      const ctx::Context& ctx, const kitassets::Ref& ref,
      const kitassets::InstallOptions& opts) override;
  Result<kitassets::RemoveResult> Remove(const ctx::Context& ctx,
                                         const kitassets::Ref& ref) override;
  Result<std::vector<Agent>> Search(const ctx::Context& ctx, std::string_view query) override;

 private:
  std::shared_ptr<const agentscmd::Resolver> resolver_;
};

const kitassets::CommandSpec& AgentsSpec();

// The group over the service built from the environment, or over the
// unavailable service carrying the resolver's error.
std::unique_ptr<cmdtree::Command> NewAgentsCmd();
// The group over any service.
// Formerly `newAgentsCmd`.
std::unique_ptr<cmdtree::Command> NewAgentsCmdOver(std::shared_ptr<kitassets::Service<Agent>> service);

// `agents model` and its eight subcommands.
// Formerly newModelCmd.
std::unique_ptr<cmdtree::Command> NewModelCmd();

}  // namespace zv::agentscmd
