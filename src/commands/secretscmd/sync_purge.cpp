#include "commands/secretscmd/sync_purge.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/keystore/keystore.h"
#include "secrets/syncstate/store.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kDisableName = "secrets sync disable";
constexpr const char* kConfigName = "config.json";

bool Kept(const std::string& name) {
  return name == "sync.lock" || name == "keystore.lock" || name == kConfigName;
}

// A folder is emptied through its own descriptor, so a link swapped in
// for it is removed as a link and never followed.
Error RemoveEntry(const fsutil::Root& root, const std::string& name) {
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

Error ConfirmPurge(Command& cmd, const flags::UniversalFlags& uf, const secretsync::Config& cfg) {
  if (uf.Yes) return {};
  if (uf.NoInteractive || !IsInteractiveTerminal())
    return SyncErrorText(kDisableName, 2, "",
                         "--purge deletes this device's sync keys; confirm on a terminal or pass "
                         "--yes");
  (void)cmd.ErrOrStderr().Write(fmt::format(
      "Delete this device's sync keys and sync state for vault {}? Local secrets stay. [y/N] ",
      cfg.VaultID));
  ZV_ASSIGN_OR_RETURN(bool yes, ReadConfirmation(cmd, kDisableName));
  if (!yes) return SyncErrorText(kDisableName, 2, "", "purge declined");
  return {};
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
  if (Error e = keys->DeleteVault(ctx, cfg.VaultID)) return SyncError(command, 5, "", e);
  if (Error e = keys->DeleteDevice(ctx)) return SyncError(command, 5, "", e);
  return {};
}

Error PurgeSyncDir(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return root.error();
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!Kept(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (Error e = RemoveEntry(*root, name)) return e;
  if (Error e = RemoveEntry(*root, kConfigName)) return e;
  // Best effort: the removals stand without the flush.
  if (auto folder = fsutil::OpenRead(dir); folder.ok()) (void)folder->Sync();
  return {};
}

Result<SyncDisableVM> RunSyncPurge(Command& cmd, const flags::UniversalFlags& uf) {
  if (Error e = RefuseAgent(cmd, "secrets sync disable --purge")) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(secretsync::Config first, ReadSyncConfig(kDisableName, env));
  if (Error e = ConfirmPurge(cmd, uf, first)) return e;
  auto lock = syncstate::AcquireCycleLock(cmd.Context(), env.dir, std::chrono::seconds(30));
  if (!lock.ok()) return ClassifySyncError(kDisableName, lock.error());
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, RelockedConfig(kDisableName, env.dir, first));
  if (Error e = PurgeKeys(cmd.Context(), Ops().openKeystore, kDisableName, env, cfg)) return e;
  if (Error e = PurgeSyncDir(env.dir)) return SyncError(kDisableName, 5, "", e);
  SyncDisableVM vm;
  vm.purged = true;
  vm.vaultID = cfg.VaultID;
  vm.deviceID = cfg.DeviceID;
  return vm;
}

}  // namespace zv::secretscmd
