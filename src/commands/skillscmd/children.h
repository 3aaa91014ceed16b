// The children of the skills group that are built outside the group's own
// assembly, one builder each, in the group's order.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "commands/skillscmd/mcp_serve.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/kitassets/kitassets.h"
#include "kits/skillcatalog/skillcatalog.h"

namespace zv::skillscmd {

// The registry-backed children and wrappers, each in a file of its own: the
// install and remove wrappers and the locked sync in mutate_cmds.cpp,
// resolve, inspect and read in resolve_cmd.cpp, publish in publish_cmd.cpp,
// visibility, unpublish and restore in visibility_cmd.cpp, link and unlink
// in link_cmd.cpp.
std::unique_ptr<cmdtree::Command> WithVendraInstall(std::unique_ptr<cmdtree::Command> install,
                                                    VendraOpener opener);
std::unique_ptr<cmdtree::Command> WithVendraRemove(
    std::unique_ptr<cmdtree::Command> remove,
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> service);
std::unique_ptr<cmdtree::Command> NewVendraResolveCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewVendraInspectCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewVendraReadCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewVendraSyncCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewSkillPublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewSkillVisibilityCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewSkillUnpublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewSkillRestoreCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewVendraLinkCmd();
std::unique_ptr<cmdtree::Command> NewVendraUnlinkCmd();

// The children other parts of the program own.
std::unique_ptr<cmdtree::Command> NewGraphCmd();
// Cloud suggestions search through the registry client the opener gives.
std::unique_ptr<cmdtree::Command> NewRouteCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewSkillMigrateCmd();
// roots: the local skill roots of routing; absent until routing is built.
std::unique_ptr<cmdtree::Command> NewMcpCmd(
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    VendraOpener mcpOpener);
std::unique_ptr<cmdtree::Command> NewPersonalKitCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewExecCmd(VendraOpener opener);

// The group over a given local service and the two openers.
std::unique_ptr<cmdtree::Command> NewSkillsCmd(
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> service, VendraOpener opener,
    VendraOpener mcpOpener);

// The --source check of search, also used by the MCP server's search tool:
// nothing for "" and "local", else the coded refusal (exit 2).
Error SearchSourceError(const std::string& source);
// The generic search with --source and its own help in front.
std::unique_ptr<cmdtree::Command> WithSearchSource(std::unique_ptr<cmdtree::Command> search);


}  // namespace zv::skillscmd
