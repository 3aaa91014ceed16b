// Which Pi paths an uninstall may touch. A Pi kit's lifecycle folder lies
// inside the profile Pi itself reads (its hook extension folder), so every
// recorded path is checked against the area of the profile or project it
// falls in with the Pi adapter's owned-path validators, and only the
// primary profile is ever changed: a second profile is refused outright.
#include <fmt/format.h>

#include <functional>

#include "adapters/pi/paths.h"
#include "adapters/pi/uninstallplan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/paths.h"

namespace zv::pi {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Longer than prefix and starting with it, "\" read as "/".
bool RelBelow(std::string_view rel, std::string_view prefix) {
  const std::string p = strutil::ReplaceAll(std::string(rel), "\\", "/");
  return p.size() > prefix.size() && strutil::HasPrefix(p, prefix);
}

// Up("/w/app/.pi/skills", 2) gives "/w/app". The level counts used below follow the fixed folder
// layout, so moving a root means changing its count too.
std::string Up(const std::string& path, int levels) {
  std::string out = pathx::Clean(path);
  for (int i = 0; i < levels; ++i) out = pathx::Dir(out);
  return out;
}

// Equal to root or below it.
bool Inside(const std::string& root, const std::string& path) {
  return root == path || fsutil::IsUnderBase(root, path);
}

Result<std::string> ResolveProfile(const std::string& what) {
  auto r = ResolveThroughExistingAncestor(what);
  if (!r.ok()) return r.error();
  return pathx::Clean(*r);
}

}  // namespace

// Judges by the two last path parts alone and does not look at the disk.
bool IsExtensionLifecycleFolder(const std::string& root) {
  const std::string clean = pathx::Clean(root);
  return pathx::Base(pathx::Dir(clean)) == "extensions" &&
         strutil::HasPrefix(pathx::Base(clean), kExtensionPrefix);
}

bool IsPiLifecycleSidecarRel(std::string_view rel) {
  return RelBelow(rel, "sidecars/commands/") || RelBelow(rel, "sidecars/scripts/") ||
         RelBelow(rel, "sidecars/schemas/");
}

bool IsPiRunnableScriptsRel(std::string_view rel) { return RelBelow(rel, "scripts/"); }

// Three results: an error for a bad kit name, ok false when the folder does not have the project
// layout, and the filled roots otherwise. For "/w/app/.pi/extensions/" followed by the prefix and
// the kit, skills is "/w/app/.pi/skills".
Result<PiProjectRoots> ProjectPiNativeRoots(const std::string& lifecycle_dir,
                                            const std::string& kit) {
  PiProjectRoots out;
  const std::string dir = pathx::Clean(lifecycle_dir);
  const std::string extensions = pathx::Dir(dir);
  const std::string pi_dir = pathx::Dir(extensions);
  if (pathx::Base(dir) != std::string(kExtensionPrefix) + kit ||
      pathx::Base(extensions) != "extensions" || pathx::Base(pi_dir) != ".pi")
    return out;
  // Checked only after the layout matched, so a folder of another shape is answered with ok false
  // and not with an error.
  if (Error e = kitsource::KitID(kit).Validate(); e)
    return Error::New(fmt::format("kit uninstall: invalid Pi kit name {}", Q(kit)));
  out.ok = true;
  out.skills = pathx::Join({pi_dir, "skills"});
  out.rules = pathx::Join({pi_dir, "rules"});
  out.agents = pathx::Join({pi_dir, "agents"});
  out.prompts = pathx::Join({pi_dir, "prompts"});
  out.runner = pathx::Join({extensions, "zolvane-agent"});
  return out;
}

// The MCP file lies in the .pi folder, which is one level above the skills, rules and agents roots
// and two above the runner. The first root that is set decides; with none of them the result is
// empty.
std::string ProjectPiMCPPathFromRoots(const PiProjectRoots& roots) {
  for (const std::string* r : {&roots.skills, &roots.rules, &roots.agents}) {
    if (!r->empty()) return pathx::Join({pathx::Dir(pathx::Clean(*r)), "mcp.json"});
  }
  if (!roots.runner.empty()) return pathx::Join({Up(roots.runner, 2), "mcp.json"});
  return {};
}

