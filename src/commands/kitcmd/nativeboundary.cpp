/*
 * Works out which runtime folders a forced refresh may change and judges single recorded paths
 * against them. The routes are resolved twice, once for mutation roots and once for validation
 * anchors, and Pi's routes once more by themselves so that Pi's naming rules apply to Pi's roots
 * alone. A NativeRuntimePathCheck then takes a path through the Pi profile guard, the mutation
 * roots, the no-link walk from an anchor and lastly the Pi name checks, stopping at the first
 * error. The boundary has to be resolved before a check is made, because the check only keeps a
 * reference to it.
 */
#include "commands/kitcmd/nativeboundary.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/adapter/abspath.h"
#include "adapters/adapter/behaviour.h"
#include "adapters/adapter/emit.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/kitcmd/projectroute.h"
#include "core/kitsource/kitsource.h"
#include "state/backups/store.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/nativepaths.h"

namespace zv::kitcmd {

namespace {

// The equality test comes first so that a root counts as inside itself, whatever pathWithinRoot
// answers for equal paths.
bool AtOrBelow(const std::string& path, const std::string& root) {
  return pathx::Clean(path) == pathx::Clean(root) || installtxn::pathWithinRoot(path, root);
}

// The minimal set that covers the paths: a path inside another is dropped.
std::vector<std::string> MinimalCover(std::vector<std::string> paths) {
  // Sorting puts a folder ahead of what lies in it, which the loop needs because it compares a
  // path only with those already kept: /a, /a/b, /c becomes /a, /c.
  paths = installtxn::sortedUniquePaths(paths);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    bool covered = false;
    for (const std::string& o : out)
      if (AtOrBelow(p, o)) covered = true;
    if (!covered) out.push_back(p);
  }
  return out;
}

// Gathers what the emitters declare for global installs: anchors when validation is set, mutation
// paths otherwise. The first emitter that fails ends the whole lookup, so a partial list is never
// returned.
Result<std::vector<std::string>> EmitterGlobalPaths(const std::vector<std::string>& targets,
                                                    bool validation, const EmitterLookup& lookup) {
  std::vector<std::string> out;
  for (const std::string& t : targets) {
    std::shared_ptr<adapter::Emitter> e = lookup(t);
    auto* g = dynamic_cast<const adapter::GlobalMutationPathsEmitter*>(e.get());
    // A null emitter and one without the global-paths interface both end up here as a null cast,
    // and add nothing.
    if (g == nullptr) continue;
    auto paths = validation ? g->GlobalMutationAnchors() : g->GlobalMutationPaths();
    if (!paths.ok()) return paths.error();
    out.insert(out.end(), paths->begin(), paths->end());
  }
  return MinimalCover(std::move(out));
}

// One Pi leaf check of kind kind ("skills", "rules", "agents", "prompts").
Error PiLeafCheck(const std::string& kind, const std::string& path, const std::string& profile,
                  const std::vector<std::string>& roots, const std::string& kit) {
  for (const std::string& r : roots) {
    // The root's last name must be the kind itself, so a path below a root of another kind is left
    // to the call for that kind.
    if (pathx::Base(r) != kind || !installtxn::pathWithinRoot(path, r)) continue;
    const std::string parent = pathx::Dir(r);
    // The empty test matters: without an authorised profile no root may be taken for a global one.
    const bool global = !profile.empty() && pathx::Clean(parent) == pathx::Clean(profile);
    const bool project = pathx::Base(parent) == ".pi";
    // A folder that merely shares the name, such as skills outside both a .pi folder and the
    // profile, isn't held to Pi's naming.
    if (!global && !project) continue;
    if (global) {
      // A global profile leaf must sit in an owned skill folder or carry an
      // owned file name, like the project ones.
      auto rel_r = pathx::Rel(r, pathx::Clean(path));
      const std::string rel = rel_r.ok() ? *rel_r : std::string();
      // For zv-a/SKILL.md this is zv-a; without a slash, find gives npos and the whole name is
      // taken.
      const std::string first = rel.substr(0, rel.find('/'));
      if (kind == "skills" && !pi::IsOwnedSkillDirName(first)) {
        return Error::New(fmt::format("pi skill path {} is not an owned profile skills/zv-* leaf",
                                      strutil::Quote(path)));
      }
      // Rules are flat files, so a slash in the relative path is refused. An empty kit is refused
      // too, since the owned name contains the kit.
      if (kind == "rules" && (rel.find('/') != std::string::npos || kit.empty() ||
                              !pi::IsOwnedRuleFileName(kit, rel))) {
        return Error::New(fmt::format(
            "pi rule path {} is not an owned zv-<kit>-*.md profile rule file", strutil::Quote(path)));
      }
      if (kind == "agents" && (rel.find('/') != std::string::npos ||
                               !pi::IsOwnedAgentFileName(kit, rel))) {
        return Error::New(fmt::format(
            "pi agent path {} is not an owned Explore.md, Plan.md, or zv-<kit>-*.md profile agent "
            "file",
            strutil::Quote(path)));
      }
      if (kind == "prompts" &&
          (rel.find('/') != std::string::npos || !pi::IsOwnedPromptFileName(rel))) {
        return Error::New(fmt::format("pi prompt path {} is not an owned zv-*.md profile prompt",
                                      strutil::Quote(path)));
      }
      // The first root that fits decides; later roots are not consulted.
      return {};
    }
    // From /w/.pi/skills the parent is /w/.pi and the project folder /w, which the ownership
    // checks below take along with the root.
    const std::string proj = pathx::Dir(parent);
    if (kind == "skills") {
      if (Error e = pi::ValidateOwnedProjectSkillPath(path, r, proj))
        return Errorf("pi skill path {} is not an owned project .pi/skills/zv-* leaf: {}",
                      strutil::Quote(path), e);
    } else if (kind == "rules") {
      if (kit.empty())
        return Error::New(fmt::format("pi rule path {} is not a flat owned zv-<kit>-*.md leaf",
                                      strutil::Quote(path)));
      if (Error e = pi::ValidateOwnedProjectRulePath(path, r, proj, kit))
        return Errorf("pi rule path {} is not a flat owned zv-<kit>-*.md leaf: {}",
                      strutil::Quote(path), e);
    } else if (kind == "prompts") {
      if (Error e = pi::ValidateOwnedProjectPromptPath(path, r, proj))
        return Errorf("pi prompt path {} is not an owned project .pi/prompts/zv-*.md leaf: {}",
                      strutil::Quote(path), e);
    } else if (Error e = pi::ValidateOwnedProjectAgentPath(path, r, proj, kit)) {
      return Errorf("pi agent path {} is not an owned Explore.md, Plan.md, or zv-<kit>-*.md leaf: {}",
                    strutil::Quote(path), e);
    }
    return {};
  }
  // No root of this kind holds the path, so this check has no objection; the roots and anchors
  // were tested before it.
  return {};
}

// Checks that a path in a Pi extensions folder belongs to the agent runner or to a hooks extension
// of the right kit. Like PiLeafCheck, it lets the first fitting root decide and accepts a path
// that no root fits.
Error PiExtensionCheck(const std::string& path, const std::string& profile,
                       const std::vector<std::string>& roots, const std::string& kit) {
  for (const std::string& r : roots) {
    std::string ext;
    if (pathx::Base(r) == "extensions") {
      ext = pathx::Clean(r);
    } else if (pathx::Base(pathx::Dir(r)) == "extensions") {
      // A root may be one extension instead of the whole folder:
      // /w/.pi/extensions/zolvane-hooks-web gives /w/.pi/extensions, so both forms are judged
      // alike from here on.
      ext = pathx::Dir(pathx::Clean(r));
    } else {
      continue;
    }
    if (!installtxn::pathWithinRoot(path, ext)) continue;
    const std::string parent = pathx::Dir(ext);
    const bool global = !profile.empty() && parent == pathx::Clean(profile);
    if (!global && pathx::Base(parent) != ".pi") continue;
    auto rel = pathx::Rel(ext, pathx::Clean(path));
    if (!rel.ok() || *rel == "." || strutil::HasPrefix(*rel, "..")) return {};
    const std::string first = rel->substr(0, rel->find('/'));
    const std::string ext_dir = pathx::Join({ext, first});
    // The runner's folder name carries no kit, so it has to be handled before the hooks prefix is
    // demanded.
    if (first == "zolvane-agent") {
      if (global) return {};
      return pi::ValidateOwnedProjectAgentRunnerPath(path, ext_dir, pathx::Dir(parent));
    }
    constexpr std::string_view kHooks = "zolvane-hooks-";
    // The size test refuses the bare prefix, which would name no kit.
    if (!strutil::HasPrefix(first, kHooks) || first.size() == kHooks.size()) {
      return Error::New(fmt::format("pi extension path {} is under unowned extension {}",
                                    strutil::Quote(path), strutil::Quote(first)));
    }
    const std::string owner = first.substr(kHooks.size());
    // zolvane-hooks-web has the owner web and is refused when the selected kit is another. With no
    // kit selected there is nothing to compare, and only the form of the identifier is tested
    // below.
    if (!kit.empty() && owner != kit) {
      return Error::New(fmt::format("pi extension path {} belongs to extension {}, not selected kit {}",
                                    strutil::Quote(path), strutil::Quote(first),
                                    strutil::Quote(kit)));
    }
    if (!kitsource::IsValidKitID(owner)) {
      return Error::New(fmt::format("pi extension path {} has invalid kit identifier {}",
                                    strutil::Quote(path), strutil::Quote(owner)));
    }
    return {};
  }
  return {};
}

}  // namespace

