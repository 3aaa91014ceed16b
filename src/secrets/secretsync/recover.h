// Restoring a vault on a device that holds none of its keys, from what the
// user kept: the recovery password or the recovery key of the kit, with the
// vault id and origin. The device makes fresh keys, reads the sealed bundle
// and the membership log as the recovery identity (its new, not yet
// enrolled signing key in the device-key header), opens the bundle, checks
// the log against the checkpoint sealed in it, adds itself with a
// device_add signed by the vault's recovery signing key, keeps the vault
// keys, turns sync on, runs a first cycle that must meet the sealed
// checkpoint, optionally removes every other device, and replaces the
// recovery key (the kit used is spent: it was typed on this machine).
//
// Every step is recorded before the next, and the same call with the same
// options continues a stopped recovery. A fresh attempt that fails before
// it sent this device's addition to the vault (a vault id that holds no
// bundle, a server that cannot be reached), or on the vault's word (an
// alarm), a wrong secret or a stale bundle, leaves nothing behind; a resumed
// one keeps its keys so that the device id stays. CancelRecovery throws a
// pending one away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

struct RecoverOptions {
  std::string Dir;
  secrets::Store* Store = nullptr;
  StoreTarget Target;
  std::shared_ptr<keystore::Keystore> Keys;
  TransportFactory NewTransport;
  ClockFunc Now;
  std::string InstallID;
  std::string VaultOrigin;
  std::string RegistryURL;
  std::string Account;  // may be empty when ResolveAccount is given
  AccountResolver ResolveAccount;
  std::string VaultID;
  std::string Password;                    // exactly one of this
  std::optional<std::string> RecoveryKey;  // and the 32-byte key of the kit
  std::string NewPassword;                 // required with RecoveryKey
  bool RemoveOthers = false;               // remove every other current device
  std::vector<std::string> Keep;           // full device ids spared by RemoveOthers
  KitWriter WriteKit;                      // gets the kit of the new recovery key
  CrashHook CrashAt;

  Status Validate() const;
  // Formerly `openOptions`.
  OpenOptions MakeOpenOptions() const;
  // Formerly `now`.
  Clock::time_point CurrentTime() const { return Now ? Now() : Clock::now(); }
};

struct RecoverResult {
  std::string VaultID;
  std::string DeviceID;
  std::vector<std::string> Removed;  // never absent: empty when none
  std::vector<std::string> NeedsRotate;
  std::vector<std::string> NeedsRotateRefs;
  int64_t KeyEpoch = 0;
  int64_t Restored = 0;  // secrets the first and the closing cycle applied
  int64_t BundleSeq = 0;
  Report Report_;
  // The membership phase finished; only the closing cycle may have failed.
  bool Completed = false;
};

// Recovers, or continues a stopped recovery. engine is set (and owned by
// the caller) from the first cycle on, also beside a later error; result
// holds what was done so far.
Error Recover(const ctx::Context& ctx, const RecoverOptions& opts, std::unique_ptr<Engine>& engine,
              RecoverResult& result);

struct PendingRecovery {
  std::string InstallID;
  std::string VaultID;
  std::string DeviceID;
  // The vault was pinned: this device's addition is in the vault's log.
  bool Added = false;
};
// The home's unexpired pending recovery, if any (a pending join is not
// one); no sync.db means none.
Result<std::optional<PendingRecovery>> ReadPendingRecovery(const ctx::Context& ctx,
                                                           const std::string& dir,
                                                           Clock::time_point now);

// Throws away the recovery pending here before it wrote config.json: its
// device keys, the vault keys it saved and sync.db; cancelled is what was
// pending. ErrNoRecovery when none is (a pending join is not one); once
// config.json is written the recovery is finished by running it again, and
// the cancel is refused with ErrRecoveryConfigured.
Error CancelRecovery(const ctx::Context& ctx, const std::string& dir, keystore::Keystore& keys,
                     Clock::time_point now, PendingRecovery& cancelled);

// ---- the steps ----
Result<zvv1::MembershipState> VerifyRecoveredChain(const std::vector<zvv1::Value>& events,
                                                   const zvv1::OpenedRecoveryBundle& bundle);
// A recovery_rotate by device_id follows the event that added it.
bool RotatedSinceAdd(const MembershipView& view, std::string_view device_id);
// The needs_rotate list of the newest rekey after seq; empty when none.
std::vector<std::string> RekeyListSince(const MembershipView& view, int64_t seq);

}  // namespace zv::secretsync