std::string ProjectPiExtensionRootFromNativeRoots(const PiProjectRoots& roots,
                                                  const std::string& kit) {
  if (kit.empty()) return {};
  std::string pi_dir;
  for (const std::string* r : {&roots.skills, &roots.rules, &roots.agents}) {
    if (!r->empty()) {
      pi_dir = pathx::Dir(pathx::Clean(*r));
      break;
    }
  }
  if (pi_dir.empty() && !roots.runner.empty()) pi_dir = Up(roots.runner, 2);
  // Roots that do not lie in a folder named .pi give no extension root, and callers then leave out
  // the areas derived from it.
  if (pi_dir.empty() || pathx::Base(pi_dir) != ".pi") return {};
  return pathx::Join({pi_dir, "extensions", std::string(kExtensionPrefix) + kit});
}

// An empty string is not a failure: it means that the folder is blank or does not belong to a
// global profile. A global folder must belong to the active profile, and that profile is then
// returned.
Result<std::string> AuthorizePiProfileForLifecycle(const std::string& lifecycle_dir) {
  if (strutil::TrimSpace(lifecycle_dir).empty()) return std::string();
  auto global = IsGlobalCodingAgentPath(lifecycle_dir);
  if (!global.ok()) return Errorf("resolve global Pi profile: {}", global.error());
  if (!*global) return std::string();
  auto primary = ActiveCodingAgentDir();
  if (!primary.ok()) return Errorf("resolve global Pi profile: {}", primary.error());
  if (Error e = RejectForeignCodingAgentPath(lifecycle_dir, *primary); e) return e;
  return *primary;
}

// Resolves the profile and the path's parent, refuses foreign profiles and links, and then hands
// the path to the validator of the area it falls in. A path in none of the areas is refused, so a
// new kind of file needs a branch here.
Error ValidateGlobalPiNativePath(const std::string& path, const std::string& profile,
                                 const std::string& kit) {
  auto resolved = ResolveProfile(profile);
  if (!resolved.ok())
    return Errorf("kit uninstall: resolve Pi profile {}: {}", Q(profile), resolved.error());
  const std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean))
    return Error::New(fmt::format("kit uninstall: Pi native path is not absolute: {}", Q(path)));
  auto parent = ResolveProfile(pathx::Dir(clean));
  if (!parent.ok())
    return Errorf("kit uninstall: resolve Pi native path parent {}: {}", Q(pathx::Dir(clean)),
                  parent.error());
  // Only the parent is resolved and the last part is put back as written, so a link standing at
  // the path itself is not followed before the link check below sees it.
  const std::string checked = pathx::Join({*parent, pathx::Base(clean)});
  if (Error e = RejectForeignCodingAgentPath(checked, *resolved); e)
    return Errorf("kit uninstall: {}", e);
  if (Error e = fsutil::ValidateNoLinkPath(*resolved, checked, false); e)
    return Errorf("kit uninstall: unsafe Pi native path {}: {}", Q(path), e);

  const std::string& g = *resolved;
  auto wrap = [](Error e) -> Error {
    if (e) return Errorf("kit uninstall: {}", e);
    return {};
  };
  const std::string skills = pathx::Join({g, "skills"});
  const std::string rules = pathx::Join({g, "rules"});
  const std::string agents = pathx::Join({g, "agents"});
  const std::string prompts = pathx::Join({g, "prompts"});
  const std::string runner = pathx::Join({g, "extensions", "zolvane-agent"});
  const std::string ext =
      pathx::Join({g, "extensions", std::string(kExtensionPrefix) + kit});
  if (Inside(skills, checked)) return wrap(ValidateOwnedGlobalSkillPath(checked, skills, g));
  if (Inside(rules, checked))
    return wrap(ValidateOwnedGlobalRulePath(checked, rules, g, kit));
  if (Inside(agents, checked))
    return wrap(ValidateOwnedGlobalAgentPath(checked, agents, g, kit));
  if (Inside(prompts, checked))
    return wrap(ValidateOwnedGlobalPromptPath(checked, prompts, g));
  if (checked == pathx::Join({g, "mcp.json"})) return wrap(ValidateOwnedGlobalMCPPath(checked, g));
  if (Inside(runner, checked))
    return wrap(ValidateOwnedGlobalAgentRunnerPath(checked, runner, g));
  if (Inside(ext, checked)) {
    // The two subfolders have validators of their own and must be tried before the general rule
    // for the extension folder, which would accept their files without them.
    const std::string sidecars = pathx::Join({ext, "sidecars"});
    const std::string scripts = pathx::Join({ext, "scripts"});
    if (Inside(sidecars, checked))
      return wrap(ValidateOwnedGlobalSidecarPath(checked, sidecars, g));
    if (Inside(scripts, checked))
      return wrap(ValidateOwnedGlobalExtensionScriptsPath(checked, scripts, ext, g));
    auto rel = pathx::Rel(ext, checked);
    // Anything else strictly below this kit's extension folder is accepted; the folder itself,
    // which gives ".", is not.
    if (rel.ok() && *rel != "." && *rel != ".." && !strutil::HasPrefix(*rel, "../")) return {};
    return Error::New(fmt::format("kit uninstall: Pi native path {} is outside extension root {}",
                                  Q(path), Q(ext)));
  }
  return Error::New(fmt::format(
      "kit uninstall: Pi native path {} is outside profile skills, rules, agents, "
      "agent-runner, MCP, and selected kit extension roots",
      Q(path)));
}

