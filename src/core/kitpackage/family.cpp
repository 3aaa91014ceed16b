// The per-runtime projections of a staged kit. Each runs the runtime's own
// emitter (through the package services) into the package root or the kit
// folder, then reshapes the result the same way: emitter records go, hook
// registrations stop naming the package root, native skill folders move to
// skills/, and kit.yaml is rewritten to name them.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/capabilities.h"
#include "core/kitpackage/projection.h"
#include "core/kitpackage/store.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitpackage {
namespace {

using kitloader::Value;
using strutil::Quote;

std::string KitFolderOf(const std::string& packageRoot, const std::string& kitID) {
  return pathx::Join({packageRoot, kitID});
}

// Drops one slash at most. A path of just "/" becomes empty, which is why callers test the result
// for emptiness before joining it to the kit folder.
std::string WithoutTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A skill export is taken as a folder when its path ends in a slash; others are single files and
// are left out, as no folder has to be moved or removed for them. A kit without a skills category
// gives an empty list.
std::vector<ExportEntry> FolderSkills(const kitloader::Kit& kit) {
  std::vector<ExportEntry> out;
  auto it = kit.Exports.find("skills");
  if (it == kit.Exports.end()) return out;
  for (ExportEntry& e : EntryList(it->second))
    if (!e.Path.empty() && e.Path.back() == '/') out.push_back(std::move(e));
  return out;
}

// A folder inside the kit folder that a skill entry may name for removal:
// never the kit folder itself nor anything outside it.
bool RemovableKitPath(const std::string& rel) {
  // Cleaning comes first so that a path cannot hide where it ends: "a/.." becomes "." and
  // "a/../../b" becomes "../b", and both are refused.
  std::string c = pathx::Clean(rel);
  return c != "." && pathx::IsLocal(c);
}

// The request is taken by value, so pointing OutDir elsewhere changes this copy and the caller's
// request keeps its own OutDir.
Error EmitAt(const ctx::Context& ctx, const std::string& runtime, PackageEmitRequest req,
             std::string outDir, const PackageServices& services) {
  req.OutDir = std::move(outDir);
  return services.Emit(ctx, runtime, req);
}

// An emitter names a skill without a name after its folder, "zv-" and all,
// where the runtime path drops that prefix: the emitted skill then sits in
// the neutral folder, which normalising removes, and kit.yaml would name a
// folder nothing wrote. Such a folder moves to the runtime path first, when
// nothing is there yet, so the skill is not lost.
Error KeepEmittedSkillsAtRuntimePaths(const std::string& kitFolder, const kitloader::Kit* kit,
                                      const std::string& runtime) {
  if (kit == nullptr) return {};
  for (const ExportEntry& e : FolderSkills(*kit)) {
    // Here o is the folder the kit declares and r the one kit.yaml will name. An unnamed skill at
    // "skills/zv-cook/" gives o = "skills/zv-cook" and r = "skills/cook".
    std::string o = WithoutTrailingSlash(e.Path);
    std::string r = WithoutTrailingSlash(PackageRuntimeSkillPath(e.Name, e.Path));
    if (o.empty() || r.empty() || o == r || !RemovableKitPath(o) || !RemovableKitPath(r))
      continue;
    struct stat st {};
    std::string from = pathx::Join({kitFolder, o});
    std::string to = pathx::Join({kitFolder, r});
    // The order of the two lstat calls matters: both fill st, and the folder test must see the
    // source's data. Anything at the target, even a dangling link, stops the move, so content
    // already placed there by an earlier step wins.
    if (::lstat(to.c_str(), &st) == 0 || ::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    if (Error err = MoveDirContents(from, to))
      return Errorf("materialize {} skill {}: {}", runtime, Quote(r), err);
  }
  return {};
}

}  // namespace

// The emitter writes a plugin folder beside the kit folder, and its content is merged into the kit
// folder: for kit "cook", zv-cook/ goes into cook/. A file of the same name is replaced and other
// staged files stay. The merge has to come before the skill steps, because those look for emitted
// skills inside the kit folder.
Error EmitPluginRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                                  const std::string& packageRoot, const std::string& kitID,
                                  const PackageEmitRequest& req, const PackageServices& services) {
  if (Error e = EmitAt(ctx, runtime, req, packageRoot, services)) return e;
  std::string plugin = pathx::Join({packageRoot, "zv-" + kitID});
  const std::string kitFolder = KitFolderOf(packageRoot, kitID);
  if (Error e = MoveDirContents(plugin, kitFolder)) return e;
  if (Error e = KeepEmittedSkillsAtRuntimePaths(kitFolder, req.Kit.get(), runtime)) return e;
  return NormalizePackagedRuntimeSkillPaths(packageRoot, req.Kit.get());
}

// Runs no emitter, which is why the context, runtime and services go unused: the staged skills are
// already the content. They are copied to their runtime paths first, since normalising afterwards
// removes the folders they are copied from.
Error EmitKestruneRuntimeProjection(const ctx::Context&, const std::string&,
                                    const std::string& packageRoot, const std::string& kitID,
                                    const PackageEmitRequest& req, const PackageServices&) {
  if (Error e = MaterializeKestrunePackageSkills(KitFolderOf(packageRoot, kitID), req.Kit.get()))
    return e;
  return NormalizePackagedRuntimeSkillPaths(packageRoot, req.Kit.get());
}

