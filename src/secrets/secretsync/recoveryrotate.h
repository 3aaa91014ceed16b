// Replacing the vault's recovery key and recovery signing key (and, when
// asked, the recovery password) in one step every device can verify: a
// signed "recovery_rotate" event naming the new recovery signing key,
// posted together with a bundle sealed under the new key. The new recovery
// key exists only in the kit handed to the user, and the kit is handed out
// before anything is queued, so a kit the user never saw is never in effect.
//
// The rotation is queued first and sent afterwards: an interrupted one is
// resumed (the same row, the same idempotency key) rather than repeated. A
// send the vault refuses as stale is settled after a pull: the rotation
// landed already (its answer was lost), it was overtaken by another
// device's rotation or a rekey (dropped, with a clear message), or it is
// signed again on the new head, at most four times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

class Engine;
struct PullState;

inline constexpr std::string_view kRecoveryRotateKind = "recovery_rotate";

struct RotateRecoveryOptions {
  std::string Password;  // opens the stored bundle; seals the new one unless NewPassword is set
  bool FirstBundle = false;  // the vault holds no bundle yet: seal the first one
  std::string NewPassword;   // empty keeps Password
  KitWriter WriteKit;
  bool Resume = false;  // only continue a rotation queued earlier
  std::chrono::nanoseconds LockWait{0};
};

struct RotateRecoveryResult {
  int64_t BundleSeq = 0;
  int64_t MembershipSeq = 0;
  // This call handed a new kit out (also when sending it failed after).
  bool KitWritten = false;
};

// Rotates the recovery key, or with Resume sends the rotation stopped
// earlier, as one locked membership operation. result is filled as far as
// the rotation got, also beside an error.
Error RotateRecovery(const ctx::Context& ctx, Engine& e, const RotateRecoveryOptions& opts,
                     RotateRecoveryResult& result);

// Whether the vault already holds a recovery bundle (only a vault without
// one asks for FirstBundle).
Result<bool> RecoveryBundleStored(const ctx::Context& ctx, Engine& e);
// Success only when the vault holds no bundle and this device never saw
// one land.
Error RequireNoBundle(const ctx::Context& ctx, Engine& e);

// A rotation read back from the outbox.
struct QueuedRotation {
  syncstate::OutboxRow row;
  zvv1::MembershipEvent event;
  zvv1::Value bundle;  // the bundle's wire object
  int64_t bundleSeq = 0;
};

// Seals a bundle under a fresh recovery key and recovery signing key over
// the pull state, signs the recovery_rotate event, hands the kit out and
// queues the row. kind is the idempotency key prefix ("recovery_rotate",
// "reseal" or "reseal_rekey"); opened is the current bundle, or none for a
// first bundle. kit_written is set once the kit was handed out.
Error QueueRotation(const ctx::Context& ctx, Engine& e, const PullState& ps,
                    std::string_view password, const KitWriter& write_kit, std::string_view kind,
                    const zvv1::OpenedRecoveryBundle* opened, bool& kit_written);
// The first queued rotation; a row that cannot be read back is
// ErrCorruptState.
Result<std::optional<QueuedRotation>> PendingRotation(const ctx::Context& ctx, Engine& e);

struct SentRotation {
  int64_t bundleSeq = 0;
  int64_t membershipSeq = 0;
};
// Sends the queued rotation until it landed, was dropped
// (ErrRecoveryRotationOutOfDate) or four attempts met a moving log. Runs
// inside the caller's locked operation.
Result<SentRotation> SendRotation(const ctx::Context& ctx, Engine& e, Report& report,
                                  const ServerLimits& limits);
// The landed rotation's bundle seq recorded and its row completed.
Error CompleteRotation(const ctx::Context& ctx, Engine& e, const QueuedRotation& q);
// The text before the first ".", or the whole key.
// Formerly keyPrefixOf.
std::string KeyPrefixOf(std::string_view key);

}  // namespace zv::secretsync
