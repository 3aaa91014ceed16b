/*
 * Deletes this device's sync keys and then its sync directory, and reports which vault and device
 * they belonged to. The order is agent refusal, environment, config, confirmation, lock, config
 * again, keys, directory, and a failure at one step returns before the next. The question is asked
 * before the lock is taken, so an unanswered prompt does not hold up other sync work.
 */
#include "commands/secretscmd/sync_purge.h"

#include <fmt/format.h>

#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/localpurge.h"
#include "secrets/syncstate/store.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kDisableName = "secrets sync disable";

Error ConfirmPurge(Command& cmd, const flags::UniversalFlags& uf, const secretsync::Config& cfg) {
  // Tested first, so --yes also works without a terminal or with prompts turned off.
  if (uf.Yes) return {};
  if (uf.NoInteractive || !IsInteractiveTerminal())
    return SyncErrorText(kDisableName, 2, "",
                         "--purge deletes this device's sync keys; confirm on a terminal or pass "
                         "--yes");
  (void)cmd.ErrOrStderr().Write(fmt::format(
      "Delete this device's sync keys and sync state for vault {}? Local secrets stay. [y/N] ",
      cfg.VaultID));
  // A failure to read the answer is returned as it is; only an answer that was read and is not a
  // yes becomes "purge declined".
  ZV_ASSIGN_OR_RETURN(bool yes, ReadConfirmation(cmd, kDisableName));
  if (!yes) return SyncErrorText(kDisableName, 2, "", "purge declined");
  return {};
}

}  // namespace

Result<SyncDisableVM> RunSyncPurge(Command& cmd, const flags::UniversalFlags& uf) {
  if (Error e = RefuseAgent(cmd, "secrets sync disable --purge")) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(secretsync::Config first, ReadSyncConfig(kDisableName, env));
  if (Error e = ConfirmPurge(cmd, uf, first)) return e;
  // Waits up to 30 seconds for the cycle lock. The result stays in scope to the end of the
  // function, across both deletions.
  auto lock = syncstate::AcquireCycleLock(cmd.Context(), env.dir, std::chrono::seconds(30));
  if (!lock.ok()) return ClassifySyncError(kDisableName, lock.error());
  // The first config was read without the lock and may be out of date after the prompt, so the
  // deletions and the result use the one obtained here.
  ZV_ASSIGN_OR_RETURN(secretsync::Config cfg, RelockedConfig(kDisableName, env.dir, first));
  // Keys go before the directory: if this fails, the function returns without having called
  // PurgeSyncDir.
  if (Error e = secretsync::PurgeKeys(cmd.Context(), Ops().openKeystore, kDisableName, env, cfg))
    return e;
  if (Error e = secretsync::PurgeSyncDir(env.dir)) return SyncError(kDisableName, 5, "", e);
  SyncDisableVM vm;
  vm.purged = true;
  vm.vaultID = cfg.VaultID;
  vm.deviceID = cfg.DeviceID;
  return vm;
}

}  // namespace zv::secretscmd
