/*
 * Takes one plugin out of a project's plugins folder in two separate steps: its cached tree, and
 * its entries in the JSON registries. Registry pruning opens the plugins folder once, runs one or
 * two mutations against that handle, and then uses the identity taken from it to remove the folder
 * itself. A mutation only edits the parsed document and reports whether it changed and whether the
 * file should go; MutateProjectRegistry turns that answer into a rewrite, a removal or nothing.
 * The plugins folder can disappear only once the cache folders inside it are gone, so the cache
 * has to be removed before the registries are pruned.
 */
#include "adapters/claude_code/projectruntime_cleanup.h"

#include <algorithm>
#include <optional>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/projectruntime_restore.h"
#include "adapters/claude_code/tombstone.h"
#include "base/pathx/pathx.h"
#include "state/backups/util.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

const char kNoBoundary[] = "plugin deactivation: project boundary is unavailable";

// The cache path and the known-marketplaces key both come from here, so an empty configured name
// falls back to the same local marketplace in both.
std::string Marketplace(const ActivationConfig& cfg) {
  return cfg.MarketplaceName.empty() ? std::string(kLocalMarketplaceName) : cfg.MarketplaceName;
}

std::string PluginsDir(const ActivationConfig& cfg) {
  return LegacyProjectClaudePluginsDir(cfg.Scope, cfg.ProjectDir);
}

// Removes the empty folder rel below root, never a file or link in its place.
Error RemoveEmptyDirBelow(const fsutil::Root& root, const std::string& rel) {
  std::string parent = pathx::Dir(rel);
  // Declared outside the branch because dir points into it; the handle must stay alive until the
  // removal below.
  std::optional<fsutil::Root> opened;
  const fsutil::Root* dir = &root;
  // A single-component rel has the parent ".", which is the given root itself, so nothing needs
  // opening.
  if (parent != ".") {
    auto r = fsutil::OpenDescendantRootNoFollow(root, parent, false, 0);
    if (!r.ok()) return r.error();
    opened = std::move(r).value();
    dir = &*opened;
  }
  return fsutil::RemoveRootDir(*dir, pathx::Base(rel));
}

}  // namespace

ProjectRegistryMutation InstalledPluginsPruneMutation(std::string plugin_ref) {
  return [ref = std::move(plugin_ref)](json::Object& doc) -> RegistryMutationResult {
    json::Value* plugins = doc.Find("plugins");
    // Without an object under "plugins" the document is left as it is: neither changed nor
    // removed.
    if (!plugins || !plugins->is_object()) return {};
    json::Object& members = plugins->as_object();
    const bool changed = members.Erase(ref);
    if (!members.empty()) return {changed, false};
    // Removal does not depend on changed. A document holding only a version and an already empty
    // "plugins" gives {false, true}, while one with a further top-level key is kept and merely
    // rewritten if the reference was erased.
    return {changed, RegistryHasOnlyKeys(doc, {"version", "plugins"})};
  };
}

ProjectRegistryMutation KnownMarketplacesPruneMutation(std::string marketplace) {
  return [name = std::move(marketplace)](json::Object& doc) -> RegistryMutationResult {
    const bool changed = doc.Erase(name);
    // A document that was empty from the start gives {false, true}, so a leftover empty file is
    // removed too.
    return {changed, doc.empty()};
  };
}

bool RegistryHasOnlyKeys(const json::Object& obj, const std::vector<std::string>& names) {
  for (const auto& [key, _] : obj) {
    if (std::find(names.begin(), names.end(), key) == names.end()) return false;
  }
  return true;
}

Result<ProjectRegistryPostimage> PruneRegistryDocument(const std::string& path,
                                                       std::string_view bytes,
                                                       const ProjectRegistryMutation& m) {
  auto post = ComputeProjectRegistryPostimage(bytes, m);
  if (!post.ok()) return Errorf("plugin deactivation: parse project registry {}: {}", path, post.error());
  return post;
}

Status RemoveProjectPluginCache(const std::string& plugin, const ProjectRuntimeBoundary* boundary,
                                const ActivationConfig& cfg) {
  const std::string plugins_dir = PluginsDir(cfg);
  const std::string cache = pathx::Join({plugins_dir, "cache", Marketplace(cfg), plugin});
  ZV_TRY_STATUS(EnsureProjectRuntimePathSafe(cfg.ProjectDir, cache));
  if (!boundary) return Error::New(kNoBoundary);
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary->Rel(cache));
  Error err = backups::RemoveAllInRoot(boundary->RootHandle(), rel);
  // A cache that is already missing is not a failure, and the climb below still runs, so a
  // repeated call can clear empty parents left earlier.
  if (err && !fsutil::IsNotExist(err))
    return Errorf("plugin deactivation: remove project cache {}: {}", cache, err);
  ZV_ASSIGN_OR_RETURN(std::string plugins_rel, boundary->Rel(plugins_dir));
  const std::string stop = pathx::Clean(plugins_rel);
  // With rel ".claude/plugins/cache/m/p" and stop ".claude/plugins", this tries
  // ".claude/plugins/cache/m", then ".claude/plugins/cache", and ends. The test for "." ends the
  // climb even if stop is never met.
  for (std::string cur = pathx::Dir(pathx::Clean(rel)); cur != "." && cur != stop;
       cur = pathx::Dir(cur)) {
    // The first folder that cannot be removed, typically because another plugin still uses it,
    // ends the climb; this is not reported as an error.
    if (RemoveEmptyDirBelow(boundary->RootHandle(), cur)) break;
  }
  return {};
}

