// The children of the skills group that are built outside the group's own
// assembly, one builder each, in the group's order. Those whose owners have
// not landed in this build are placeholders that fail "not available in
// this build" when run (registry_children.cpp, other_children.cpp).
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "commands/assetscmd/assetscmd.h"
#include "commands/skillscmd/catalog.h"
#include "commands/skillscmd/mcp_serve.h"
#include "commands/skillscmd/vendra_run.h"

namespace zv::skillscmd {

// A runnable child this build does not have yet: listed in its place, every
// word accepted, failing "<skills ...>: not available in this build" (exit 1).
std::unique_ptr<cmdtree::Command> notBuiltCmd(const std::string& use, const std::string& summary);

// The registry-backed children and wrappers.
std::unique_ptr<cmdtree::Command> withVendraInstall(std::unique_ptr<cmdtree::Command> install,
                                                    VendraOpener opener);
std::unique_ptr<cmdtree::Command> withVendraRemove(std::unique_ptr<cmdtree::Command> remove,
                                                   std::shared_ptr<assetscmd::Service<Skill>> service);
std::unique_ptr<cmdtree::Command> newVendraResolveCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newVendraInspectCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newVendraReadCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newVendraSyncCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newSkillPublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newSkillVisibilityCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newSkillUnpublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newSkillRestoreCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newVendraLinkCmd();
std::unique_ptr<cmdtree::Command> newVendraUnlinkCmd();

// The children other parts of the program own.
std::unique_ptr<cmdtree::Command> newGraphCmd();
// Cloud suggestions search through the registry client the opener gives.
std::unique_ptr<cmdtree::Command> newRouteCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newSkillMigrateCmd();
// roots: the local skill roots of routing; absent until routing is built.
std::unique_ptr<cmdtree::Command> newMCPCmd(std::shared_ptr<assetscmd::Service<Skill>> searcher,
                                            routeRootsFn roots, VendraOpener mcpOpener);
std::unique_ptr<cmdtree::Command> newPersonalKitCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newImproveCmd();
std::unique_ptr<cmdtree::Command> newEvolutionCmd();
std::unique_ptr<cmdtree::Command> newSelfImproveCmd();
std::unique_ptr<cmdtree::Command> newExecCmd(VendraOpener opener);

// The group over a given local service and the two openers.
std::unique_ptr<cmdtree::Command> newSkillsCmd(std::shared_ptr<assetscmd::Service<Skill>> service,
                                               VendraOpener opener, VendraOpener mcpOpener);

// The --source check of search, also used by the MCP server's search tool:
// nothing for "" and "local", else the coded refusal (exit 2).
Error searchSourceError(const std::string& source);
// The generic search with --source and its own help in front.
std::unique_ptr<cmdtree::Command> withSearchSource(std::unique_ptr<cmdtree::Command> search);

// The preview feature skill_overlays: an explicit setting decides, else on.
bool skillOverlaysEnabled();

}  // namespace zv::skillscmd
