// Keeping the vault's recovery bundle able to restore the vault: after a
// removal moved the vault to a new key epoch, the removing device seals a
// new bundle that holds the new key. With the current recovery key it keeps
// the password, the recovery key and the recovery signing key and queues a
// plain bundle replacement; without it the recovery key is replaced
// altogether through a recovery rotation, which hands a new kit out.
//
// A queued bundle upload stays in the outbox until a flush settles it: the
// vault accepted it, or answered "conflict" or "rollback" and then either
// holds this very bundle (it landed) or another one (it is lost; another
// device replaced the bundle, and the kit shown for this change is not the
// one in effect). A replaced bundle is reported, never overwritten again.
//
// Also here: what the recovery rotation shares with the reseal (the next
// bundle seq, the key set a bundle must hold, sealing, handing the kit out
// and listing queued rows of one kind).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/enable.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/checkpoint.h"

namespace zv::secretsync {

class Engine;
struct PullState;

// The outbox kind and idempotency key prefixes of queued bundle uploads.
inline constexpr std::string_view kRecoveryRowKind = "recovery";
inline constexpr std::string_view kResealKeyPrefix = "reseal";
inline constexpr std::string_view kResealRekeyKeyPrefix = "reseal_rekey";

// Hands a new recovery kit to the user; an error means it is not safe.
using KitWriter = std::function<Error(const RecoveryKit&)>;

struct ResealInput {
  ServerLimits limits;  // NOLINT(readability-identifier-naming)
  // The opened current bundle: its seq, vault keys and recovery signing
  // secret carry over.
  zvv1::OpenedRecoveryBundle bundle;
  std::string password;
  // Present: reseal under it. Absent: replace the recovery key.
  std::optional<std::string> recoveryKey;
  KitWriter writeKit;  // used only when the recovery key is replaced

  // The password, the recovery key and the bundle's keys are zeroed when
  // it goes.
  ~ResealInput();
};

// Zeroes the vault keys and the recovery signing secret of an opened
// bundle.
void WipeOpenedBundle(zvv1::OpenedRecoveryBundle& b);

struct ResealOutcome {
  int64_t bundleSeq = 0;
  // The recovery key was replaced and its kit handed out (also when the
  // send failed afterwards).
  bool rotated = false;
};

// Reseals the bundle after a removal; runs inside the caller's locked
// operation. out is filled as far as the reseal got.
// Formerly `reseal`.
Error ResealBundle(const ctx::Context& ctx, Engine& e, Report& report, const PullState& ps,
             const ResealInput& in, ResealOutcome& out);

// "no kit writer" and a failing writer are both ErrKitNotWritten: the
// writer's own error may quote what it was given.
Error HandOutKit(Engine& e, std::string_view recovery_key, const KitWriter& write_kit);
// One more than the larger of meta "highest_bundle_seq" and opened_seq.
Result<int64_t> NextBundleSeq(const ctx::Context& ctx, Engine& e, int64_t opened_seq);
// Sends every queued bundle upload; ErrBundleReplaced once all were tried
// when one of them was lost.
Error FlushRecoveryRows(const ctx::Context& ctx, Engine& e);
// Whether the vault's bundle is the one in a queued upload's body.
Result<bool> BundleLanded(const ctx::Context& ctx, Engine& e, std::string_view row_body);
// bundle.bundle_seq of a queued upload's body (positive).
Result<int64_t> QueuedBundleSeq(std::string_view row_body);
// The pending outbox rows of one kind, in queue order.
Result<std::vector<syncstate::OutboxRow>> PendingRows(const ctx::Context& ctx, Engine& e,
                                                      std::string_view kind);

// The vault keys a new bundle holds: this device's plus the opened
// bundle's (none for a first bundle). Two keys for one epoch is the alarm
// "fork"; no key for the pulled key epoch is ErrVaultKeyMissing.
Result<keystore::VaultKeys> BundleKeySet(const PullState& ps,
                                         const zvv1::OpenedRecoveryBundle* bundle);
// The bundle of seq sealed by this device as owner over keys.
Result<zvv1::RecoveryBundle> SealBundleFor(const Engine& e, int64_t seq,
                                           const keystore::VaultKeys& keys,
                                           std::string_view recovery_seed,
                                           const zvv1::Checkpoint& cp, std::string_view password,
                                           std::string_view recovery_key);
// Sets meta "highest_bundle_seq" unless it is already higher, and completes
// the outbox row, in the caller's transaction.
Error CompleteBundleRow(const ctx::Context& ctx, syncstate::Tx& tx, int64_t row_id,
                        std::optional<int64_t> landed_seq);

}  // namespace zv::secretsync
