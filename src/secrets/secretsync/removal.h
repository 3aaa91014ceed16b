// Taking a device out of the vault from another device: the signed
// "device_remove" event with its change-log fence (the vault then refuses
// the removed device's records ordered after it), the rekey to a new key
// epoch, a recovery bundle that holds the new key, and the secrets the
// removed device could read, returned for rotation.
//
// Every step first looks at what the vault and sync.db already hold and does
// only what is missing, so a removal stopped anywhere is finished by calling
// again with Resume and no device id; a resume never posts a second event.
//
// The frame (RunRemoval, PostRemoval, FinishRemoval) also carries member
// removal, the end of a device key rotation and recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/zvv1/bundle.h"

namespace zv::secretsync {

struct PullState;

// The removal reasons, written into the event unchanged.
inline constexpr std::string_view kRemovalReasons[] = {"lost", "stolen", "retired", "compromised"};

struct RemoveOptions {
  std::string DeviceID;  // empty when resuming
  std::string Reason;    // tested only with a device id
  std::string Password;  // the recovery password
  std::optional<std::string> RecoveryKey;
  bool NewRecoveryKey = false;
  KitWriter WriteKit;
  bool Resume = false;
  std::chrono::nanoseconds LockWait{0};  // 0: 30 seconds

  Status Validate() const;
};

struct RemoveResult {
  std::string DeviceID;
  std::string Account;  // on resume, when the last removal removed a member
  int64_t KeyEpoch = 0;
  std::vector<std::string> NeedsRotate;
  std::vector<std::string> NeedsRotateRefs;  // local names only
  int64_t BundleSeq = 0;
  bool KitWritten = false;
};

// Who was removed last; at most one field is set.
struct removal {
  std::string deviceID;
  std::string account;
};

struct RemovalOutcome {
  int64_t keyEpoch = 0;
  bool rekeyed = false;
  removal removed;
  bool reported = false;
  std::vector<std::string> needsRotate;
  int64_t bundleSeq = 0;
  bool kitWritten = false;
};

// The request of the shared removal frame.
struct RemovalPlan {
  zvv1::OpenedRecoveryBundle bundle;  // filled by the frame
  std::string Password;
  std::optional<std::string> RecoveryKey;
  KitWriter WriteKit;
  bool NewRecoveryKey = false;
  std::chrono::nanoseconds LockWait{0};
  // Refuses the operation on the first pull; always present.
  std::function<Error(const PullState&)> check;  // NOLINT(readability-identifier-naming)
  // Posts the removal event; absent when resuming.
  std::function<Error(Report&, const ServerLimits&)> post;  // NOLINT(readability-identifier-naming)

  RemovalPlan() = default;
  RemovalPlan(const RemovalPlan&) = delete;
  RemovalPlan& operator=(const RemovalPlan&) = delete;
  // The password, the recovery key and the opened bundle's keys are zeroed
  // on every way out of the operation.
  ~RemovalPlan();
};

// result is filled as far as the removal got, also beside an error.
Error RemoveDevice(const ctx::Context& ctx, Engine& e, const RemoveOptions& opts,
                   RemoveResult& result);

// The recovery secrets every removal needs: a password, exactly one of a
// current key and a request for a new one, and a kit writer for a new one.
Status ValidateBundleSecrets(std::string_view password, const std::optional<std::string>& key,
                             bool new_key, const KitWriter& write_kit);

Result<RemovalOutcome> RunRemoval(const ctx::Context& ctx, Engine& e, RemovalPlan& plan);
Error CheckRemovable(const Engine& e, const PullState& ps, std::string_view device_id);
// Posts the "device_remove" event unless the device is no longer current.
Error PostRemoval(const ctx::Context& ctx, Engine& e, Report& report, std::string_view device_id,
                  std::string_view reason, const ServerLimits& limits);
// The steps after the removal event: checkpoint, rekey, audit, reseal.
Result<RemovalOutcome> FinishRemoval(const ctx::Context& ctx, Engine& e, Report& report,
                                     bool self_rotation, const ServerLimits& limits,
                                     RemovalPlan& plan);

// What sending the queued recovery work found.
struct QueuedFlush {
  bool flushed = false;   // bundle uploads or a recovery rotation were queued
  bool rekeying = false;  // one of them reseals after a rekey
};
Result<QueuedFlush> FlushQueuedBundles(const ctx::Context& ctx, Engine& e, Report& report,
                                       const ServerLimits& limits);

// The "log_fence" and "log_head" members of a fenced event: the change-log
// position the pull reached, as this device verified it.
zvv1::Object FenceOf(const PullState& ps);
// The needs_rotate list of the first rekey after the newest removal.
std::vector<std::string> RemovalRekeyList(const MembershipView& view);
// The needs_rotate list of the newest rekey; empty when author is given and
// another device signed it.
std::vector<std::string> LastRekeyList(const MembershipView& view, std::string_view author = {});
// Who the newest device or member removal of the log removed.
removal LastRemoval(const MembershipView& view);
// The local secret names of the items, in index order; items without a
// local entry give none.
Result<std::vector<std::string>> RefsOfItems(const ctx::Context& ctx, Engine& e,
                                             const std::vector<std::string>& item_ids);

}  // namespace zv::secretsync