// An empty profile means a project folder or a blank one, so it is refused here and never passed
// on as a profile.
Error ValidateGlobalPiRemovalPath(const std::string& lifecycle_dir, const std::string& kit,
                                  const std::string& path) {
  auto profile = AuthorizePiProfileForLifecycle(lifecycle_dir);
  if (!profile.ok()) return Errorf("kit uninstall: {}", profile.error());
  if (profile->empty())
    return Error::New(
        fmt::format("kit uninstall: {} is not a global Pi extension root", Q(lifecycle_dir)));
  return ValidateGlobalPiNativePath(path, *profile, kit);
}

// The counterpart for a project, driven by a table: the first area that holds the path decides,
// and its validator's answer is final, with no later area tried.
Error ValidateProjectPiNativePath(const std::string& path, const PiProjectRoots& roots,
                                  const std::string& kit) {
  const std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean))
    return Error::New(fmt::format("kit uninstall: Pi native path is not absolute: {}", Q(path)));
  // The empty profile says that no global profile is authorized for a project path.
  if (Error e = RejectForeignCodingAgentPath(clean, ""); e)
    return Errorf("kit uninstall: {}", e);
  // The path and each root are brought into the same canonical form before they are compared;
  // comparing a canonical path with a raw root could miss a match.
  auto cpath = installtxn::CanonicalEmitComparisonPath(clean);
  if (!cpath.ok())
    return Errorf("kit uninstall: resolve Pi native path {}: {}", Q(path), cpath.error());
  auto wrap = [](Error e) -> Error {
    if (e) return Errorf("kit uninstall: {}", e);
    return {};
  };
  struct Area {
    std::string root;
    bool equal;  // the path must be the root itself (a single file)
    const char* what;
    // Gets the canonical root, from which each check derives the project folder by climbing.
    std::function<Error(const std::string& root)> check;
  };
  // Derived from the roots and the kit, and empty if that is not possible; sidecars and scripts
  // then stay empty too, and the loop skips them.
  const std::string ext = ProjectPiExtensionRootFromNativeRoots(roots, kit);
  const std::string sidecars = ext.empty() ? "" : pathx::Join({ext, "sidecars"});
  const std::string scripts = ext.empty() ? "" : pathx::Join({ext, "scripts"});
  const std::string& p = *cpath;
  // The climbs all end at the project folder: from "/w/app/.pi/skills" two levels, from
  // "/w/app/.pi/extensions/zolvane-agent" three, and from a sidecars folder inside an extension
  // four.
  const std::vector<Area> areas = {
      {roots.skills, false, "project skills root",
       [&](const std::string& r) { return ValidateOwnedProjectSkillPath(p, r, Up(r, 2)); }},
      {roots.rules, false, "project rules root",
       [&](const std::string& r) { return ValidateOwnedProjectRulePath(p, r, Up(r, 2), kit); }},
      {roots.agents, false, "project agents root",
       [&](const std::string& r) {
         return ValidateOwnedProjectAgentPath(p, r, Up(r, 2), kit);
       }},
      {roots.prompts, false, "project prompts root",
       [&](const std::string& r) { return ValidateOwnedProjectPromptPath(p, r, Up(r, 2)); }},
      {roots.runner, false, "project agent runner root",
       [&](const std::string& r) {
         return ValidateOwnedProjectAgentRunnerPath(p, r, Up(r, 3));
       }},
      {ProjectPiMCPPathFromRoots(roots), true, "project MCP sidecar",
       [&](const std::string& r) { return ValidateOwnedProjectMCPPath(p, Up(r, 2)); }},
      {sidecars, false, "project lifecycle sidecar root",
       [&](const std::string& r) { return ValidateOwnedProjectSidecarPath(p, r, Up(r, 4)); }},
      {scripts, false, "project runnable scripts root",
       [&](const std::string& r) {
         const std::string e = pathx::Dir(r);
         return ValidateOwnedProjectExtensionScriptsPath(p, r, e, Up(e, 3));
       }},
  };
  for (const Area& a : areas) {
    // A blank root must be skipped before cleaning, as cleaning an empty path would turn it into a
    // real one.
    if (strutil::TrimSpace(a.root).empty()) continue;
    auto croot = installtxn::CanonicalEmitComparisonPath(pathx::Clean(a.root));
    if (!croot.ok())
      return Errorf("kit uninstall: resolve {} {}: {}", a.what, Q(a.root), croot.error());
    if (a.equal ? p == *croot : Inside(*croot, p)) return wrap(a.check(*croot));
  }
  return Error::New(fmt::format(
      "kit uninstall: Pi native path {} is outside project skills, rules, agents, prompts, agent-runner, "
      "MCP, lifecycle sidecar, and runnable scripts roots",
      Q(path)));
}

