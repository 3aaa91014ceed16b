#include "install/installtxn/routes.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/emittxn.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

using runtimeinfo::BuildLayout;
using runtimeinfo::Delivery;
using runtimeinfo::GlobalLayout;
using runtimeinfo::ProjectLayout;

// The layout of a target the table does not know: a folder named for the
// kit in a build or a project, the lifecycle folder alone globally.
const runtimeinfo::Descriptor& LayoutOf(const std::string& target) {
  static const runtimeinfo::Descriptor kUnknown{};
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(target);
  return d == nullptr ? kUnknown : *d;
}

}  // namespace

namespace {

// The folder an emitter's global paths share: the first path itself (home)
// or its parent, once the emitter is known to be registered, to offer such
// paths and to keep every later one inside that folder.
Result<std::string> RegisteredGlobalPaths(const std::string& target, const RouteServices& svc,
                                          bool home) {
  const std::string q = strutil::Quote(target);
  auto info = svc.global_mutation_paths ? svc.global_mutation_paths(target)
                                        : Result<RouteServices::EmitterGlobalPaths>(
                                              RouteServices::EmitterGlobalPaths{});
  if (!info.ok()) return info.error();
  if (!info->registered)
    return Error::New(fmt::format("install routes: emitter {} is not registered", q));
  if (!info->has_boundary)
    return Error::New(fmt::format("install routes: emitter {} has no global runtime boundary", q));
  const auto& list = info->paths;
  if (list.empty())
    return Error::New(fmt::format("install routes: emitter {} returned no global runtime paths", q));
  std::string root = pathx::Clean(list[0]);
  if (!home) root = pathx::Dir(root);
  for (size_t i = 1; i < list.size(); ++i) {
    if (!PathWithinRoot(pathx::Clean(list[i]), root))
      return Error::New(
          fmt::format("install routes: emitter {} global runtime paths do not share one root", q));
  }
  return root;
}

}  // namespace

Result<std::string> RegisteredGlobalRuntimeRoot(const std::string& target, const RouteServices& svc) {
  return RegisteredGlobalPaths(target, svc, false);
}

Result<std::string> RegisteredGlobalRuntimeHome(const std::string& target, const RouteServices& svc) {
  return RegisteredGlobalPaths(target, svc, true);
}

