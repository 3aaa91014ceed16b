// Completing a join, the new device's second half: wait until the approver
// added this device to the membership log, prove that the addition is the
// one the user approved (the SAS digest), made by a device entitled to it
// and consistent with the offer's checkpoint, open the vault keys wrapped to
// this device, pin the vault, turn sync on and run the first cycle. Every
// check that fails on what the vault served is an integrity alarm that
// undoes the join on this device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/enroll.h"
#include "secrets/secretsync/join.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

// How long CompleteJoin waits for the approval when given 0 or less.
inline constexpr std::chrono::seconds kDefaultJoinWait{600};
inline constexpr std::chrono::seconds kDefaultJoinPoll{3};

struct JoinResult {
  std::string VaultID;
  std::string DeviceID;
  int64_t MembershipSeq = -1;  // -1: the call only finished an earlier join
  Report Report_;
};

// Waits for the approval (wait 0 or less: 10 minutes), verifies and
// completes the join. engine is set on success, and also when the first
// cycle failed without an alarm (the error is returned beside it).
Error CompleteJoin(const ctx::Context& ctx, std::string_view offer_code, std::string_view typed_sas,
                   std::chrono::nanoseconds wait, const JoinOptions& opts,
                   std::unique_ptr<Engine>& engine, JoinResult& result);

// Finishes a join stopped after config.json was written: only its first
// cycle. handled is false when there is nothing of the kind to finish.
Error ResumeJoin(const ctx::Context& ctx, const JoinOptions& opts, bool& handled,
                 std::unique_ptr<Engine>& engine, JoinResult& result);

using GetFunc = std::function<Result<std::string>(std::string_view path)>;

Result<std::vector<zvv1::Value>> WaitForMembership(const ctx::Context& ctx, Transport& tr,
                                                   std::string_view vault_id, int64_t page_limit,
                                                   std::chrono::nanoseconds wait,
                                                   std::chrono::nanoseconds poll,
                                                   const ClockFunc& now);
// Formerly readMembershipChain.
Result<std::vector<zvv1::Value>> ReadMembershipChain(const ctx::Context& ctx, const GetFunc& get,
                                                     std::string_view vault_id,
                                                     int64_t page_limit);
struct JoinChain {
  size_t addIndex = 0;
  zvv1::MembershipState state;
};
Result<JoinChain> VerifyJoinChain(const std::vector<zvv1::Value>& events,
                                  std::string_view sas_digest, const Offer& offer,
                                  const zvv1::DeviceRecord& joiner);
// A library "rollback" is the alarm "rollback", anything else "membership".
Error ChainAlarm(const Error& err);
// The vault keys wrapped to this device, zeroed when dropped.
Result<keystore::VaultKeys> FetchAddedWraps(const ctx::Context& ctx, Transport& tr,
                                                       std::string_view vault_id,
                                                       const zvv1::Value& adding_event,
                                                       std::string_view device_id,
                                                       std::string_view kx_secret);
Error PinJoinedVault(const ctx::Context& ctx, const std::string& dir, std::string_view anchor,
                     std::string_view recovery_pub, const zvv1::Checkpoint& cp,
                     const PendingEnrollDoc& doc);
Result<std::unique_ptr<Engine>> EnableJoinedHome(const ctx::Context& ctx, const JoinOptions& opts,
                                                 Config cfg);
// The first cycle of a joined (full) or restored home under the cycle lock:
// the pulled state must equal the given checkpoint's digest, in the
// transaction that runs on_tx.
Error FirstCycle(const ctx::Context& ctx, Engine& e, const std::optional<zvv1::Checkpoint>& cp,
                 bool full, const std::function<Error(syncstate::Tx&)>& on_tx, Report& report);
Error PullAndApplyBody(const ctx::Context& ctx, Engine& e, Report& report,
                       const ServerLimits& limits);
Error DropPendingEnroll(const ctx::Context& ctx, Engine& e, syncstate::Tx& tx);

}  // namespace zv::secretsync