// Checks the folder itself before anything below it is considered: a real directory and no link,
// owned by the adapter, no link on the way from the project down, and the layout that fits the
// kit.
Error ValidateProjectPiExtensionRoot(const std::string& lifecycle_dir, const std::string& kit) {
  const std::string dir = pathx::Clean(lifecycle_dir);
  auto look = fsutil::Lstat(dir);
  if (!look.ok())
    return Errorf("kit uninstall: inspect Pi extension root {}: {}", Q(dir), look.error());
  if (look->IsSymlink() || !look->IsDir())
    return Error::New(
        fmt::format("kit uninstall: Pi extension root {} is not a real directory", Q(dir)));
  if (Error e = RejectForeignCodingAgentPath(dir, ""); e) return Errorf("kit uninstall: {}", e);
  // From "/w/app/.pi/extensions/x" three levels up is "/w/app".
  const std::string project = Up(dir, 3);
  if (Error e = ValidateOwnedProjectExtensionPath(dir, dir, project); e)
    return Errorf("kit uninstall: {}", e);
  if (Error e = fsutil::ValidateNoLinkPath(project, dir, false); e)
    return Errorf("kit uninstall: unsafe Pi extension root {}: {}", Q(dir), e);
  auto roots = ProjectPiNativeRoots(dir, kit);
  if (!roots.ok()) return roots.error();
  if (!roots->ok)
    return Error::New(fmt::format("kit uninstall: {} is not a project Pi extension root", Q(dir)));
  return {};
}

