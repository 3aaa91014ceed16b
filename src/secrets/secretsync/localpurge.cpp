/*
 * Deletes the local sync material in two separate steps: PurgeKeys goes through the keystore,
 * PurgeSyncDir through the folder, where RemoveEntry recurses into subfolders. Both stop at the
 * first failure, and a folder entry that is already gone counts as removed, so a second run
 * carries on with what is left.
 */
#include "secrets/secretsync/localpurge.h"

#include <algorithm>
#include <vector>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/syncerror.h"

namespace zv::secretsync {

namespace {

// The config is listed here only to hold it back from the sorted pass; PurgeSyncDir removes it by
// itself afterwards.
bool Kept(const std::string& name) {
  return name == "sync.lock" || name == "keystore.lock" || name == kConfigName;
}

// A folder is emptied through its own descriptor, so a link swapped in
// for it is removed as a link and never followed.
Error RemoveEntry(const fsutil::Root& root, const std::string& name) {
  // Lstat describes a link itself, so a link to a folder skips the recursion and goes straight to
  // Remove.
  auto info = root.Lstat(name);
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? Error() : info.error();
  if (info->IsDir()) {
    auto sub = root.OpenRoot(name);
    if (!sub.ok()) return sub.error();
    auto entries = sub->ReadDir(".");
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries)
      if (Error err = RemoveEntry(*sub, e.name)) return err;
    (void)sub->Close();
  }
  Error e = root.Remove(name);
  if (e && fsutil::IsNotExist(e)) return {};
  return e;
}

}  // namespace

Error PurgeKeys(const ctx::Context& ctx, const secretsync::KeystoreOpener& open,
                std::string_view command, const SyncEnv& env, const secretsync::Config& cfg) {
  if (cfg.Target.KeystoreBackend == "file") {
    if (Error e = keystore::RemoveFileKeystore(ctx, env.dir))
      return SyncError(command, 5, "", e);
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto keys, OpenPinnedKeystore(open, command, env, cfg));
  // If this fails, the device keys are still in place.
  if (Error e = keys->DeleteVault(ctx, cfg.VaultID)) return SyncError(command, 5, "", e);
  if (Error e = keys->DeleteDevice(ctx)) return SyncError(command, 5, "", e);
  return {};
}

Error PurgeSyncDir(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return root.error();
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return entries.error();
  // Names are gathered before the first removal, and sorting makes the order the same on each run.
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!Kept(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (Error e = RemoveEntry(*root, name)) return e;
  if (Error e = RemoveEntry(*root, std::string(kConfigName))) return e;
  // Best effort: the removals stand without the flush.
  if (auto folder = fsutil::OpenRead(dir); folder.ok()) (void)folder->Sync();
  return {};
}

}  // namespace zv::secretsync