Status PruneProjectPluginRegistry(const ProjectRuntimeBoundary* boundary,
                                  const std::string& plugin_ref, bool prune_known,
                                  const ActivationConfig& cfg) {
  const std::string plugins_dir = PluginsDir(cfg);
  ZV_TRY_STATUS(EnsureProjectRuntimePathSafe(cfg.ProjectDir, plugins_dir));
  if (!boundary) return Error::New(kNoBoundary);
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary->Rel(plugins_dir));
  auto opened = fsutil::OpenDescendantRootNoFollow(boundary->RootHandle(), rel, false, 0);
  if (!opened.ok()) {
    // No plugins folder means no registries to prune, so this is success.
    if (fsutil::IsNotExist(opened.error())) return {};
    return Errorf("plugin deactivation: open project plugin registry {}: {}", plugins_dir,
                  opened.error());
  }
  fsutil::Root plugins = std::move(opened).value();
  // Taken from the opened handle, so it identifies the very folder whose registries are pruned,
  // and it outlives the handle for the check before removal.
  auto identity = plugins.Lstat(".");
  if (!identity.ok()) {
    (void)plugins.Close();
    return identity.error();
  }
  Error err = PruneInstalledPluginsRegistry(plugins, plugins_dir, plugin_ref);
  // Skipped when the first registry failed; the plugins folder is then kept as well, since the
  // error returns before its removal.
  if (!err && prune_known) err = PruneKnownMarketplacesRegistry(plugins, plugins_dir, Marketplace(cfg));
  (void)plugins.Close();
  if (err) return err;
  return RemoveEmptyProjectPluginsDir(boundary, plugins_dir, rel, *identity);
}

Status RemoveEmptyProjectPluginsDir(const ProjectRuntimeBoundary* boundary,
                                    const std::string& plugins_path, const std::string& rel,
                                    const fsutil::FileInfo& identity) {
  if (!boundary) return Error::New(kNoBoundary);
  const std::string clean = pathx::Clean(rel);
  const std::string parent_rel = pathx::Dir(clean);
  const std::string name = pathx::Base(clean);
  // A folder is removed through its parent. The boundary's root is duplicated because the closer
  // below closes this handle, and the caller still needs its own.
  auto parent = parent_rel == "." ? boundary->RootHandle().Dup()
                                  : fsutil::OpenDescendantRootNoFollow(boundary->RootHandle(),
                                                                       parent_rel, false, 0);
  if (!parent.ok()) {
    if (fsutil::IsNotExist(parent.error())) return {};
    return Errorf("plugin deactivation: open project plugin registry parent: {}", parent.error());
  }
  struct Closer {
    fsutil::Root& r;
    ~Closer() { (void)r.Close(); }
  } closer{*parent};
  auto live = parent->Lstat(name);
  if (!live.ok()) {
    if (fsutil::IsNotExist(live.error())) return {};
    return Errorf("plugin deactivation: inspect project plugin registry {}: {}", plugins_path,
                  live.error());
  }
  // Compares file identity, not content, so the registry edits just made do not count as a change,
  // but a different folder under the same name does.
  if (!fsutil::SameFile(*live, identity)) {
    return JoinErrors(ErrProjectRuntimeChanged(),
                      Errorf("plugin deactivation: project plugin registry {} changed during cleanup",
                             plugins_path));
  }
  Error err = fsutil::RemoveRootDir(*parent, name);
  // Remaining content, such as another plugin's cache or registry, is a normal outcome: the folder
  // stays and the call succeeds.
  if (!err || fsutil::IsNotExist(err) || IsDirectoryNotEmpty(err)) return {};
  return Errorf("plugin deactivation: remove empty project plugin registry: {}", err);
}

Status MutateProjectRegistry(const fsutil::Root& plugins, const std::string& plugins_path,
                             std::string_view file, const ProjectRegistryMutation& m) {
  const std::string path = pathx::Join({plugins_path, std::string(file)});
  // Runs before the capture, so the image read next already reflects whatever the reconciliation
  // did to the file.
  ZV_TRY_STATUS(ReconcileProjectRegistryTombstone(plugins, file, path, m));
  auto leaf = CaptureRootedRegularFileLeaf(plugins, file, path);
  if (!leaf.ok()) {
    if (fsutil::IsNotExist(leaf.error())) return {};
    return Errorf("plugin deactivation: read project registry {}: {}", path, leaf.error());
  }
  ZV_ASSIGN_OR_RETURN(ProjectRegistryPostimage post, PruneRegistryDocument(path, leaf->image.data, m));
  // Tested before changed, because a mutation may ask for removal without having edited anything.
  if (post.remove) {
    if (Error err = QuarantineAndRemoveRootedRegularFile(plugins, file, path, leaf->identity,
                                                         leaf->image))
      return Errorf("plugin deactivation: remove empty project registry {}: {}", path, err);
    return {};
  }
  // An entry that was not there leaves the file's bytes untouched instead of writing them out
  // again.
  if (!post.changed) return {};
  // The captured identity and image go along with the new bytes, tying the replacement to the file
  // that was read.
  if (Error err =
          ReplaceRootedRegularFile(plugins, file, path, leaf->identity, leaf->image, post.bytes))
    return Errorf("plugin deactivation: write project registry {}: {}", path, err);
  return {};
}

Status PruneInstalledPluginsRegistry(const fsutil::Root& plugins, const std::string& plugins_path,
                                     const std::string& plugin_ref) {
  return MutateProjectRegistry(plugins, plugins_path, kInstalledPluginsFile,
                               InstalledPluginsPruneMutation(plugin_ref));
}

Status PruneKnownMarketplacesRegistry(const fsutil::Root& plugins,
                                      const std::string& plugins_path,
                                      const std::string& marketplace) {
  return MutateProjectRegistry(plugins, plugins_path, kKnownMarketplacesFile,
                               KnownMarketplacesPruneMutation(marketplace));
}

}  // namespace zv::claude_code
