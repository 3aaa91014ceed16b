// The refusal of a project route that lands on the user-level install: a
// project folder that is the user's home, whose .zolvane is the product
// home, or whose lifecycle or runtime folder for a target is that target's
// user-level one. A project install, refresh or uninstall there would
// rewrite or remove the user-level install, so every caller asks before its
// first write (and before any download).
//
// Two project guards serve install and uninstall alike (kitcmd):
// projectroute.h refuses (exit 6) a project folder whose routes are the
// user-level install (the home folder, a .zolvane that is the product home, a
// .claude/.codex that is the user's), at the install's entry and through
// RouteServices::refuse_project_route; movedproject.h proves a copied or moved
// project's old folder from the recorded hashes of the files now in it and
// re-keys its ownership records, under the lifecycle lock and behind a backup
// of the indexes (an uninstall dry run only previews it).
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kitengine {

// "project route resolves to the user-level install": every refusal wraps it.
const Error& ErrProjectRouteOnUserInstall();

// An empty value is the working folder; the result is absolute and clean.
Result<std::string> ResolveRouteProjectDir(const std::string& project);

// Why the project's route for runtime lands on the user-level install, or
// "" when it does not. project is absolute and clean.
Result<std::string> ProjectRouteGlobalCollision(const std::string& project, const std::string& kit,
                                                const std::string& runtime);

struct RouteCollision {
  std::string runtime;
  std::string reason;
};
// The first runtime, in the given order, whose route collides.
Result<RouteCollision> FirstProjectRouteGlobalCollision(const std::string& project,
                                                        const std::string& kit,
                                                        const std::vector<std::string>& runtimes);

// Exit code 6 refusals, naming the collision and the way out; errors of the
// check itself come back without the code.
Error RefuseProjectRouteOnGlobalInstall(const std::string& project, const std::string& kit,
                                        const std::vector<std::string>& runtimes);
Error RefuseProjectUninstallOnGlobalInstall(const std::string& project, const std::string& kit,
                                            const std::vector<std::string>& runtimes);

}  // namespace zv::kitengine