const Error& ErrOutsideMutationRoots() {
  // A function-local static gives every caller the same error object, created on first use.
  static const Error e = Error::Sentinel("path is outside the resolved runtime mutation roots");
  return e;
}

// Joins two sources: what emitters declare for global targets, and what each route's target
// behaviour adds for global and project routes alike. The validation flag must reach both, or
// roots and anchors would mix.
Result<std::vector<std::string>> ResolvedNativeRuntimeBoundary(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool validation,
    const EmitterLookup& lookup) {
  auto home = backups::UserHomeDir();
  if (!home.ok()) return home.error();
  std::vector<std::string> global_targets;
  // A route without a project folder is a global one; only those targets are put to the emitters.
  for (const auto& r : routes)
    if (r.ProjectDir.empty()) global_targets.push_back(r.Target);
  auto declared = EmitterGlobalPaths(global_targets, validation, lookup);
  if (!declared.ok()) return declared.error();
  std::vector<std::string> out = std::move(declared).value();
  for (const auto& r : routes) {
    const auto roots = adapter::BehaviourOf(r.Target).native_mutation_roots;
    if (roots == nullptr) continue;
    auto more = roots(r, validation, *home);
    if (!more.ok()) return more.error();
    out.insert(out.end(), more->begin(), more->end());
  }
  std::vector<std::string> abs;
  for (const std::string& e : out) {
    // Blank entries are dropped before they are made absolute, so that a blank never turns into a
    // root.
    if (strutil::TrimSpace(e).empty()) continue;
    auto a = adapter::AbsPath(e);
    if (!a.ok()) return Errorf("resolve native runtime root {}: {}", e, a.error());
    abs.push_back(*a);
  }
  return installtxn::sortedUniquePaths(abs);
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
  // Resolving the Pi routes alone keeps other targets' roots out of piRoots. Without a Pi route
  // the list stays empty and the Pi name checks have nothing to loop over.
  std::vector<installtxn::InstallTargetRoute> pi_routes;
  for (const auto& r : routes)
    if (r.Target == "pi") pi_routes.push_back(r);
  if (!pi_routes.empty()) {
    auto pi_roots = ResolvedNativeRuntimeBoundary(pi_routes, false, lookup);
    if (!pi_roots.ok()) return Errorf("init: --force: resolve Pi mutation roots: {}", pi_roots.error());
    b.piRoots = std::move(pi_roots).value();
  }
  b.mutationRoots = std::move(roots).value();
  b.validationAnchors = std::move(anchors).value();
  return b;
}

