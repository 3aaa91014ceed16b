// Replacing this device's signing and key-exchange keys while the home
// stays enrolled. The vault knows devices only by their keys, so a rotation
// is a hand-over between two devices on one machine: a new identity is kept
// in a staging keystore, the old identity adds it with every vault key it
// holds, the home switches its live keystore and config.json to it, and the
// new identity retires the old one behind a removal fence. A rekey and a
// reseal follow as after any removal; only retiring our own old keys leaves
// no secrets to rotate.
//
// The new identity keeps the local secret key, so every local MAC in
// sync.db stays valid. Each phase is durable (staging keystore, vault log,
// live keystore, config.json, sync.db), so a stopped rotation is finished
// with Resume; RepairRotation mends the one state the engine cannot open
// in (new keys saved, config.json still naming the old device).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/removal.h"
#include "secrets/zvv1/bundle.h"

namespace zv::secretsync {

struct PullState;

// The staging keystore's folder inside the sync directory.
inline constexpr std::string_view kRotateStagingDir = "rotate-staging";

struct RotateDeviceOptions {
  // Opened like the live keystore, with StagingInstallID and the folder
  // kRotateStagingDir.
  std::shared_ptr<keystore::Keystore> Staging;
  TransportFactory NewTransport;  // the new identity's vault transport
  std::string Password;
  std::optional<std::string> RecoveryKey;
  bool NewRecoveryKey = false;
  KitWriter WriteKit;
  bool Resume = false;
  std::chrono::nanoseconds LockWait{0};
};

struct RotateDeviceResult {
  std::string OldDeviceID;  // the retired identity; empty when not found
  std::string DeviceID;     // the identity in force at the end
  int64_t KeyEpoch = 0;
  std::vector<std::string> NeedsRotate;
  std::vector<std::string> NeedsRotateRefs;
  int64_t BundleSeq = 0;
  bool KitWritten = false;
};

// What the staging keystore says about a rotation.
struct StagedState {
  std::optional<keystore::DeviceSecrets> secrets;
  bool inProgress = false;
  bool switched = false;
};

// result is filled as far as the rotation got, also beside an error.
Error RotateDevice(const ctx::Context& ctx, Engine& e, const RotateDeviceOptions& opts,
                   RotateDeviceResult& result);
// Run before the engine opens whenever the staging folder exists.
Error RepairRotation(const ctx::Context& ctx, const std::string& sync_dir, keystore::Keystore& live,
                     keystore::Keystore& staging);
// The staging keystore's install id: SHA-256 of a fixed label and the
// install id, first 16 bytes, unpadded base64url.
std::string StagingInstallID(std::string_view install_id);

Result<std::string> DeviceIdOf(const keystore::DeviceSecrets& s);
// Nothing staged is no error.
Result<std::optional<keystore::DeviceSecrets>> LoadStaged(const ctx::Context& ctx,
                                                          keystore::Keystore& staging);
Result<StagedState> StagedRotation(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                   keystore::Keystore& staging, bool flushed,
                                   const zvv1::OpenedRecoveryBundle& bundle);
Error RefusePendingItems(const ctx::Context& ctx, Engine& e);
Result<keystore::DeviceSecrets> StageNewKeys(const ctx::Context& ctx, Engine& e,
                                             keystore::Keystore& staging);
Error EnrollRotated(const ctx::Context& ctx, Engine& e, Report& report, const ServerLimits& limits,
                    const keystore::DeviceSecrets& fresh);
Result<zvv1::DeviceRecord> DeviceRecordOf(const keystore::DeviceSecrets& s,
                                          std::string_view account);
Error SwitchDevice(const ctx::Context& ctx, Engine& e, const TransportFactory& factory,
                   const keystore::DeviceSecrets& fresh);

}  // namespace zv::secretsync