// The emitter gets the package root as its output folder, so the clean-up covers the root as well
// as the kit folder. The hook file is rewritten while its absolute paths still match this package
// root. Skills are rescued before normalising, which deletes their neutral folders.
Error EmitBuildFolderRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                                       const std::string& packageRoot, const std::string& kitID,
                                       const PackageEmitRequest& req,
                                       const PackageServices& services) {
  if (Error e = EmitAt(ctx, runtime, req, packageRoot, services)) return e;
  if (Error e = CleanupCodexBuildOnlyArtifacts(packageRoot, kitID)) return e;
  if (Error e = NormalizePackagedCodexHookPaths(packageRoot, kitID)) return e;
  if (Error e = KeepEmittedSkillsAtRuntimePaths(KitFolderOf(packageRoot, kitID), req.Kit.get(),
                                                runtime))
    return e;
  return NormalizePackagedRuntimeSkillPaths(packageRoot, req.Kit.get());
}

// The members whose emitter writes the runtime's project tree into the kit
// folder: records under .zolvane/adapters/<runtime>, skills under
// .<runtime>/skills.
Error EmitProjectTreeRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                                       const std::string& packageRoot, const std::string& kitID,
                                       const PackageEmitRequest& req,
                                       const PackageServices& services) {
  std::string kitFolder = KitFolderOf(packageRoot, kitID);
  if (Error e = EmitAt(ctx, runtime, req, kitFolder, services)) return e;
  if (Error e = CleanupAdapterPackageArtifacts(packageRoot, kitID, runtime)) return e;
  // A runtime without a row, or whose row names no hook file, skips just the hook rewrite; the
  // skill steps below still run.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  if (row != nullptr && !row->package_hook_file.empty())
    if (Error e = NormalizePackagedHookFile(packageRoot, kitID, row->package_hook_file)) return e;
  // Native skills are copied before the rescue step on purpose. Once skills/<name> exists,
  // KeepEmittedSkillsAtRuntimePaths leaves it alone, so the runtime's native version is the one
  // that ends up in the package.
  if (Error e = MaterializeNativePackageSkills(kitFolder, runtime)) return e;
  if (Error e = KeepEmittedSkillsAtRuntimePaths(kitFolder, req.Kit.get(), runtime)) return e;
  return NormalizePackagedRuntimeSkillPaths(packageRoot, req.Kit.get());
}

// The extension folder named after the kit carries its own .zolvane records, which are removed
// here. No rescue step is needed: MaterializePiPackageSkills fills the runtime path of each folder
// skill or fails, so normalising can then drop the neutral folders.
Error EmitPiRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                              const std::string& packageRoot, const std::string& kitID,
                              const PackageEmitRequest& req, const PackageServices& services) {
  std::string kitFolder = KitFolderOf(packageRoot, kitID);
  if (Error e = EmitAt(ctx, runtime, req, kitFolder, services)) return e;
  if (Error e = RemoveAll(
          pathx::Join({kitFolder, ".pi", "extensions", "zolvane-hooks-" + kitID, ".zolvane"})))
    return e;
  if (Error e = MaterializePiPackageSkills(kitFolder, req.Kit.get())) return e;
  return NormalizePackagedRuntimeSkillPaths(packageRoot, req.Kit.get());
}

// Expects a kit already staged under packageRoot, and loads it from there so that the projection
// works from the staged exports and not from the original source. The capability lookup comes
// first, so an unsupported runtime fails before anything is read or changed.
Error EmitRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                            const std::string& packageRoot, const kitsource::KitID& kitID,
                            const PackageServices& services) {
  auto capability = RuntimeCapabilityFor(runtime);
  if (!capability.ok()) return capability.error();
  auto source = kitsource::NewLocalFS(packageRoot);
  if (!source.ok()) return Errorf("open staged package source: {}", source.error());
  auto kit = kitloader::Load(ctx, **source, kitID, {kitloader::WithUserOverridesDir("")});
  if (!kit.ok()) return Errorf("load staged package kit {}: {}", kitID.str(), kit.error());
  std::vector<std::pair<std::string, std::string>> skills;
  for (const ExportEntry& e : FolderSkills(*kit)) skills.emplace_back(e.Name, e.Path);
  // Both checks must pass before the emitter runs, because the projections create, move and delete
  // folders by these paths. The first keeps them inside the kit; the second stops two skills from
  // being merged into one folder.
  if (Error e = CheckRuntimeSkillPaths(skills)) return e;
  if (Error e = CheckRuntimeSkillCollisions(skills)) return e;
  PackageEmitRequest req;
  // The kit is moved into the request here, so the local result must not be read after this line.
  // The skill list holds its own strings and is done with by now.
  req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
  req.Source = *source;
  req.OutDir = packageRoot;
  return capability->emit(ctx, runtime, packageRoot, kitID.str(), req, services);
}

