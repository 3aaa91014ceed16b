/*
 * Admits a joining device in two calls, with the user's check of the six digits between them.
 * PrepareApproval turns the join code into an offer, the digits and their digest, and returns them
 * with the join request in one Approval. Approve carries the digest and the device record from it
 * into a device_add event. Both work under LockedOp on pulled state, so the second call judges the
 * device by the membership it finds then and not by what the first call saw.
 */
#include "secrets/secretsync/approve.h"

#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/checkpoint.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

// The label as a quoted text: printable ASCII with its quotes and
// backslashes escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Approval::Describe() const {
  if (SaysBrowser()) {
    return "a device that says it is a web browser (vault " + OriginHost(offer.VaultOrigin) + ")";
  }
  if (join.Label.empty()) return "a device with no label";
  return "a device labelled " + Quoted(join.Label);
}

std::string OriginHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::string(origin);
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::string(origin);
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::string(origin);
  return std::string(host);
}

Error CheckJoinable(const zvv1::MembershipState& state, const JoinRequest& join) {
  if (join.Account != state.OwnerAccount) {
    return Errorf("{}: the joining device belongs to another account", ErrEnrollmentCodeMalformed());
  }
  const std::string& id = join.Device.DeviceID;
  if (state.FindDevice(id) != nullptr) return ErrAlreadyMember();
  // A removed device's id is refused with the same error as a current member's, so it cannot come
  // back under its old id.
  for (const std::string& removed : state.RemovedDeviceIDs) {
    if (removed == id) return ErrAlreadyMember();
  }
  return {};
}

int64_t OwnAddSeq(const MembershipView& view, std::string_view device_id) {
  // Walks from the newest event back, so a device added twice yields the later seq; an event whose
  // added devices cannot be read is passed over.
  for (size_t i = view.events.size(); i-- > 0;) {
    auto added = zvv1::AddedDevices(view.events[i]);
    if (!added.ok()) continue;
    for (const zvv1::DeviceRecord& d : *added) {
      if (d.DeviceID == device_id) return view.events[i].Seq;
    }
  }
  return -1;
}

Result<Approval> PrepareApproval(const ctx::Context& ctx, Engine& e, std::string_view join_code,
                                 std::chrono::nanoseconds lock_wait) {
  ZV_ASSIGN_OR_RETURN(JoinRequest join, ParseJoinCode(join_code));
  Approval out;
  Report report;
  Error err = LockedOp(ctx, e, lock_wait, report, [&](Report& r, const ServerLimits& limits) -> Error {
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
    // Refused before anything is signed: a stranger's code leaves no trace.
    ZV_TRY_STATUS(CheckJoinable(ps.mv.state, join));
    ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, OwnCheckpoint(ctx, e, ps));
    std::string anchor;
    ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
      // A missing anchor is not an error here; the offer then carries an empty one.
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> a, tx.MetaString(ctx, "trust_anchor"));
      anchor = a.value_or("");
      return {};
    }));
    Offer offer;
    offer.VaultOrigin = e.cfg.VaultOrigin;
    offer.VaultID = e.cfg.VaultID;
    offer.Initiator = e.cfg.DeviceID;
    offer.Joiner = join.Device.DeviceID;
    // NonceI is new on each call and goes into both the digits and the digest, so they belong to
    // this one offer and not to an earlier one for the same join code.
    offer.NonceI = zvv1::RandomID();
    offer.NonceJ = join.NonceJ;
    offer.TrustAnchor = anchor;
    offer.Checkpoint = cp;
    const zvv1::Value joiner = join.Device.JSONValue();
    ZV_ASSIGN_OR_RETURN(out.sas, zvv1::SASCode(offer.VaultID, offer.Initiator, joiner,
                                               offer.NonceI, offer.NonceJ));
    ZV_ASSIGN_OR_RETURN(out.sasDigest, zvv1::SASDigest(offer.VaultID, offer.Initiator, joiner,
                                                       offer.NonceI, offer.NonceJ));
    ZV_ASSIGN_OR_RETURN(out.offerCode, offer.Encode());
    out.offer = std::move(offer);
    return {};
  });
  if (err) return err;
  out.join = std::move(join);
  return out;
}

Result<ApproveResult> Approve(const ctx::Context& ctx, Engine& e, const Approval* approval,
                              std::chrono::nanoseconds lock_wait) {
  if (approval == nullptr || approval->offer.VaultID != e.cfg.VaultID ||
      approval->offer.Initiator != e.cfg.DeviceID) {
    return Errorf("{}: the approval was prepared for another vault or device", ErrInvalidOptions());
  }
  const JoinRequest& join = approval->join;
  ApproveResult res{join.Device.DeviceID, -1};
  const PlanBuilder plan = [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
    // Added already: the answer to an earlier approval was lost.
    if (ps.mv.state.FindDevice(join.Device.DeviceID) != nullptr) return std::optional<EventPlan>();
    ZV_TRY_STATUS(CheckJoinable(ps.mv.state, join));
    ZV_ASSIGN_OR_RETURN(std::vector<zvv1::X25519Wrap> wraps,
                        WrapEpochsTo(ps.vks, ps.mv.state.KeyEpoch, e.cfg.VaultID, join.Device));
    // The event holds only the digest of the wraps, which travel beside it in p.wraps; both must
    // come from the same vector, so the digest is taken before the move.
    ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::WrapsDigest(wraps));
    EventPlan p;
    p.typ = "device_add";
    p.body = zvv1::Object{{"device", join.Device.JSONValue()},
                          {"sas", approval->sasDigest},
                          {"wraps_digest", digest}};
    p.wraps = std::move(wraps);
    return std::optional<EventPlan>(std::move(p));
  };
  Report report;
  Error err = LockedOp(ctx, e, lock_wait, report, [&](Report& r, const ServerLimits& limits) -> Error {
    ZV_ASSIGN_OR_RETURN(int64_t seq, AppendMembership(ctx, e, r, limits, plan));
    // Pulled again so that the seq lookup, the checkpoint and the audit below see the chain with
    // the new event. An error from here on can follow an event already appended; a repeated call
    // then builds an empty plan and runs these steps again.
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
    // No seq came back from the append, as when the plan was empty because the device is in
    // already; the history then tells which event added it.
    if (seq == -1) seq = OwnAddSeq(ps.mv, join.Device.DeviceID);
    res.MembershipSeq = seq;
    if (!join.Label.empty()) {
      ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) {
        return tx.SetDeviceLabel(ctx, join.Device.DeviceID, join.Label);
      }));
    }
    ZV_TRY_STATUS(RecordCheckpoint(ctx, e, CheckpointInputOf(ps)));
    return RecordMembershipAudit(ctx, e, ps, limits);
  });
  if (err) return err;
  return res;
}

}  // namespace zv::secretsync
