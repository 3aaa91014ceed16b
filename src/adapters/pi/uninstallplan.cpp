// The uninstall plan of a Pi lifecycle folder. A Pi kit's records live in
// its hook extension folder, inside the profile Pi itself reads, so every
// file the plan removes is checked against the area of the profile (or of
// the project's .pi) it lies in, only the primary profile is ever changed,
// and each removal is anchored below its native root.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/framework/uninstallevidence.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/uninstallplan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/links.h"

namespace zv::pi {

namespace {

// The path relative to root, "/"-separated; "" when it is not below it.
std::string RelBelow(const std::string& root, const std::string& path) {
  const std::string r = pathx::Clean(root), p = pathx::Clean(path);
  if (!fsutil::IsUnderBase(r, p) || p == r) return {};
  return p.substr(r.size() + (r == "/" ? 0 : 1));
}

bool IsSidecarOrScript(const std::string& root, const std::string& path) {
  const std::string rel = RelBelow(root, path);
  return !rel.empty() && (IsPiLifecycleSidecarRel(rel) || IsPiRunnableScriptsRel(rel));
}

// The executor runs these for every removal the planner anchored.
const framework::AnchoredRemovalSteps kAnchoredSteps{RecheckPiRemoval, ExecuteAnchoredRemoval};

}  // namespace

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent&, const std::string& root,
                    const framework::UninstallScope&) {
  const std::string& kit = plan.kitName;
  const std::string dir = pathx::Clean(root);
  auto roots = ProjectPiNativeRoots(dir, kit);
  if (!roots.ok()) return roots.error();
  const bool project = roots->ok;
  std::string profile;
  if (project) {
    if (Error e = ValidateProjectPiExtensionRoot(dir, kit)) return e;
  } else {
    auto authorized = AuthorizePiProfileForLifecycle(dir);
    if (!authorized.ok()) return Errorf("kit uninstall: {}", authorized.error());
    if (authorized->empty())
      return Error::New(
          fmt::format("kit uninstall: {} is not a global Pi extension root", strutil::Quote(dir)));
    profile = *authorized;
  }

  // Sidecars and runnable scripts are the native index's to decide, not
  // the install manifest's.
  std::set<std::string> sidecars;
  for (auto* list : {&plan.removable, &plan.preserved}) {
    auto keep = std::stable_partition(list->begin(), list->end(), [&](const std::string& p) {
      return !IsSidecarOrScript(dir, p);
    });
    for (auto it = keep; it != list->end(); ++it) sidecars.insert(pathx::Clean(*it));
    list->erase(keep, list->end());
  }

  // What the other kits of the same extensions folder record: a path one of
  // them records at the content it has now stays theirs.
  auto claims = ReadSiblingNativeIndexClaims(dir, nullptr);
  const bool claims_known = claims.ok();
  if (!claims_known)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: the ownership records of another Pi kit beside {} cannot be read ({}); "
        "every recorded native file of {} is kept",
        dir, claims.error().Message(), kit));
  framework::NativeIndexRules rules;
  rules.strict = !project;
  rules.validate = [&](const std::string& path) -> Error {
    if (project) return ValidateProjectPiNativePath(path, *roots, kit);
    if (Error e = ValidateGlobalPiNativePath(path, profile, kit))
      return Errorf("kit uninstall: validate global Pi native path {}: {}", strutil::Quote(path), e);
    return {};
  };
  rules.sibling_owned = [&](const std::string& path, const std::string& hash) {
    if (!claims_known) return true;
    auto c = claims->find(path);
    if (c == claims->end()) return false;
    return hash.empty() || c->second.count(hash) != 0;
  };
  auto recorded = framework::ClassifyRecordedNativePaths(plan, dir, rules);
  if (!recorded.ok()) return recorded.error();
  for (const std::string& s : sidecars)
    if (recorded->count(s) == 0 &&
        std::find(plan.preserved.begin(), plan.preserved.end(), s) == plan.preserved.end())
      plan.preserved.push_back(s);

  // Each removal is anchored to its native root: the file goes only while
  // that root is still the folder seen now.
  std::string resolved_profile;
  if (!project) {
    auto r = ResolveThroughExistingAncestor(profile);
    if (!r.ok())
      return Errorf("kit uninstall: resolve Pi profile {}: {}", strutil::Quote(profile), r.error());
    resolved_profile = *r;
  }
  for (const std::string& path : plan.removable) {
    const std::string clean = pathx::Clean(path);
    std::string hash;
    auto rec = recorded->find(clean);
    if (rec != recorded->end()) {
      hash = rec->second;
    } else {
      auto proof = plan.proofs.find(clean);
      if (proof != plan.proofs.end()) {
        hash = proof->second.hash;
      } else {
        auto now = framework::HashPath(clean);
        if (!now.ok())
          return Errorf("kit uninstall: hash Pi extension path {}: {}", strutil::Quote(clean),
                        now.error());
        hash = *now;
      }
    }
    std::string anchor;
    if (project) {
      if (Error e = ValidateProjectPiRemovalPath(dir, *roots, kit, clean)) return e;
      auto a = PiNativeAnchorRoot(clean, dir, *roots);
      if (!a.ok()) return a.error();
      anchor = *a;
    } else {
      if (Error e = ValidateGlobalPiRemovalPath(dir, kit, clean)) return e;
      anchor = fsutil::IsUnderBase(dir, clean) ? dir : resolved_profile;
    }
    auto d = PlanPiAnchoredRemoval(anchor, clean, hash);
    if (!d.ok()) return d.error();
    plan.anchoredRemovals[clean] = std::move(d).value();
    plan.anchoredSteps = &kAnchoredSteps;
  }

  // The folders the removals empty go, up to (not with) the native roots.
  if (project) {
    for (const std::string& r :
         {roots->skills, roots->rules, roots->agents, roots->prompts, pathx::Dir(roots->runner)})
      if (!r.empty()) plan.nativeCleanupRoots.push_back(pathx::Clean(r));
  } else {
    for (const char* area : {"skills", "rules", "agents", "prompts", "extensions"})
      plan.nativeCleanupRoots.push_back(pathx::Join({resolved_profile, area}));
  }
  return {};
}

}  // namespace zv::pi