Result<std::string> AuthorizePiProfileForRoots(const std::vector<std::string>& roots) {
  auto dirs = pi::CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  // An empty string is a valid answer, not a failure: no Pi profile may be changed.
  if (dirs->empty()) return std::string();
  const std::string profile = pathx::Clean(dirs->front());
  for (const std::string& r : roots)
    if (AtOrBelow(r, profile)) return profile;
  return std::string();
}

// The first root with a valid identifier wins: a root ending in zolvane-hooks-web gives web. Names
// with an empty or invalid rest are passed over.
std::string KitNameFromPiExtensionRoots(const std::vector<std::string>& roots) {
  constexpr std::string_view kHooks = "zolvane-hooks-";
  for (const std::string& r : roots) {
    const std::string base = pathx::Base(pathx::Clean(r));
    if (!strutil::HasPrefix(base, kHooks)) continue;
    std::string rest = base.substr(kHooks.size());
    if (!rest.empty() && kitsource::IsValidKitID(rest)) return rest;
  }
  return {};
}

NativeRuntimePathCheck::NativeRuntimePathCheck(const NativeRuntimeBoundary& b) : boundary_(b) {
  auto profile = AuthorizePiProfileForRoots(b.mutationRoots);
  if (!profile.ok()) {
    // A constructor can't return an Error, so the failure is kept and Validate hands it out at
    // every call.
    profileError_ = profile.error();
    return;
  }
  profile_ = std::move(profile).value();
  LookUpProfiles();
}

