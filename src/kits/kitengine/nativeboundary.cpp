#include "kits/kitengine/nativeboundary.h"

#include <algorithm>

#include "adapters/framework/abspath.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/runtimes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/projectroute.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/nativepaths.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "state/backups/store.h"

namespace zv::kitengine {

namespace {

bool AtOrBelow(const std::string& path, const std::string& root) {
  return pathx::Clean(path) == pathx::Clean(root) || installtxn::PathWithinRoot(path, root);
}

// The minimal set that covers the paths: a path inside another is dropped.
std::vector<std::string> MinimalCover(std::vector<std::string> paths) {
  paths = installtxn::SortedUniquePaths(paths);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    bool covered = false;
    for (const std::string& o : out)
      if (AtOrBelow(p, o)) covered = true;
    if (!covered) out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> EmitterGlobalPaths(const std::vector<std::string>& targets,
                                                    bool validation, const EmitterLookup& lookup) {
  std::vector<std::string> out;
  for (const std::string& t : targets) {
    std::shared_ptr<framework::Emitter> e = lookup(t);
    auto* g = dynamic_cast<const framework::GlobalMutationPathsEmitter*>(e.get());
    if (g == nullptr) continue;
    auto paths = validation ? g->GlobalMutationAnchors() : g->GlobalMutationPaths();
    if (!paths.ok()) return paths.error();
    out.insert(out.end(), paths->begin(), paths->end());
  }
  return MinimalCover(std::move(out));
}

}  // namespace

const Error& ErrOutsideMutationRoots() { return framework::ErrOutsideMutationRoots(); }

Result<std::vector<std::string>> ResolvedNativeRuntimeBoundary(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool validation,
    const EmitterLookup& lookup) {
  auto home = backups::UserHomeDir();
  if (!home.ok()) return home.error();
  std::vector<std::string> global_targets;
  for (const auto& r : routes)
    if (r.ProjectDir.empty()) global_targets.push_back(r.Target);
  auto declared = EmitterGlobalPaths(global_targets, validation, lookup);
  if (!declared.ok()) return declared.error();
  std::vector<std::string> out = std::move(declared).value();
  for (const auto& r : routes) {
    const auto roots = framework::BehaviourOf(r.Target).native_mutation_roots;
    if (roots == nullptr) continue;
    auto more = roots(r, validation, *home);
    if (!more.ok()) return more.error();
    out.insert(out.end(), more->begin(), more->end());
  }
  std::vector<std::string> abs;
  for (const std::string& e : out) {
    if (strutil::TrimSpace(e).empty()) continue;
    auto a = framework::AbsPath(e);
    if (!a.ok()) return Errorf("resolve native runtime root {}: {}", e, a.error());
    abs.push_back(*a);
  }
  return installtxn::SortedUniquePaths(abs);
}

Result<NativeRuntimeBoundary> ResolveNativeRuntimeBoundaries(
    const std::vector<installtxn::InstallTargetRoute>& routes, const EmitterLookup& lookup) {
  NativeRuntimeBoundary b;
  auto roots = ResolvedNativeRuntimeBoundary(routes, false, lookup);
  if (!roots.ok()) return Errorf("init: --force: resolve native runtime roots: {}", roots.error());
  auto anchors = ResolvedNativeRuntimeBoundary(routes, true, lookup);
  if (!anchors.ok()) {
    return Errorf("init: --force: resolve native runtime validation anchors: {}", anchors.error());
  }
  // The roots each runtime with rules of its own contributed through its
  // own routes.
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const framework::Behaviour& behaviour = framework::BehaviourOf(rt.info.id);
    if (behaviour.refresh_path_rules == nullptr) continue;
    std::vector<installtxn::InstallTargetRoute> own;
    for (const auto& r : routes)
      if (r.Target == rt.info.id) own.push_back(r);
    if (own.empty()) continue;
    auto own_roots = ResolvedNativeRuntimeBoundary(own, false, lookup);
    if (!own_roots.ok()) {
      const std::string_view name = !behaviour.refresh_path_rules->MessageName.empty()
                                        ? behaviour.refresh_path_rules->MessageName
                                        : rt.info.id;
      return Errorf("init: --force: resolve {} mutation roots: {}", name, own_roots.error());
    }
    b.ownRoots[std::string(rt.info.id)] = std::move(own_roots).value();
  }
  b.mutationRoots = std::move(roots).value();
  b.validationAnchors = std::move(anchors).value();
  return b;
}

NativeRuntimePathCheck::NativeRuntimePathCheck(const NativeRuntimeBoundary& b) : boundary_(b) {
  static const std::vector<std::string> kNone;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const auto* caps = framework::BehaviourOf(rt.info.id).refresh_path_rules;
    if (caps == nullptr) continue;
    const auto make = caps->MakeRules;
    auto own = b.ownRoots.find(rt.info.id);
    auto rules = make(b.mutationRoots, own == b.ownRoots.end() ? kNone : own->second);
    if (!rules.ok()) {
      rulesError_ = rules.error();
      return;
    }
    rules_.push_back(std::move(rules).value());
  }
}

Error NativeRuntimePathCheck::Validate(const std::string& path_in, const std::string& kit_in) const {
  if (rulesError_) return rulesError_;
  const NativeRuntimeBoundary& b = boundary_;
  const std::string path = pathx::Clean(path_in);
  const std::string kit(strutil::TrimSpace(kit_in));
  const bool authorized = installtxn::PathAuthorizedByMutationRoots(path, b.mutationRoots);
  // A relative path is refused as such before any runtime's rules weigh it.
  if (!pathx::IsAbs(path)) return Errorf("path is not absolute: {}", strutil::Quote(path));
  bool decided = false;
  for (const auto& r : rules_)
    if (Error e = r->Admit(path, authorized, decided)) return e;
  if (!decided && !authorized) return ErrOutsideMutationRoots();
  std::string anchor;
  if (auto broad = installtxn::BroadestContainingRoot(path, b.validationAnchors)) {
    anchor = *broad;
  } else {
    bool is_anchor = false;
    for (const std::string& a : b.validationAnchors)
      if (pathx::Clean(a) == path) is_anchor = true;
    if (!is_anchor) return Error::New("path is outside the resolved runtime validation anchors");
    anchor = path;
  }
  if (Error e = fsutil::ValidateNoLinkPath(anchor, path, false)) return e;
  for (const auto& r : rules_)
    if (Error e = r->Owned(path, kit)) return e;
  return {};
}

Error ValidateNativeRuntimePath(const std::string& path, const NativeRuntimeBoundary& b,
                                const std::string& kit) {
  return NativeRuntimePathCheck(b).Validate(path, kit);
}

}  // namespace zv::kitengine
