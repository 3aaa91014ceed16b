// The uninstall plan of a Pi lifecycle folder. A Pi kit's records live in
// its hook extension folder, inside the profile Pi itself reads, so every
// file the plan removes is checked against the area of the profile (or of
// the project's .pi) it lies in, only the primary profile is ever changed,
// and each removal is anchored below its native root.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/kituninstall/evidence.h"
#include "commands/kituninstall/runtimeplans.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/links.h"

namespace zv::kituninstall {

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

}  // namespace

Result<std::map<std::string, std::string>> ClassifyRecordedNativePaths(Plan& plan,
                                                                      const std::string& root,
                                                                      const NativeIndexRules& rules) {
  std::map<std::string, std::string> out;
  auto recorded = ReadNativeSkillIndex(root, rules.strict);
  if (!recorded.ok()) return recorded.error();
  auto hashes = ReadNativeSkillHashIndex(root, rules.strict);
  if (!hashes.ok()) return hashes.error();
  int64_t unreadable = 0;
  std::set<std::string> seen;
  for (const std::string& raw : *recorded) {
    const std::string clean = pathx::Clean(raw);
    if (!seen.insert(clean).second) continue;
    if (rules.skip && rules.skip(clean)) continue;
    if (rules.validate) {
      if (Error e = rules.validate(clean)) return e;
    }
    auto now = HashPath(clean);
    const std::string current = now.ok() ? *now : std::string();
    if (rules.sibling_owned && rules.sibling_owned(clean, current)) {
      plan.preserved.push_back(raw);
      continue;
    }
    auto rh = hashes->find(clean);
    if (rh == hashes->end() || rh->second.empty()) {
      if (rules.strict)
        return Error::New(fmt::format(
            "global native ownership for {} has no recorded hash; refusing removal",
            strutil::Quote(clean)));
      plan.preserved.push_back(raw);
      continue;
    }
    if (!now.ok()) {
      // A file that cannot be read cannot be shown to be the kit's.
      ++unreadable;
      plan.preserved.push_back(raw);
      continue;
    }
    if (current != rh->second) {
      plan.preserved.push_back(raw);
      continue;
    }
    if (rules.stale_owners) {
      const std::vector<std::string> stale = rules.stale_owners(clean);
      if (!stale.empty())
        plan.warnings.push_back(fmt::format(
            "kit uninstall: removing shared native file {} that {} still lists at an older "
            "version; refresh that kit to restore it",
            strutil::Quote(clean), strutil::Join(stale, ", ")));
    }
    plan.removable.push_back(clean);
    out[clean] = current;
  }
  if (unreadable > 0)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded file(s) of {} that cannot be read, so they cannot be "
        "shown to be unchanged",
        unreadable, root));
  return out;
}

Error PlanPiUninstall(const ctx::Context&, Plan& plan, const Intent&, const std::string& root) {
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
  auto claims = pi::ReadSiblingNativeIndexClaims(dir, nullptr);
  const bool claims_known = claims.ok();
  if (!claims_known)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: the ownership records of another Pi kit beside {} cannot be read ({}); "
        "every recorded native file of {} is kept",
        dir, claims.error().Message(), kit));
  NativeIndexRules rules;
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
  auto recorded = ClassifyRecordedNativePaths(plan, dir, rules);
  if (!recorded.ok()) return recorded.error();
  for (const std::string& s : sidecars)
    if (recorded->count(s) == 0 &&
        std::find(plan.preserved.begin(), plan.preserved.end(), s) == plan.preserved.end())
      plan.preserved.push_back(s);

  // Each removal is anchored to its native root: the file goes only while
  // that root is still the folder seen now.
  std::string resolved_profile;
  if (!project) {
    auto r = pi::ResolveThroughExistingAncestor(profile);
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
        auto now = HashPath(clean);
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

}  // namespace zv::kituninstall
