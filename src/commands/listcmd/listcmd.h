// The commands group: single slash-command files of kits listed, searched,
// shown, installed and removed through the generic asset commands.
//
// A kit keeps its slash commands as Markdown files below its `commands`
// folder, nested folders allowed; a nested file installs under a flat name
// (git/commit.md becomes git-commit, invoked as git:commit in the kit), into
// the flat <install root>/<kit>/commands folder. Roots come from
// ZOLVANE_KITS_DIR (else ./kits) and ZOLVANE_PLUGIN_DIR (else
// ~/.claude/plugins), read once when the group is built. The file handling
// is kitassets', shared with the agents group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "kits/kitassets/kitassets.h"

namespace zv::listcmd {

struct Command {
  std::string Kit;
  std::string Name;
  std::string SlashName;
  std::string RelPath;
  std::string Description;
  // nullopt: the front matter gave no keywords (written as null).
  std::optional<std::vector<std::string>> Tags;
  std::string ArgumentHint;
  bool Installed = false;

  kitassets::Ref Ref() const { return {Kit, Name}; }
  std::string Key() const { return Kit + "/" + Name; }
  std::string SummaryLine() const;
  std::vector<std::string> DetailLines() const;
  kitassets::AssetRow AssetRow() const;
  json::Value JSONValue() const;
};

// The flat name of a file below a kit's commands folder, or nullopt when
// the file is not a command.
std::optional<std::string> FlatName(std::string_view rel);
// "git:commit" for git/commit.md.
std::string SlashName(std::string_view rel);

struct CommandFrontmatter {
  std::string Description;
  std::optional<std::vector<std::string>> Keywords;
  std::string ArgumentHint;
};
CommandFrontmatter ParseFrontmatter(std::string_view head);

using Resolver = kitassets::AssetRoots;
Result<Resolver> NewResolverFromEnv();

class Service : public kitassets::Service<Command> {
 public:
  explicit Service(std::shared_ptr<const listcmd::Resolver> resolver)
      : resolver_(std::move(resolver)) {}
  Result<std::vector<Command>> List(const ctx::Context& ctx,
                                    const kitassets::Filter& filter) override;
  Result<Command> Show(const ctx::Context& ctx, const kitassets::Ref& ref) override;
  Result<std::pair<Command, kitassets::InstallReport>> Install(
      const ctx::Context& ctx, const kitassets::Ref& ref,
      const kitassets::InstallOptions& opts) override;
  Result<kitassets::RemoveResult> Remove(const ctx::Context& ctx,
                                         const kitassets::Ref& ref) override;
  Result<std::vector<Command>> Search(const ctx::Context& ctx, std::string_view query) override;

 private:
  // Formerly listAvailable.
  Result<std::vector<Command>> ListAvailable(const std::string& kit) const;
  // Formerly listInstalled.
  Result<std::vector<Command>> ListInstalled(const std::string& kit) const;
  std::optional<Command> InstalledLookup(const kitassets::Ref& ref) const;
  std::optional<Command> AvailableLookup(const kitassets::Ref& ref) const;
  std::shared_ptr<const listcmd::Resolver> resolver_;
};

const kitassets::CommandSpec& CommandsSpec();

std::unique_ptr<cmdtree::Command> NewCommandsCmd();
// Formerly `newCommandsCmd`.
std::unique_ptr<cmdtree::Command> NewCommandsCmdOver(
    std::shared_ptr<kitassets::Service<Command>> service);

}  // namespace zv::listcmd
