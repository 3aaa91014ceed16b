// One sync cycle: its options, its result, the integrity alarm it stores,
// the vault's published limits every step works within, and the fixed order
// of the steps.
//
// A cycle runs under the cross-process lock sync.lock of the sync directory
// and records its outcome in sync.db: the alarm code when the vault showed a
// contradiction, else a short code under "last_error" until a cycle succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/attention.h"
#include "secrets/zvvhttp/meta.h"

namespace zv::syncstate {
class Tx;
}  // namespace zv::syncstate

namespace zv::secretsync {

class Engine;
struct detection;
struct PullState;

// An input request that a cycle holds and completes with its push.
struct InputRequestPush {
  std::string Ref;        // the secret name
  std::string RequestID;  // the vault's request id
  int64_t ExpiresAt = 0;  // Unix milliseconds
};

struct SyncOptions {
  bool AllowMassDelete = false;
  // Zero or negative: 30 seconds.
  std::chrono::nanoseconds LockWait{0};
  // Or-ed with config.json's accept_sealed.
  bool AcceptSealed = false;
  std::vector<std::string> RaiseSensitivity;
  std::optional<InputRequestPush> InputRequest;
};

// What became of one sealed remote write.
struct SealedResult {
  std::string SealedID;
  std::string ClientID;
  std::string Outcome;  // "applied" or "refused"
  std::string ItemID;
  std::string Reason;
};

// The result of one cycle; what the steps filled also when the cycle failed,
// empty when it never started.
struct Report {
  int64_t Pulled = 0;
  int64_t Pushed = 0;
  int64_t Applied = 0;
  std::vector<SealedResult> Sealed;
  std::vector<::zv::secretsync::Attention> Attention;
  bool LegacyRewrite = false;
  std::string InputReceipt;
  // The vault holds no recovery bundle of this home (an API-key setup).
  bool RecoveryUnsealed = false;

  bool NeedsAttention() const { return !Attention.empty(); }
};

// The vault's optional limits; a missing, zero or negative one reads 0.
struct RemoteLimits {
  int64_t lookup_tags_max = 0;
  int64_t sealed_ttl_s = 0;
  int64_t sealed_page_max = 0;
};

// The vault's published limits, read at the start of every cycle and handed
// to the steps by value.
struct ServerLimits {
  int64_t changes_page_max = 0;
  int64_t membership_page_max = 0;
  int64_t request_body_max_bytes = 0;
  int64_t envelope_max_bytes = 0;
  std::chrono::seconds idempotency_ttl{0};
  int64_t audit_batch_max = 0;
  int64_t audit_page_max = 0;
  int64_t lookup_tags_max = 0;
  int64_t sealed_ttl_s = 0;
  int64_t sealed_page_max = 0;
};

// A settle cycle's request: one open conflict, by name or item id, and the
// choice ("local", "remote" or "branch:<id>").
struct SettleRequest {
  std::string Ref;
  std::string ItemID;
  std::string Keep;
};

// The required limits in the order they are checked.
inline constexpr std::string_view kRequiredLimits[] = {
    "changes_page_max",        "membership_page_max", "request_body_max_bytes",
    "envelope_max_bytes",      "idempotency_ttl_seconds", "audit_batch_max",
    "audit_page_max"};

// Reads the limits; a required one missing or below 1 is ErrLimitMissing
// with its key.
Result<ServerLimits> LimitsFromMeta(const zvvhttp::Meta& meta);
RemoteLimits RemoteLimitsFromMeta(const zvvhttp::Meta& meta);

// The short code stored as "last_error" for a failed cycle.
// Formerly `errorCode`.
std::string ErrorCodeOf(const Error& err);

// Joins errors: a result that matches each part, in order, and reads as
// their texts on separate lines. Empty parts are left out; one part is
// returned as it is.
Error JoinErrors(std::vector<Error> parts);

// The cycle lock of the engine's sync directory: waits wait, or 30 seconds
// when it is zero or negative. The returned function releases it.
Result<std::function<void()>> LockCycle(const ctx::Context& ctx, Engine& e,
                                        std::chrono::nanoseconds wait);
// config.json still enables this vault and device; copies accept_sealed.
Error StillEnabled(Engine& e);
// config.json still names the engine's vault, device and setup state.
Error SetupUnchanged(Engine& e);
// The vault meta and its limits; nothing of it is stored.
Result<ServerLimits> CheckMeta(const ctx::Context& ctx, Engine& e);
// Records the outcome of a cycle that got past the lock, also when ctx is
// cancelled; returns the error to report.
Error FinishCycle(const ctx::Context& ctx, Engine& e, const Error& cycle_err);
// Takes the cycle lock, checks again that no alarm is stored and sync is
// still enabled, runs the cycle (a settle cycle when settle is given) and
// records its outcome; report gets the cycle's report.
Error RunLockedCycle(const ctx::Context& ctx, Engine& e,
                     const std::optional<SettleRequest>& settle, const SyncOptions& opts,
                     Report& report);
// The cycle inside the alias-shadow check.
Error RunCycle(const ctx::Context& ctx, Engine& e, Report& report,
               const std::optional<SettleRequest>& settle, const SyncOptions& opts);
// The steps of one cycle in their fixed order.
Error RunCycleBody(const ctx::Context& ctx, Engine& e, Report& report,
                   const std::optional<SettleRequest>& settle, const SyncOptions& opts);
// The sealed drain of one cycle: may replace the detection.
Error RunSealed(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                Report& report, const SyncOptions& opts, const ServerLimits& limits);
struct CheckpointInput;
// What the checkpoint step takes from a pull state.
CheckpointInput CheckpointInputOf(const PullState& ps);
// Removes every attention item equal to an earlier one, keeping the order.
void DedupeAttention(Report& report);
// Sets meta "alarm_verifier_gen" to 1 unless it is already positive.
Error MarkAlarmVerifierGen(const ctx::Context& ctx, syncstate::Tx& tx);

}  // namespace zv::secretsync
