// Turning sync on by creating a new vault whose only member is this account
// and whose only device is this one, in two halves: the local half makes
// every key, signs the genesis event and checkpoint, seals the recovery
// bundle, stores the keys, queues the uploads, hands the recovery kit out and
// only then writes config.json ("sealed"); the walk then uploads the genesis
// document, the recovery bundle and the local secrets one recorded state at
// a time, so a stopped creation resumes where it stopped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/engine.h"

namespace zv::secretsync {

// What the user keeps to restore the vault without any device.
struct RecoveryKit {
  std::string VaultID;
  std::string DeviceID;
  std::string Account;
  std::string VaultOrigin;
  std::string RecoveryKey;  // the recovery key's 64-character text form
};

// Asks for the account a fresh device key belongs to (the vault token minted
// for it names one).
using AccountResolver = std::function<Result<std::string>(
    const ctx::Context& ctx, std::string_view sign_seed, std::string_view device_id)>;

struct EnableOptions {
  std::string Dir;
  secrets::Store* Store = nullptr;
  StoreTarget Target;
  std::shared_ptr<keystore::Keystore> Keys;
  TransportFactory NewTransport;
  ClockFunc Now;
  bool Resume = false;
  std::string InstallID;
  std::string VaultOrigin;
  std::string RegistryURL;
  std::string Account;  // may be empty when ResolveAccount is given
  AccountResolver ResolveAccount;
  std::string Password;  // the recovery password
  std::function<Error(const RecoveryKit&)> WriteKit;
  bool APIKeySession = false;  // no recovery bundle and no kit
  CrashHook CrashAt;
  bool Shared = false;  // vault kind "shared" instead of "personal"

  // fresh: a new creation (not a resume).
  Status Validate(bool fresh) const;
  // Formerly `openOptions`.
  OpenOptions MakeOpenOptions() const;
};

// Creates the vault or resumes its creation. On success the open engine
// belongs to the caller; report holds what the setup cycles did, also on
// failure.
Result<std::unique_ptr<Engine>> Enable(const ctx::Context& ctx, const EnableOptions& opts,
                                       Report& report);

// ---- the steps ----
Result<Config> SealNewVault(const ctx::Context& ctx, const EnableOptions& opts);
struct GenesisBundle {
  std::string doc;      // canonical JSON {"bundle", "membership_seq": 0}
  std::string keyText;  // the recovery key's text form
};
Result<GenesisBundle> SealGenesisBundle(std::string_view vault_id, std::string_view vault_key,
                                        std::string_view owner_sign_pub,
                                        std::string_view password,
                                        std::string_view recovery_seed,
                                        const zvv1::Checkpoint& genesis_cp);
struct GenesisQueue {
  std::optional<std::string> recoveryDoc;
  std::string trustAnchor;
  std::string recoverySignPub;
  std::string vaultID;
  zvv1::Checkpoint checkpoint;
};
Error QueueGenesis(const ctx::Context& ctx, const std::string& dir, int64_t event_ms,
                   const std::string& genesis_doc, const GenesisQueue& q);
// Whether a sync.db found without config.json may be thrown away.
Result<bool> UnsentEnableLeftover(const ctx::Context& ctx, const std::string& dir);
Result<bool> BlankSyncState(const ctx::Context& ctx, syncstate::Tx& tx);
Error ResumeEnable(const ctx::Context& ctx, Engine& e, Report& report);
Error UploadSetupRow(const ctx::Context& ctx, Engine& e, std::string_view kind,
                     std::string_view crash_point);
Error ConfirmStored(const ctx::Context& ctx, Engine& e, std::string_view kind,
                    std::string_view body);
Result<bool> NoBundleUploaded(const ctx::Context& ctx, Engine& e);

// Whole-second RFC 3339 in UTC ("2027-01-01T13:00:00Z").
std::string Rfc3339Seconds(Clock::time_point t);
// A device record of a human owner of account from its secrets.
Result<zvv1::DeviceRecord> OwnerDeviceRecord(std::string_view account, std::string_view sign_seed,
                                             std::string_view kx_secret);

}  // namespace zv::secretsync