// Inside the lifecycle folder the extension validator decides, so files there other than sidecars
// and scripts can be accepted too; paths elsewhere must fall in one of the native areas.
Error ValidateProjectPiRemovalPath(const std::string& lifecycle_dir, const PiProjectRoots& roots,
                                   const std::string& kit, const std::string& path) {
  if (Error e = RejectForeignCodingAgentPath(path, ""); e)
    return Errorf("kit uninstall: {}", e);
  const std::string dir = pathx::Clean(lifecycle_dir);
  if (Inside(dir, pathx::Clean(path))) {
    if (Error e = ValidateOwnedProjectExtensionPath(pathx::Clean(path), dir, Up(dir, 3)); e)
      return Errorf("kit uninstall: {}", e);
    return {};
  }
  return ValidateProjectPiNativePath(path, roots, kit);
}

// Picks the folder from which the removal is anchored: the first root that holds the path, with
// the lifecycle folder tried last. The comparison uses canonical forms, but the root is returned
// in its own cleaned spelling.
Result<std::string> PiNativeAnchorRoot(const std::string& path, const std::string& lifecycle_dir,
                                       const PiProjectRoots& roots) {
  auto cpath = installtxn::CanonicalEmitComparisonPath(pathx::Clean(path));
  if (!cpath.ok())
    return Errorf("kit uninstall: resolve Pi native path {}: {}", Q(path), cpath.error());
  for (const std::string* r :
       {&roots.skills, &roots.rules, &roots.agents, &roots.prompts, &roots.runner,
        &lifecycle_dir}) {
    if (strutil::TrimSpace(*r).empty()) continue;
    auto croot = installtxn::CanonicalEmitComparisonPath(pathx::Clean(*r));
    if (!croot.ok())
      return Errorf("kit uninstall: resolve Pi ownership root {}: {}", Q(*r), croot.error());
    if (Inside(*croot, *cpath)) return pathx::Clean(*r);
  }
  const std::string mcp = ProjectPiMCPPathFromRoots(roots);
  if (!mcp.empty()) {
    auto cmcp = installtxn::CanonicalEmitComparisonPath(mcp);
    if (!cmcp.ok())
      return Errorf("kit uninstall: resolve project MCP sidecar {}: {}", Q(mcp), cmcp.error());
    // The MCP file has no root of its own, so its parent, the .pi folder, serves as the anchor.
    if (*cmcp == *cpath) return pathx::Dir(mcp);
  }
  return Error::New(
      fmt::format("kit uninstall: Pi native path {} is outside ownership roots", Q(path)));
}

// Fixes what ExecuteAnchoredRemoval later relies on: the canonical root, the path relative to it,
// the expected hash and the root's identity at this moment. With root "/w/app/.pi/skills" and path
// "/w/app/.pi/skills/zv-review/SKILL.md" the relative path is "zv-review/SKILL.md".
Result<framework::AnchoredRemoval> PlanPiAnchoredRemoval(const std::string& root, const std::string& path,
                                                const std::string& expected_hash) {
  auto croot = installtxn::CanonicalEmitComparisonPath(pathx::Clean(root));
  if (!croot.ok())
    return Errorf("kit uninstall: resolve Pi ownership root {}: {}", Q(root), croot.error());
  auto cpath = installtxn::CanonicalEmitComparisonPath(pathx::Clean(path));
  if (!cpath.ok())
    return Errorf("kit uninstall: resolve Pi native path {}: {}", Q(path), cpath.error());
  auto rel = pathx::Rel(*croot, *cpath);
  // The root itself, which gives ".", is refused along with paths outside it, since only something
  // below the root can be removed through it.
  if (!rel.ok() || *rel == "." || *rel == ".." || strutil::HasPrefix(*rel, "../"))
    return Error::New(fmt::format("kit uninstall: Pi native path {} is outside ownership root {}",
                                  Q(path), Q(root)));
  // Taken from the canonical root, the same path that is stored, because the executor compares
  // this identity with the folder it opens there.
  auto st = fsutil::Stat(*croot);
  if (!st.ok())
    return Errorf("kit uninstall: inspect Pi ownership root {}: {}", Q(root), st.error());
  if (!st->IsDir())
    return Error::New(fmt::format("kit uninstall: Pi ownership root {} is not a directory", Q(root)));
  return framework::AnchoredRemoval{*croot, *rel, expected_hash, *st};
}

}  // namespace zv::pi
