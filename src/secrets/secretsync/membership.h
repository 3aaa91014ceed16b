// This device's verified copy of the vault's membership log: loading it
// from sync.db, fetching and verifying the new events, the state as of an
// earlier event, and storing what the new events say (devices added and
// removed, items to rotate, the state).
//
// Nothing the service says about membership is trusted until the whole
// chain verifies from the pinned trust anchor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"

namespace zv::syncstate {
class Tx;
}  // namespace zv::syncstate

namespace zv::secretsync {

// The three lists always have one entry per event, indexed by seq.
struct MembershipView {
  std::vector<zvv1::Value> values;
  std::vector<zvv1::MembershipEvent> events;
  std::vector<std::string> hashes;
  zvv1::MembershipState state;  // empty until verified
  size_t newFrom = 0;           // events below this are stored in sync.db
  // States already rebuilt for earlier seqs; a view lives for one pull, so
  // every state it needs is verified once.
  mutable std::map<int64_t, zvv1::MembershipState> prefixes;

  // The state as of seq: the current one, a remembered one, or the chain up
  // to seq verified again. Outside the log: alarm "withheld"; a chain that
  // does not verify: alarm "membership".
  Result<zvv1::MembershipState> Prefix(int64_t seq) const;
};

inline constexpr int kMembershipPageRounds = 1000;

Result<MembershipView> StoredMembership(const ctx::Context& ctx, syncstate::Tx& tx);
// Pages the events after the view's last one, appends them and verifies the
// whole chain (VerifyMembershipView).
Error FetchMembership(const ctx::Context& ctx, Engine& e, MembershipView& view,
                      const std::string& anchor, const std::optional<zvv1::Checkpoint>& witnessed,
                      int64_t page_limit);
Error VerifyMembershipView(Engine& e, MembershipView& view, const std::string& anchor,
                           const std::optional<zvv1::Checkpoint>& witnessed);
// Stores the new events and what follows from them; the attention items it
// raises.
Result<std::vector<Attention>> PersistMembership(const ctx::Context& ctx, syncstate::Tx& tx,
                                                 const MembershipView& view,
                                                 const std::string& device_id);
// Adds the device id of a genesis or recovery_rotate event's recovery key.
Error TrackRecoveryAuthor(std::set<std::string>& ids, const zvv1::MembershipEvent& ev);
Error RecordNeedsRotate(const ctx::Context& ctx, syncstate::Tx& tx,
                        const std::vector<zvv1::MembershipEvent>& events);
// The vault keys that new rekey events wrapped for this device.
Result<std::map<int64_t, std::string>> FetchRekeyKeys(const ctx::Context& ctx, Engine& e,
                                                      const MembershipView& view,
                                                      const std::map<int64_t, std::string>& held);
Result<std::string> UnwrapOwn(Engine& e, const std::vector<zvv1::X25519Wrap>& wraps);
Result<bool> LoadReplayFromStart(const ctx::Context& ctx, syncstate::Tx& tx);
Error ClearReplayFromStart(const ctx::Context& ctx, syncstate::Tx& tx);
// Whether a stored alarm is due its one re-check: "membership", stored
// before the current verifiers set their mark.
Result<bool> MembershipAlarmRecheckDue(const ctx::Context& ctx, syncstate::Tx& tx);
// A write refused as moving sync state backwards becomes the alarm
// "rollback"; anything else is returned as it is.
Error RollbackAlarm(const Error& err);

}  // namespace zv::secretsync