Error MaterializePiPackageSkills(const std::string& kitFolder, const kitloader::Kit* kit) {
  if (kit == nullptr) return {};
  for (const ExportEntry& e : FolderSkills(*kit)) {
    std::string r = WithoutTrailingSlash(PackageRuntimeSkillPath(e.Name, e.Path));
    std::string base = pathx::Base(r);
    // The native folder carries the "zv-" prefix exactly once: base "cook" is read from zv-cook,
    // and a skill explicitly named "zv-cook" is read from zv-cook as well, not from zv-zv-cook.
    std::string native = base.rfind("zv-", 0) == 0 ? base : "zv-" + base;
    if (Error err = CopyDirContents(pathx::Join({kitFolder, ".pi", "skills", native}),
                                    pathx::Join({kitFolder, r})))
      return Errorf("materialize pi skill {}: {}", Quote(base), err);
  }
  return {};
}

// Copies rather than moves, leaving the neutral folder for NormalizePackagedRuntimeSkillPaths to
// remove. A skill whose declared folder is already its runtime path needs no work and is skipped.
Error MaterializeKestrunePackageSkills(const std::string& kitFolder, const kitloader::Kit* kit) {
  if (kit == nullptr) return {};
  for (const ExportEntry& e : FolderSkills(*kit)) {
    std::string o = WithoutTrailingSlash(e.Path);
    std::string r = WithoutTrailingSlash(PackageRuntimeSkillPath(e.Name, e.Path));
    if (o.empty() || r.empty() || o == r) continue;
    if (Error err = CopyDirContents(pathx::Join({kitFolder, o}), pathx::Join({kitFolder, r})))
      return Errorf("materialize kestrune skill {}: {}", Quote(r), err);
  }
  return {};
}

// Builds the exports that the packaged kit.yaml will name. Only folder skills change path: an
// unnamed "skills/zv-cook/" becomes "skills/cook/", while single-file skills and other categories
// keep theirs. A category without entries is dropped, so no empty list is written.
kitloader::ExportMap RuntimePackageExports(const kitloader::ExportMap& exports) {
  kitloader::ExportMap out;
  for (const auto& [category, value] : exports) {
    Value::List items;
    for (const ExportEntry& e : EntryList(value)) {
      std::string path = e.Path;
      if (category == "skills" && !path.empty() && path.back() == '/')
        path = PackageRuntimeSkillPath(e.Name, e.Path);
      items.push_back(
          Value::MakeMap({{"name", Value::String(e.Name)}, {"path", Value::String(path)}}));
    }
    if (!items.empty()) out.emplace(category, Value::MakeList(std::move(items)));
  }
  return out;
}

// The last step of a projection. The skills must already sit at their runtime paths, because this
// removes the neutral folders and then writes a kit.yaml that names the runtime ones. The kit is
// shared and const, so the new exports go into a copy.
Error NormalizePackagedRuntimeSkillPaths(const std::string& packageRoot,
                                         const kitloader::Kit* kit) {
  if (kit == nullptr) return {};
  std::string kitFolder = pathx::Join({packageRoot, kit->Name});
  for (const ExportEntry& e : FolderSkills(*kit)) {
    std::string o = WithoutTrailingSlash(e.Path);
    std::string r = WithoutTrailingSlash(PackageRuntimeSkillPath(e.Name, e.Path));
    // When both paths are equal, removing the neutral folder would delete the skill itself. The
    // last test keeps a removal from reaching the kit folder as a whole or anything outside it.
    if (o.empty() || o == r || !RemovableKitPath(o)) continue;
    if (Error err = RemoveAll(pathx::Join({kitFolder, o}))) return err;
  }
  kitloader::Kit copy = *kit;
  copy.Exports = RuntimePackageExports(kit->Exports);
  return WriteResolvedKitYAML(packageRoot, copy);
}

// Describes the bundle as if it were one resolved kit, so that it can be staged like any other.
// The version is that of the first component: with components at 1.4.0 and 2.0.0 the bundle is
// 1.4.0. With no components, a null first one or a blank version it stays 0.0.0.
ResolvedSourceKit BundleStageSpec(const std::vector<const kitloader::Kit*>& components,
                                  std::vector<remote_registry::KitDependency> dependencies,
                                  std::vector<std::vector<std::string>> chains,
                                  const PackageServices& services) {
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = "bundle";
  kit->Version = "0.0.0";
  if (!components.empty() && components.front() != nullptr &&
      !strutil::TrimSpace(components.front()->Version).empty())
    kit->Version = components.front()->Version;
  kit->Description = "Zolvane torvik and velcana bundle";
  kitloader::Kit once;
  // The merge runs twice: over the components, then over its own result held in a temporary kit.
  // The second pass is the same one-kit merge that ProjectNeutralRuntimePackage applies to a
  // single package.
  once.Exports = MergePackageExports(components, services);
  kit->Exports = MergePackageExports({&once}, services);
  ResolvedSourceKit out;
  out.KitID = "bundle";
  out.Kit = std::move(kit);
  out.Dependencies = std::move(dependencies);
  out.Chains = std::move(chains);
  return out;
}

}  // namespace zv::kitpackage
