/*
 * Tells whether a project folder, or a folder a kit would use inside it, is really the user-level
 * one, and turns a match into an error for the caller to stop on. Both public refusals go through
 * Refuse and differ only in their hint. Refuse makes the project path absolute, asks
 * FirstProjectRouteGlobalCollision about the runtimes in order and wraps the first reason found.
 * Collision compares the folders for one runtime, from the home folder down to the runtime's own
 * check. An empty reason means no collision, while an error means the check itself could not be
 * made.
 */
#include "kits/kitengine/projectroute.h"

#include <fmt/format.h>

#include <cstdlib>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "install/installtxn/anchor.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

namespace {

std::string Env(const char* name) {
  return env::Get(name);
}

// An empty Error means that no runtime collides and the caller may go on. Only a collision reaches
// CommandError.
Error Refuse(const std::string& project_value, const std::string& kit,
             const std::vector<std::string>& runtimes, const std::string& hint) {
  auto project = ResolveRouteProjectDir(project_value);
  if (!project.ok()) return project.error();
  auto hit = FirstProjectRouteGlobalCollision(*project, kit, runtimes);
  if (!hit.ok()) return hit.error();
  if (hit->reason.empty()) return {};
  const std::string message = hit->reason + "; " + hint;
  Error err;
  // A runtime with refusals of its own has its error wrapped beside the general one, so a caller
  // can test for either. The message then reads general refusal, runtime refusal, reason, hint.
  if (const auto* refusals = framework::BehaviourOf(hit->runtime).own_refusals;
      refusals != nullptr) {
    const Error& runtime_refusal = refusals->ProjectRouteRefusal();
    err = Error::Wrapping(fmt::format("{}: {}: {}", ErrProjectRouteOnUserInstall().Message(),
                                      runtime_refusal.Message(), message),
                          {ErrProjectRouteOnUserInstall(), runtime_refusal});
  } else {
    err = Error::Wrapping(fmt::format("{}: {}", ErrProjectRouteOnUserInstall().Message(), message),
                          {ErrProjectRouteOnUserInstall()});
  }
  return CommandError(6, err);
}

}  // namespace

const Error& ErrProjectRouteOnUserInstall() {
  static const Error e = Error::Sentinel("project route resolves to the user-level install");
  return e;
}

Result<std::string> ResolveRouteProjectDir(const std::string& project) {
  auto abs = installtxn::AbsClean(project.empty() ? "." : project);
  if (!abs.ok()) return Errorf("install routes: resolve project: {}", abs.error());
  return abs;
}

namespace {

// One check's comparisons share what resolving the folders on their way
// found: the project's, the home's and the paths below them are compared
// several times over.
Result<std::string> Collision(fsutil::SamePathCheck& same, const std::string& project,
                              const std::string& kit, const std::string& runtime) {
  // An unknown home is an error only when ZOLVANE_HOME is empty too. With ZOLVANE_HOME set, the
  // product home can still be named, so home stays empty and just the home comparison is skipped.
  Result<std::string> user_home = UserHome();
  const std::string zhome_env = Env("ZOLVANE_HOME");
  if (!user_home.ok() && zhome_env.empty())
    return Errorf("project route check: {}", user_home.error());
  const std::string home = user_home.ok() ? *user_home : std::string();
  if (!home.empty() && same.Same(project, home)) {
    return fmt::format(
        "project directory {} is your home directory, which holds the user-level {} install",
        project, runtime);
  }
  // ZOLVANE_HOME wins over the folder in the home, so this comparison finds what the one above
  // cannot: with home /home/u, project /srv/app and ZOLVANE_HOME=/srv/app/.zolvane, the project is
  // not the home, yet its metadata folder is the product home.
  const std::string product_home =
      !zhome_env.empty() ? zhome_env : pathx::Join({home, ".zolvane"});
  const std::string meta = pathx::Join({project, ".zolvane"});
  if (same.Same(meta, product_home))
    return fmt::format("project metadata directory {} is the global Zolvane home", meta);
  auto global_life =
      ResolveAdapterInstallPathFromPaths(kit, runtime, true, "", home, product_home);
  if (!global_life.ok()) {
    return Errorf("project route check: resolve global {} lifecycle: {}", runtime,
                  global_life.error());
  }
  const std::string project_life = ResolveProjectAdapterLifecyclePath(project, runtime, kit);
  if (same.Same(project_life, *global_life))
    return fmt::format("project lifecycle {} is the global {} lifecycle", project_life, runtime);
  // Then the runtime's own folders that may be the user's install of it.
  if (const auto collision = framework::BehaviourOf(runtime).project_route_collision;
      collision != nullptr)
    return collision(project, kit, same);
  return std::string();
}

}  // namespace

Result<std::string> ProjectRouteGlobalCollision(const std::string& project, const std::string& kit,
                                                const std::string& runtime) {
  // A single question gets a checker of its own. The project is taken as given here, without the
  // trimming and cleaning done in FirstProjectRouteGlobalCollision.
  fsutil::SamePathCheck same;
  return Collision(same, project, kit, runtime);
}

Result<RouteCollision> FirstProjectRouteGlobalCollision(const std::string& project,
                                                        const std::string& kit,
                                                        const std::vector<std::string>& runtimes) {
  // Trimming comes before the empty tests, so a value of blanks is refused as missing instead of
  // being compared as a path.
  const std::string p(strutil::TrimSpace(project));
  const std::string k(strutil::TrimSpace(kit));
  if (p.empty()) return Error::New("project route check: project directory is required");
  if (k.empty()) return Error::New("project route check: kit name is required");
  const std::string clean = pathx::Clean(p);
  fsutil::SamePathCheck same;
  // The order of runtimes decides which collision is reported, and a failed check ends the loop
  // before later runtimes are asked. An empty list gives an empty RouteCollision, which Refuse
  // reads as no collision.
  for (const std::string& runtime : runtimes) {
    auto reason = Collision(same, clean, k, runtime);
    if (!reason.ok()) return reason.error();
    if (!reason->empty()) return RouteCollision{runtime, *reason};
  }
  return RouteCollision{};
}

Error RefuseProjectRouteOnGlobalInstall(const std::string& project, const std::string& kit,
                                        const std::vector<std::string>& runtimes) {
  return Refuse(project, kit, runtimes,
                fmt::format("a project install or refresh there would rewrite the user-level "
                            "install. Re-run with --global (`zv kit init {} --global` or `zv kit "
                            "refresh {} --global`) to manage the user-level install, or run from "
                            "a project directory other than your home directory",
                            kit, kit));
}

Error RefuseProjectUninstallOnGlobalInstall(const std::string& project, const std::string& kit,
                                            const std::vector<std::string>& runtimes) {
  return Refuse(project, kit, runtimes,
                fmt::format("a project uninstall there would remove the user-level install. "
                            "Re-run with --global (`zv kit uninstall {} --global`) to remove the "
                            "user-level install, or pass a project directory other than your home "
                            "directory",
                            kit));
}

}  // namespace zv::kitengine
