/*
 * Clears what a kit's plugin leaves in the Claude home once its plugin.json is gone: the
 * marketplace entry, the enablement in settings.json and the plugin folder if it is empty. The
 * steps run in that order and stop at the first error without undoing earlier ones, so the result
 * can carry both changed and err. Each of the two file edits goes through a snapshot taken just
 * before it.
 */
#include "adapters/claude_code/plugin_moderesidue.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/plugin_settings.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

namespace {

// A snapshot of a file anchored at its folder, so that the edit below proves
// the file still holds what it loaded and never overwrites a concurrent
// change by path.
struct Guarded {
  ActivationFileSnapshot snap;
  std::shared_ptr<fsutil::Root> anchor;
};

// The capture must come first, as the anchor is opened from the filled snapshot. Guarded sits on
// the heap, so the address of snap stays the same while the result is moved, and the anchor is
// held as long as the snapshot.
Result<std::unique_ptr<Guarded>> Guard(const std::string& path) {
  auto g = std::make_unique<Guarded>();
  ZV_TRY_STATUS(CaptureActivationFileAt(path, &g->snap));
  ZV_ASSIGN_OR_RETURN(g->anchor, AnchorExistingActivationParent(&g->snap));
  return g;
}

}  // namespace

PluginModeResidueRemoval RemoveClaudePluginModeResidue(const std::string& claude_home,
                                                       const std::string& kit) {
  PluginModeResidueRemoval out;
  auto home = framework::ResolveClaudeHome(claude_home);
  if (!home.ok()) {
    out.err = home.error();
    return out;
  }
  const std::string root = framework::ResolvePluginsRootFor(*home);
  // Kit "demo" gives plugin "zv-demo", which names both its marketplace entry and its folder below
  // the plugins root.
  const std::string plugin = "zv-" + kit;
  const std::string plugin_dir = pathx::Join({root, plugin});

  auto manifest = fsutil::Stat(pathx::Join({plugin_dir, ".claude-plugin", "plugin.json"}));
  // A manifest means the plugin is still installed, so nothing here is residue.
  if (manifest.ok()) return out;
  // Only proven absence lets the removal go on; after a permission error, say, the plugin might
  // still be live.
  if (!fsutil::IsNotExist(manifest.error())) {
    out.err = Errorf("plugin residue: stat plugin manifest: {}", manifest.error());
    return out;
  }

  auto market = Guard(pathx::Join({root, std::string(kMarketplaceManifestRel)}));
  if (!market.ok()) {
    out.err = market.error();
    return out;
  }
  auto removed_entry = RemoveMarketplaceEntryAt(root, plugin, &(*market)->snap);
  if (!removed_entry.ok()) {
    out.err = removed_entry.error();
    return out;
  }
  // Recorded at once, so that a failure in a later step still reports this edit.
  out.changed = *removed_entry;

  auto settings = Guard(pathx::Join({*home, "settings.json"}));
  if (!settings.ok()) {
    out.err = settings.error();
    return out;
  }
  auto removed_keys = RemoveClaudeSettingsPluginEnablementAt(
      pathx::Join({*home, "settings.json"}), plugin, std::string(kLocalMarketplaceName), "",
      &(*settings)->snap);
  if (!removed_keys.ok()) {
    out.err = removed_keys.error();
    return out;
  }
  // Only ever raises the flag, so an earlier marketplace change is not lost when no settings key
  // was removed.
  if (!removed_keys->empty()) out.changed = true;

  auto dir = fsutil::Root::Open(plugin_dir);
  if (!dir.ok()) {
    // No folder is a normal end; changed keeps what the two edits made of it.
    if (fsutil::IsNotExist(dir.error())) return out;
    out.err = Errorf("plugin residue: read plugin dir {}: {}", strutil::Quote(plugin_dir),
                     dir.error());
    return out;
  }
  auto entries = dir->ReadDir(".");
  if (!entries.ok()) {
    out.err = Errorf("plugin residue: read plugin dir {}: {}", strutil::Quote(plugin_dir),
                     entries.error());
    return out;
  }
  (void)dir->Close();
  // A single leftover entry keeps the folder, as a notice and not an error, since it may be the
  // user's own.
  if (!entries->empty()) {
    out.notices.push_back("claude-code: left non-empty plugin dir " + strutil::Quote(plugin_dir) +
                          " in place (no plugin.json); review manually");
    return out;
  }
  // rmdir refuses a folder that is not empty, so a file added after the listing survives and the
  // call reports an error. ENOENT means the folder went away meanwhile, which is the state wanted.
  if (::rmdir(plugin_dir.c_str()) != 0 && errno != ENOENT) {
    out.err = Errorf("plugin residue: remove empty plugin dir {}: {}", strutil::Quote(plugin_dir),
                     fsutil::NewPathError("remove", plugin_dir, fsutil::Errno(errno)));
    return out;
  }
  out.changed = true;
  return out;
}

}  // namespace zv::claude_code