NativeRuntimePathCheck::NativeRuntimePathCheck(const NativeRuntimeBoundary& b,
                                               const std::string& profile)
    : boundary_(b), profile_(profile) {
  LookUpProfiles();
}

void NativeRuntimePathCheck::LookUpProfiles() {
  auto dirs = pi::CodingAgentDirs();
  if (!dirs.ok()) {
    profileError_ = dirs.error();
    return;
  }
  profiles_ = std::move(dirs).value();
  // The guard is made only once the profiles are listed. Validate relies on this: it dereferences
  // guard_ only after finding profileError_ empty.
  guard_.emplace(profile_);
}

Error NativeRuntimePathCheck::Validate(const std::string& path_in, const std::string& kit_in) const {
  if (profileError_) return profileError_;
  const NativeRuntimeBoundary& b = boundary_;
  const std::string path = pathx::Clean(path_in);
  std::string kit(strutil::TrimSpace(kit_in));
  // A blank kit is filled in from the Pi roots. It may still be empty afterwards, and then Pi rule
  // files are refused.
  if (kit.empty()) kit = KitNameFromPiExtensionRoots(b.piRoots);
  bool in_pi = false;
  for (const std::string& d : profiles_)
    if (AtOrBelow(path, d)) in_pi = true;
  const bool authorized = installtxn::pathAuthorizedByMutationRoots(path, b.mutationRoots);
  // A relative path is refused as such before the profiles are weighed,
  // whatever they are.
  auto reject = [&]() -> Error {
    if (!pathx::IsAbs(path)) return Errorf("path is not absolute: {}", strutil::Quote(path));
    return guard_->RejectResolvingAnew(path);
  };
  if (in_pi) {
    if (profile_.empty()) return reject();
    // A new error with the sentinel's text, whereas the branch below returns the sentinel itself.
    // Callers test for the sentinel, so keep the two apart.
    if (!authorized) return Error::New(ErrOutsideMutationRoots().Message());
  } else {
    // The guard goes ahead of the roots test, so a path it refuses gets that error and not the one
    // callers test for.
    if (Error e = reject()) return e;
    if (!authorized) return ErrOutsideMutationRoots();
  }
  std::string anchor;
  // Starting at the broadest anchor makes the no-link walk cover as many parent folders as the
  // anchors allow.
  if (auto broad = installtxn::broadestContainingRoot(path, b.validationAnchors)) {
    anchor = *broad;
  } else {
    // A path that no anchor contains may still be an anchor itself, and then the walk starts at
    // the path.
    bool is_anchor = false;
    for (const std::string& a : b.validationAnchors)
      if (pathx::Clean(a) == path) is_anchor = true;
    if (!is_anchor) return Error::New("path is outside the resolved runtime validation anchors");
    anchor = path;
  }
  if (Error e = fsutil::ValidateNoLinkPath(anchor, path, false)) return e;
  for (const char* kind : {"skills", "rules", "agents", "prompts"})
    if (Error e = PiLeafCheck(kind, path, profile_, b.piRoots, kit)) return e;
  return PiExtensionCheck(path, profile_, b.piRoots, kit);
}

// Looks the profiles up anew at each call; a loop over many paths should keep one
// NativeRuntimePathCheck.
Error ValidateNativeRuntimePath(const std::string& path, const NativeRuntimeBoundary& b,
                                const std::string& kit) {
  return NativeRuntimePathCheck(b).Validate(path, kit);
}

Error ValidateNativeRuntimePathForPiProfile(const std::string& path, const std::string& profile,
                                            const NativeRuntimeBoundary& b,
                                            const std::string& kit) {
  return NativeRuntimePathCheck(b, profile).Validate(path, kit);
}

}  // namespace zv::kitcmd
