// `skills mcp serve`: the skill tools of kits/skillmcp bound to the same
// functions the skills commands run, so every tool answers with the JSON
// envelope of the matching `zv skills ... --json`. This file owns the
// services with their lazily opened registry client, each service's
// envelope and provenance, and the execute service's request; the server's
// options, its notice and the output cap are kits/skillmcp's.
//
// Routing's local catalog is not part of this build yet: the command takes
// the roots and the routing call as functions, and while they are absent
// skills_route answers "not available in this build" and skills_diagnose
// reports the roots as unavailable with the same words.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kits/skillmcp/skillmcp.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/kitassets/kitassets.h"
#include "kits/routecatalog/routecatalog.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "kits/skillexec/skillexec.h"

namespace zv::skillscmd {

// The local skill roots of the route catalog (catalogRoot, kits/routecatalog).
using RouteRootsFn = std::function<Result<std::vector<routecatalog::catalogRoot>>()>;

// The route answer: its envelope and whether it lists errors.
struct RouteAnswer {
  json::Value envelope;
  bool hasErrors = false;
};
using RouteLocalFn = std::function<Result<RouteAnswer>(
    const ctx::Context&, const std::vector<routecatalog::catalogRoot>&, const std::string& intent,
    const std::string& explicitName)>;

// The route tool's answer: skills route's own envelope over the roots.
Result<RouteAnswer> RouteLocalAnswer(const ctx::Context& ctx,
                                     const std::vector<routecatalog::catalogRoot>& roots,
                                     const std::string& intent, const std::string& explicitName);

using ProviderPtr = std::shared_ptr<skillsource::Provider>;

// The services over the catalog searcher, the route seams (either may be
// absent), a registry opener that is called until it first succeeds, and
// the exec broker's dependencies (Open is filled with the same client).
skillmcp::Services NewMcpServicesWith(
    std::shared_ptr<kitassets::Searcher<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    RouteLocalFn route, std::function<Result<ProviderPtr>()> open, skillexec::ExecDeps deps,
    cmdtree::Command* cmd);

// The exec broker's dependencies of the skills group: its scope loading
// and secrets store; the registry opener is bound by each caller.
skillexec::ExecDeps GroupExecDeps();

std::unique_ptr<cmdtree::Command> NewMcpServeCmd(
    std::shared_ptr<kitassets::Searcher<skillcatalog::Skill>> searcher, RouteRootsFn roots,
    VendraOpener open);

}  // namespace zv::skillscmd