Result<std::vector<InstallTargetRoute>> ResolveInstallTargetRoutes(const RouteRequest& req,
                                                                   const RouteServices& svc) {
  if (req.kit.empty()) return Error::New("install_path: kit name must not be empty");
  if (req.targets.empty()) return Error::New("install routes: at least one target is required");
  const std::string& kit = req.kit;
  std::string p;
  if (!req.global && !req.build_only) {
    auto abs = AbsClean(req.project_dir.empty() ? "." : req.project_dir);
    if (!abs.ok()) return Errorf("install routes: resolve project: {}", abs.error());
    p = *abs;
    if (svc.refuse_project_route) {
      if (Error e = svc.refuse_project_route(p, kit, req.targets)) return e;
    }
  }
  std::string home;
  auto Home = [&]() -> Result<std::string> {
    if (!home.empty()) return home;
    if (!svc.product_home) return Error::New("install routes: no product home");
    auto h = svc.product_home();
    if (!h.ok()) return h.error();
    home = *h;
    return home;
  };
  auto GlobalLifecycle = [&](const std::string& target) -> Result<std::string> {
    auto h = Home();
    if (!h.ok()) return h.error();
    return pathx::Join({*h, "adapters", target.empty() ? std::string(runtimeinfo::DefaultTarget()) : target, kit});
  };

  std::vector<InstallTargetRoute> routes;
  for (const std::string& target : req.targets) {
    InstallTargetRoute r;
    r.Target = target;
    const runtimeinfo::Descriptor& layout = LayoutOf(target);
    const bool by_destination = layout.project == ProjectLayout::kDestination;
    if (by_destination) r.Destination = req.destination;
    if (req.build_only) {
      if (req.build_parent.empty()) return Error::New("install routes: build parent is required");
      const std::string out = pathx::Clean(req.build_parent);
      r.Destination = runtimeinfo::Destination::kBuild;
      if (layout.build == BuildLayout::kPiExtension)
        r.RuntimeDir = pathx::Join({out, kit, ".pi", "extensions", "zolvane-hooks-" + kit});
      else if (layout.build == BuildLayout::kPluginFolder || target.empty())
        r.RuntimeDir = pathx::Join({out, runtimeinfo::PluginFolderName(target, kit)});
      else
        r.RuntimeDir = pathx::Join({out, kit});
      r.LifecycleDir = r.EffectiveDir = r.RuntimeDir;
      r.EmitOutDir = out;
      routes.push_back(std::move(r));
      continue;
    }
    if (by_destination) {
      if (req.destination.Delivery == Delivery::kBuild)
        return Error::New("install routes: build destination requires build-only mode");
      if (!runtimeinfo::OffersDestination(layout, req.destination))
        return Error::New(
            fmt::format("install routes: unsupported Claude destination {}",
                        strutil::Quote(runtimeinfo::DestinationName(req.destination))));
      const bool user_wide = req.destination.IsUserWide();
      const bool native = req.destination.IsNative();
      if (user_wide && native) {
        auto ch = svc.runtime_homes.Of(target);
        if (!ch.ok()) return ch.error();
        auto life = GlobalLifecycle(target);
        if (!life.ok()) return life.error();
        r.RuntimeDir = *ch;
        r.LifecycleDir = r.EffectiveDir = *life;
        r.EmitOutDir = pathx::Dir(*life);
      } else if (user_wide) {
        if (!svc.plugin_install_dir) return Error::New("install routes: no plugin folder");
        auto dir = svc.plugin_install_dir(kit);
        if (!dir.ok()) return dir.error();
        r.RuntimeDir = r.LifecycleDir = r.EffectiveDir = *dir;
        r.EmitOutDir = pathx::Dir(*dir);
      } else if (native) {
        r.RuntimeDir = r.EmitOutDir =
            pathx::Join({p, std::string(runtimeinfo::ProjectNativeFolder(layout))});
        r.LifecycleDir = r.EffectiveDir =
            pathx::Join({p, ".zolvane", "adapters", target, kit});
        r.ProjectDir = p;
      } else {
        r.RuntimeDir = r.LifecycleDir = r.EffectiveDir =
            pathx::Join({p, runtimeinfo::PluginFolderName(target, kit)});
        r.EmitOutDir = p;
        r.ProjectDir = p;
      }
      routes.push_back(std::move(r));
      continue;
    }
    if (!req.global) {
      r.ProjectDir = p;
      r.EmitOutDir = p;
      if (layout.project == ProjectLayout::kRuntimeFolder) {
        r.RuntimeDir = pathx::Join({p, std::string(layout.project_folder)});
        r.LifecycleDir = r.EffectiveDir = pathx::Join({p, ".zolvane", "adapters", target, kit});
      } else if (layout.project == ProjectLayout::kPiExtension) {
        r.RuntimeDir = r.LifecycleDir = r.EffectiveDir =
            pathx::Join({p, ".pi", "extensions", "zolvane-hooks-" + kit});
      } else {
        // A row's plugin goes to its plugin folder, as the kit's uninstall
        // looks for it there.
        const bool plugin =
            target.empty() || (layout.plugin_delivery && req.destination.IsPlugin());
        r.RuntimeDir = r.LifecycleDir = r.EffectiveDir =
            pathx::Join({p, plugin ? runtimeinfo::PluginFolderName(target, kit) : kit});
      }
      routes.push_back(std::move(r));
      continue;
    }
    if (layout.global == GlobalLayout::kPiAgent) {
      auto agent = svc.runtime_homes.Of(target, "agent folder");
      if (!agent.ok()) return agent.error();
      r.RuntimeDir = r.EmitOutDir = *agent;
      r.LifecycleDir = r.EffectiveDir =
          pathx::Join({*agent, "extensions", "zolvane-hooks-" + kit});
    } else if (layout.global == GlobalLayout::kRegisteredRoot ||
               layout.global == GlobalLayout::kRegisteredHome) {
      auto root = layout.global == GlobalLayout::kRegisteredHome
                      ? RegisteredGlobalRuntimeHome(target, svc)
                      : RegisteredGlobalRuntimeRoot(target, svc);
      if (!root.ok()) return root.error();
      auto life = GlobalLifecycle(target);
      if (!life.ok()) return life.error();
      r.RuntimeDir = *root;
      r.LifecycleDir = r.EffectiveDir = *life;
      r.EmitOutDir = pathx::Dir(*life);
    } else {
      auto life = GlobalLifecycle(target);
      if (!life.ok()) return life.error();
      r.RuntimeDir = r.LifecycleDir = r.EffectiveDir = *life;
      r.EmitOutDir = pathx::Dir(*life);
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

Result<InstallTargetRoute> RouteForTarget(const std::vector<InstallTargetRoute>& routes,
                                          const std::string& target) {
  for (const auto& r : routes)
    if (r.Target == target) return r;
  return Error::New(
      fmt::format("install routes: target {} was not resolved", strutil::Quote(target)));
}

std::vector<std::string> EffectiveDirsForRoutes(const std::vector<InstallTargetRoute>& routes) {
  std::vector<std::string> dirs;
  for (const auto& r : routes) dirs.push_back(r.EffectiveDir);
  return UniqueEmitPaths(dirs);
}

Result<InstallTargetRoute> PrimaryInstallRoute(const std::vector<InstallTargetRoute>& routes) {
  if (routes.empty()) return Error::New("install routes: no targets were resolved");
  for (const auto& r : routes)
    if (runtimeinfo::ChosenByDestination(r.Target)) return r;
  return routes.front();
}

std::string TargetForEffectiveDir(const std::vector<InstallTargetRoute>& routes,
                                  const std::string& dir) {
  const std::string clean = pathx::Clean(dir);
  for (const auto& r : routes)
    if (pathx::Clean(r.EffectiveDir) == clean) return r.Target;
  return {};
}

}  // namespace zv::installtxn
