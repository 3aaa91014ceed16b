// The machinery every change of who holds the vault key shares: running it
// as a cycle of its own under the sync cycle lock, appending one signed
// membership event against the freshest pull (retrying when another device
// appended first), wrapping the held vault keys to a new device, this
// device's own checkpoint, opening the vault's recovery bundle and tearing a
// freshly joined home down again; and the small routines vault creation and
// enrolment share (fresh keys, removing sync.db, comparing documents).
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
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

class Engine;
struct PullState;

// One membership event an operation wants appended.
struct EventPlan {
  std::string typ;
  zvv1::Object body;
  // Wraps that travel with the event; none for kinds that carry none (an
  // empty list is still sent).
  std::optional<std::vector<zvv1::X25519Wrap>> wraps;
  // The signing device; empty: this device (then seed is unused).
  std::string author;
  std::string seed;
};

// Builds the plan from a fresh pull; none: nothing to append.
using PlanBuilder = std::function<Result<std::optional<EventPlan>>(const PullState&)>;

// The wait between AppendMembership's attempts after a conflict, for the
// attempt number (0 to 3): d + uniform [0, d) with d = 250 ms * 2^n. A
// package-level value, so tests can shorten it.
extern std::function<std::chrono::nanoseconds(int attempt)> membershipRetryDelay;
// Every wait of the membership operations goes through this; SleepCtx by
// default, replaced by tests that must not wait real seconds.
extern std::function<Error(const ctx::Context&, std::chrono::nanoseconds)> waitFor;
// Waits d or until ctx ends (its error); 0 or less returns ctx's state at
// once.
Error SleepCtx(const ctx::Context& ctx, std::chrono::nanoseconds d);

// Runs op as one membership operation: the stored alarm, the cycle lock
// (lock_wait, 30 s when 0 or less), the vault meta, op, repeated attention
// dropped, the outcome recorded as a cycle's.
Error LockedOp(const ctx::Context& ctx, Engine& e, std::chrono::nanoseconds lock_wait,
               Report& report,
               const std::function<Error(Report&, const ServerLimits&)>& op);

// Builds, signs and posts one event at most 4 times; the seq of the posted
// event, or -1 when the builder found nothing to do.
Result<int64_t> AppendMembership(const ctx::Context& ctx, Engine& e, Report& report,
                                 const ServerLimits& limits, const PlanBuilder& build);

struct SignedPlan {
  std::string body;  // the wire body, canonical JSON
  zvv1::MembershipEvent event;
};
Result<SignedPlan> SignPlan(const Engine& e, const PullState& ps, const EventPlan& plan);

// Every held vault key from epoch 1 to upto, ascending, wrapped to device.
// Formerly wrapEpochsTo.
Result<std::vector<zvv1::X25519Wrap>> WrapEpochsTo(const keystore::VaultKeys& vks, int64_t upto,
                                                   std::string_view vault_id,
                                                   const zvv1::DeviceRecord& device);

// This device's checkpoint of the pulled state, signed and posted when
// needed, as sync.db now holds it.
Result<zvv1::Checkpoint> OwnCheckpoint(const ctx::Context& ctx, Engine& e, PullState ps);

// The vault's recovery bundle as a protocol value.
Result<zvv1::Value> FetchBundle(const ctx::Context& ctx, Engine& e);
Result<zvv1::OpenedRecoveryBundle> OpenStoredBundle(const ctx::Context& ctx, Engine& e,
                                                    const PullState& ps,
                                                    std::string_view password,
                                                    const std::optional<std::string>& key);
Result<zvv1::OpenedRecoveryBundle> OpenBundleWith(const zvv1::Value& bundle,
                                                  std::string_view vault_id, int64_t known_seq,
                                                  std::string_view recovery_pub,
                                                  std::string_view password,
                                                  const std::optional<std::string>& key);
// A bundle-opening failure as the caller reports it.
Error BundleOpenErr(const Error& err);

// Closes the engine and removes config.json, the vault's and the device's
// keys and sync.db; returns err.
Error RefuseJoinedHome(const ctx::Context& ctx, Engine& e, const Error& err);

// After a change landed in the vault, a failure of its later steps is
// dropped unless it is an alarm, the device's removal or corrupt state.
// Formerly fatalAfterLanding.
Error FatalAfterLanding(const Error& err);

// ---- shared small routines ----
// 32 bytes from the system's cryptographic random source.
std::string RandomKey();
// Removes sync.db and its side files; errors are ignored.
void RemoveSyncDb(const std::string& dir);
// The canonical encodings are byte-equal; an encoding failure is false.
bool SameJson(const zvv1::Value& a, const zvv1::Value& b);
// Deletes the vault's and the device's keys, config.json and sync.db,
// ignoring every error.
void PurgeLocal(const ctx::Context& ctx, const std::string& dir, keystore::Keystore& keys,
                std::string_view vault_id);
// Overwrites a key buffer with zeros.
void wipe(std::string& s);
// Zeroes the listed buffers when it goes, on every way out of a scope.
struct WipeOnExit {
  std::vector<std::string*> bufs;
  ~WipeOnExit() {
    for (std::string* b : bufs) wipe(*b);
  }
};

}  // namespace zv::secretsync
