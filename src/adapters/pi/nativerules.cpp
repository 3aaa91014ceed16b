/*
 * Rules on whether a recorded native path inside Pi's folders may be touched, and on which Pi
 * profile a run may change. NativePathRules resolves that profile and the list of profiles once
 * and hands both, with Pi's own roots, to a PiPathRules object. Admit there judges by location and
 * authorization, while Owned judges by name, running the leaf check for four kinds of file and
 * then the extension check. In both checks the first root that covers the path decides, and a path
 * that no root covers gets no error.
 */
#include "adapters/pi/nativerules.h"

#include <fmt/format.h>

#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/anchor.h"

namespace zv::pi {

namespace {

// The root itself counts as inside, compared in cleaned form, so that case does not depend on how
// PathWithinRoot treats equal paths.
bool AtOrBelow(const std::string& path, const std::string& root) {
  return pathx::Clean(path) == pathx::Clean(root) || installtxn::PathWithinRoot(path, root);
}

// One Pi leaf check of kind kind ("skills", "rules", "agents", "prompts").
Error PiLeafCheck(const std::string& kind, const std::string& path, const std::string& profile,
                  const std::vector<std::string>& roots, const std::string& kit) {
  for (const std::string& r : roots) {
    if (pathx::Base(r) != kind || !installtxn::PathWithinRoot(path, r)) continue;
    const std::string parent = pathx::Dir(r);
    // An empty profile means that no profile is open to this run, so no root counts as global
    // then. A root that is neither in the open profile nor under a .pi folder is skipped.
    const bool global = !profile.empty() && pathx::Clean(parent) == pathx::Clean(profile);
    const bool project = pathx::Base(parent) == ".pi";
    if (!global && !project) continue;
    if (global) {
      // A global profile leaf must sit in an owned skill folder or carry an
      // owned file name, like the project ones.
      auto rel_r = pathx::Rel(r, pathx::Clean(path));
      const std::string rel = rel_r.ok() ? *rel_r : std::string();
      // For "zv-x/scripts/a.sh" the slash is at index 4 and first is "zv-x". Without a slash find
      // gives npos and first is the whole of rel. An unrelatable path leaves both empty.
      const std::string first = rel.substr(0, rel.find('/'));
      // A skill is judged by its top folder, so files at any depth below it pass. The other three
      // kinds must lie directly in their folder, hence their test for a slash.
      if (kind == "skills" && !IsOwnedSkillDirName(first)) {
        return Error::New(fmt::format("pi skill path {} is not an owned profile skills/zv-* leaf",
                                      strutil::Quote(path)));
      }
      // A rule name can be judged only against a kit, so an empty kit is refused before the name
      // test.
      if (kind == "rules" && (rel.find('/') != std::string::npos || kit.empty() ||
                              !IsOwnedRuleFileName(kit, rel))) {
        return Error::New(fmt::format(
            "pi rule path {} is not an owned zv-<kit>-*.md profile rule file", strutil::Quote(path)));
      }
      if (kind == "agents" && (rel.find('/') != std::string::npos ||
                               !IsOwnedAgentFileName(kit, rel))) {
        return Error::New(fmt::format(
            "pi agent path {} is not an owned Explore.md, Plan.md, or zv-<kit>-*.md profile agent "
            "file",
            strutil::Quote(path)));
      }
      if (kind == "prompts" &&
          (rel.find('/') != std::string::npos || !IsOwnedPromptFileName(rel))) {
        return Error::New(fmt::format("pi prompt path {} is not an owned zv-*.md profile prompt",
                                      strutil::Quote(path)));
      }
      return {};
    }
    // With r "/w/.pi/rules", parent is "/w/.pi" and proj is "/w", the project folder the
    // validators measure from.
    const std::string proj = pathx::Dir(parent);
    if (kind == "skills") {
      if (Error e = ValidateOwnedProjectSkillPath(path, r, proj))
        return Errorf("pi skill path {} is not an owned project .pi/skills/zv-* leaf: {}",
                      strutil::Quote(path), e);
    } else if (kind == "rules") {
      if (kit.empty())
        return Error::New(fmt::format("pi rule path {} is not a flat owned zv-<kit>-*.md leaf",
                                      strutil::Quote(path)));
      if (Error e = ValidateOwnedProjectRulePath(path, r, proj, kit))
        return Errorf("pi rule path {} is not a flat owned zv-<kit>-*.md leaf: {}",
                      strutil::Quote(path), e);
    } else if (kind == "prompts") {
      if (Error e = ValidateOwnedProjectPromptPath(path, r, proj))
        return Errorf("pi prompt path {} is not an owned project .pi/prompts/zv-*.md leaf: {}",
                      strutil::Quote(path), e);
    } else if (Error e = ValidateOwnedProjectAgentPath(path, r, proj, kit)) {
      // Agents are the one kind left of the four that Owned passes. A fifth kind would be held to
      // the agent rule here.
      return Errorf("pi agent path {} is not an owned Explore.md, Plan.md, or zv-<kit>-*.md leaf: {}",
                    strutil::Quote(path), e);
    }
    return {};
  }
  return {};
}

// A root may be the extensions folder or one extension in it, and both are reduced to the folder:
// "/w/.pi/extensions/zolvane-hooks-a" gives ext "/w/.pi/extensions".
Error PiExtensionCheck(const std::string& path, const std::string& profile,
                       const std::vector<std::string>& roots, const std::string& kit) {
  for (const std::string& r : roots) {
    std::string ext;
    if (pathx::Base(r) == "extensions") {
      ext = pathx::Clean(r);
    } else if (pathx::Base(pathx::Dir(r)) == "extensions") {
      ext = pathx::Dir(pathx::Clean(r));
    } else {
      continue;
    }
    // Tested against the whole folder even when the root names one extension, so a path in a
    // sibling extension reaches the owner test below instead of being passed over.
    if (!installtxn::PathWithinRoot(path, ext)) continue;
    const std::string parent = pathx::Dir(ext);
    const bool global = !profile.empty() && parent == pathx::Clean(profile);
    if (!global && pathx::Base(parent) != ".pi") continue;
    auto rel = pathx::Rel(ext, pathx::Clean(path));
    if (!rel.ok() || *rel == "." || strutil::HasPrefix(*rel, "..")) return {};
    const std::string first = rel->substr(0, rel->find('/'));
    const std::string ext_dir = pathx::Join({ext, first});
    // The runner is shared between kits, so no owner test applies to it.
    if (first == "zolvane-agent") {
      if (global) return {};
      return ValidateOwnedProjectAgentRunnerPath(path, ext_dir, pathx::Dir(parent));
    }
    constexpr std::string_view kHooks = "zolvane-hooks-";
    if (!strutil::HasPrefix(first, kHooks) || first.size() == kHooks.size()) {
      return Error::New(fmt::format("pi extension path {} is under unowned extension {}",
                                    strutil::Quote(path), strutil::Quote(first)));
    }
    const std::string owner = first.substr(kHooks.size());
    // Without a selected kit another kit's extension is accepted as long as its identifier is
    // valid.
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

class PiPathRules : public framework::NativePathRules {
 public:
  PiPathRules(std::string profile, std::vector<std::string> profiles, std::vector<std::string> roots)
      : profile_(std::move(profile)),
        profiles_(std::move(profiles)),
        roots_(std::move(roots)),
        guard_(profile_) {}

  // A path in a Pi profile is Pi's to rule on: refused unless it is the
  // profile this run may change, and then held to the mutation roots with
  // a refusal of its own. Any other path is only kept out of the profiles.
  Error Admit(const std::string& path, bool authorized, bool& decided) const override {
    bool in_pi = false;
    for (const std::string& d : profiles_)
      if (AtOrBelow(path, d)) in_pi = true;
    if (!in_pi) return guard_.RejectResolvingAnew(path);
    // Set before the outcome is known, so refusals below count as Pi's decision too. For a path
    // outside the profiles the flag stays as the caller left it.
    decided = true;
    if (profile_.empty()) return guard_.RejectResolvingAnew(path);
    // Reuses the shared error's text in a new error.
    if (!authorized) return Error::New(framework::ErrOutsideMutationRoots().Message());
    return {};
  }

  Error Owned(const std::string& path, const std::string& kit_in) const override {
    // When the roots name no kit either, the kit stays empty: rules are then refused and extension
    // owners are not compared.
    const std::string kit = kit_in.empty() ? KitNameFromExtensionRoots(roots_) : kit_in;
    for (const char* kind : {"skills", "rules", "agents", "prompts"})
      if (Error e = PiLeafCheck(kind, path, profile_, roots_, kit)) return e;
    return PiExtensionCheck(path, profile_, roots_, kit);
  }

 private:
  std::string profile_;
  std::vector<std::string> profiles_;  // every Pi profile, as CodingAgentDirs lists them
  std::vector<std::string> roots_;     // the mutation roots Pi's own routes contributed
  // Must stay declared after profile_, because members are initialised in declaration order and
  // guard_ is built from profile_, not from the moved-from parameter.
  ProfileGuard guard_;
};

}  // namespace

Result<std::string> AuthorizeProfileForRoots(const std::vector<std::string>& roots,
                                             bool refuse_foreign) {
  auto dirs = CodingAgentDirs();
  if (!dirs.ok())
    return refuse_foreign ? Errorf("resolve global Pi profile: {}", dirs.error()) : dirs.error();
  if (dirs->empty()) return std::string();
  if (refuse_foreign) {
    const std::string& primary = dirs->front();
    for (const std::string& root : roots) {
      if (strutil::TrimSpace(root).empty()) continue;
      auto global = IsGlobalCodingAgentPath(root);
      if (!global.ok()) return Errorf("resolve global Pi profile: {}", global.error());
      if (!*global) continue;
      if (Error e = RejectForeignCodingAgentPath(root, primary); e) return e;
      return primary;
    }
    return std::string();
  }
  // Cleaned here, while the refuse_foreign branch returns the folder as listed, so callers must
  // clean before comparing.
  const std::string profile = pathx::Clean(dirs->front());
  for (const std::string& r : roots)
    if (AtOrBelow(r, profile)) return profile;
  return std::string();
}

// The root "/w/.pi/extensions/zolvane-hooks-alpha" gives "alpha". A root whose rest is empty or
// not a valid kit id is passed over and the search goes on.
std::string KitNameFromExtensionRoots(const std::vector<std::string>& roots) {
  constexpr std::string_view kHooks = "zolvane-hooks-";
  for (const std::string& r : roots) {
    const std::string base = pathx::Base(pathx::Clean(r));
    if (!strutil::HasPrefix(base, kHooks)) continue;
    std::string rest = base.substr(kHooks.size());
    if (!rest.empty() && kitsource::IsValidKitID(rest)) return rest;
  }
  return {};
}

Result<std::shared_ptr<const framework::NativePathRules>> NativePathRules(
    const std::vector<std::string>& mutation_roots, const std::vector<std::string>& own_roots) {
  auto profile = AuthorizeProfileForRoots(mutation_roots);
  if (!profile.ok()) return profile.error();
  auto dirs = CodingAgentDirs();
  // A failed lookup must not pass for an empty list, or Admit would take paths inside a Pi profile
  // for paths outside Pi.
  if (!dirs.ok()) return dirs.error();
  return std::shared_ptr<const framework::NativePathRules>(std::make_shared<PiPathRules>(
      std::move(profile).value(), std::move(dirs).value(), own_roots));
}

}  // namespace zv::pi
