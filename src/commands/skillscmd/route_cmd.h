// skills route: which local skill, if any, fits an intent. The answer is
// the router's over the local route catalog (kits/routecatalog); with cloud
// discovery consented to and room left in the local answer, untrusted
// registry suggestions are attached beside it and never change it.
//
// The exit status is the answer's own (0 routed, 2 a bad request, 1 any
// other error in the answer) and passes through without an error box or a
// second envelope: the printed answer is the report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/skillroute/cloud.h"
#include "install/configprefs/consent.h"
#include "kits/routecatalog/routecatalog.h"

namespace zv::skillscmd {

// The consent check and the registry searcher behind cloud suggestions.
struct RouteCloud {
  std::function<configprefs::Consent()> consent;
  struct opened {
    std::shared_ptr<const skillroute::CloudSearcher> searcher;
    std::string host;
  };
  std::function<Result<opened>(cmdtree::Command&)> openSearcher;
};

// The product home's and the working directory's consent, and a searcher
// over the registry client the opener gives.
RouteCloud DefaultRouteCloud(VendraOpener opener);

// A searcher over a registry provider; fails when the provider is not the
// registry client.
Result<RouteCloud::opened> CloudSearcherOver(std::shared_ptr<skillsource::Provider> provider);

using RouteRootsFunc = std::function<Result<std::vector<routecatalog::catalogRoot>>()>;

std::unique_ptr<cmdtree::Command> NewRouteCmdWith(RouteRootsFunc roots, RouteCloud cloud);

// Adds the cloud part or a consent warning to the answer.
void AttachCloud(const ctx::Context& ctx, cmdtree::Command& cmd, const RouteCloud& cloud,
                 skillroute::RouteResult& answer, std::string_view intent);

// The text form of an answer.
std::string RouteText(const skillroute::RouteResult& r, const routecatalog::DisplayPaths& paths);

}  // namespace zv::skillscmd
