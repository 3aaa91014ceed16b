// Approving a joining device, on a device already in the vault: read the
// join code, check the device may join, sign a fresh checkpoint and make
// the offer code and the six digits; once the user confirmed the digits,
// append the device_add event carrying the SAS digest and wraps of every
// held vault key epoch, and keep the new device's label.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/enroll.h"
#include "secrets/secretsync/membership.h"

namespace zv::secretsync {

// Made by PrepareApproval, handed back to Approve; lives only in memory.
class Approval {
 public:
  const std::string& SAS() const { return sas; }
  const std::string& OfferCode() const { return offerCode; }
  const std::string& DeviceID() const { return join.Device.DeviceID; }
  const std::string& Label() const { return join.Label; }
  bool SaysBrowser() const { return join.Label == "Browser"; }
  // One line describing the joining device for the user.
  std::string Describe() const;

  JoinRequest join;
  Offer offer;
  std::string offerCode;
  std::string sas;
  std::string sasDigest;
};

struct ApproveResult {
  std::string DeviceID;
  int64_t MembershipSeq = -1;
};

Result<Approval> PrepareApproval(const ctx::Context& ctx, Engine& e, std::string_view join_code,
                                 std::chrono::nanoseconds lock_wait);
// Appends the device_add once; a repeated call finds the device added and
// reports the seq of the event that added it.
Result<ApproveResult> Approve(const ctx::Context& ctx, Engine& e, const Approval* approval,
                              std::chrono::nanoseconds lock_wait);

Error CheckJoinable(const zvv1::MembershipState& state, const JoinRequest& join);
// The seq of the newest event that added device_id, -1 when none did.
int64_t OwnAddSeq(const MembershipView& view, std::string_view device_id);
// The host name of an origin without port or IPv6 brackets; the origin
// itself when it has none.
std::string OriginHost(std::string_view origin);

}  // namespace zv::secretsync
