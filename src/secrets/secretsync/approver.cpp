/*
 * Lets this device answer access requests that the account's other devices left on the vault.
 * ApproverView gathers membership, labels and vault keys; PendingAccessApprovals fetches the rows
 * and has OpenForApprover turn each usable one into a PendingAccessApproval, which
 * ResolveAccessApproval picks by id. DecideAccessApproval takes that object, signs over the
 * request kept in its wire field and posts the answer. It reads the view again, so a role that
 * changed since the listing counts.
 */
#include "secrets/secretsync/approver.h"

#include <utility>

#include "base/strutil/strutil.h"

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace ap = zvv1approval;

namespace {

Result<std::vector<WireApprovalRow>> PendingRows(const ctx::Context& ctx, Engine& e) {
  auto got = e.GetJson(ctx, ApprovalsPath(e) + "?state=pending");
  if (!got.ok()) {
    // A 404 is given its own error, so callers can tell a vault that does not offer approvals from
    // other failures.
    const zvvhttp::APIError* api = zvvhttp::AsAPIError(got.error());
    if (api != nullptr && api->Status == 404) return ErrApprovalsNotServed();
    return got.error();
  }
  const json::Value* list = got->Get("approvals");
  if (list == nullptr || !list->is_array()) {
    return Errorf("{}: approval list without approvals", zvvhttp::ErrMalformedResponse());
  }
  std::vector<WireApprovalRow> rows;
  for (const json::Value& v : list->as_array()) {
    // One malformed row fails the whole list, unlike a well-formed row that cannot be opened,
    // which PendingAccessApprovals only counts.
    ZV_ASSIGN_OR_RETURN(WireApprovalRow r, ReadApprovalRow(v));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The ttl an answer signs: 0 for deny and allow_once, the whole seconds of
// duration within 60 and the request's max_ttl_s for allow_ttl.
Result<int64_t> TtlFor(std::string_view decision, std::chrono::nanoseconds duration,
                       const ap::ApprovalSubject& subject) {
  if (decision == ap::kDeny || decision == ap::kAllowOnce) return int64_t{0};
  if (decision != ap::kAllowTTL) {
    return Error::New("secretsync: unknown approval decision " + strutil::Quote(decision));
  }
  // The cast drops the fraction: 90.9 s signs 90, while 59.9 s becomes 59 and is refused. A
  // request whose MaxTTLS is under the minimum admits no allow_ttl at all.
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (ttl < ap::kMinTTLS || ttl > subject.MaxTTLS) {
    return Errorf("{} (60s..{}s)", ErrAllowDurationOutOfRange(), subject.MaxTTLS);
  }
  return ttl;
}

}  // namespace

std::chrono::system_clock::time_point FromUnixMs(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

Result<ApproverSnapshot> ApproverView(const ctx::Context& ctx, Engine& e) {
  ApproverSnapshot v;
  // Membership and labels share one transaction so that they fit together; the vault keys come
  // from the key store after it, once this device is known to be a member.
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(v.State, VerifiedState(ctx, tx, e));
    ZV_ASSIGN_OR_RETURN(v.Labels, tx.DeviceLabels(ctx));
    return {};
  }));
  const zvv1::DeviceRecord* self = v.State.FindDevice(e.cfg.DeviceID);
  if (self == nullptr) return ErrDeviceRemoved();
  v.Self = *self;
  ZV_ASSIGN_OR_RETURN(v.VaultKeys, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));
  return v;
}

Error ApproverAllowed(const zvv1::DeviceRecord& d) {
  // The kind is tested first, so a device that is not human is refused even with the owner role.
  if (d.Kind != "human") return Errorf("{}: this is a {} device", ErrApproverNotAllowed(), d.Kind);
  if (d.Role != "owner" && d.Role != "editor") {
    return Errorf("{}: this device's role is {}", ErrApproverNotAllowed(), d.Role);
  }
  return {};
}

Error CanDecideAccessApprovals(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot v, ApproverView(ctx, e));
  return ApproverAllowed(v.Self);
}

std::optional<PendingAccessApproval> OpenForApprover(const ApproverSnapshot& view,
                                                     std::string_view vault_id,
                                                     const WireApprovalRow& row, int64_t now_ms) {
  const zvv1::DeviceRecord* requester = view.State.FindDevice(row.Requester);
  if (requester == nullptr || requester->Account != view.Self.Account) return std::nullopt;
  if (requester->DeviceID == view.Self.DeviceID) return std::nullopt;
  auto value = ParseValue(row.Request);
  if (!value.ok()) return std::nullopt;
  auto req = ap::ParseApprovalRequest(*value);
  // The row chose the requester, so the request itself must name the same one; otherwise the
  // signature below would be checked against another device's key.
  if (!req.ok() || req->RequestID != row.RequestID || req->Requester != row.Requester) {
    return std::nullopt;
  }
  // The key is chosen by the epoch the request names, so a request from an older epoch still opens
  // while that key is held. A request is already expired when now_ms equals ExpiresAt.
  auto key = view.VaultKeys.find(req->KeyEpoch);
  if (key == view.VaultKeys.end() || now_ms >= req->ExpiresAt) return std::nullopt;
  auto opened = ap::OpenApprovalRequest(key->second, *value, vault_id, requester->SignPub);
  if (!opened.ok()) return std::nullopt;
  PendingAccessApproval p;
  p.RequestID = req->RequestID;
  p.Requester = req->Requester;
  if (auto l = view.Labels.find(p.Requester); l != view.Labels.end()) p.RequesterLabel = l->second;
  p.RequesterKind = requester->Kind;
  p.CreatedAt = FromUnixMs(req->TS);
  p.ExpiresAt = FromUnixMs(req->ExpiresAt);
  p.Subject = std::move(opened->Subject);
  // Kept because DecideAccessApproval signs over this request; without it that call answers
  // ErrNoPendingApproval.
  p.wire = std::move(opened->Request);
  return p;
}

Result<std::pair<std::vector<PendingAccessApproval>, int>> PendingAccessApprovals(
    const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot view, ApproverView(ctx, e));
  ZV_ASSIGN_OR_RETURN(std::vector<WireApprovalRow> rows, PendingRows(ctx, e));
  const int64_t now = e.NowMs();
  std::vector<PendingAccessApproval> out;
  int skipped = 0;
  for (const WireApprovalRow& row : rows) {
    // Rows passed over here are not counted as skipped. Of five pending rows, one this device's
    // own and one with a broken seal, three are listed and skipped is 1.
    if (row.State != "pending" || row.Requester == e.cfg.DeviceID) continue;
    auto p = OpenForApprover(view, e.cfg.VaultID, row, now);
    if (p) {
      out.push_back(std::move(*p));
    } else {
      ++skipped;
    }
  }
  return std::pair{std::move(out), skipped};
}

Result<PendingAccessApproval> ResolveAccessApproval(const ctx::Context& ctx, Engine& e,
                                                    std::string_view id_or_prefix) {
  ZV_ASSIGN_OR_RETURN(auto listed, PendingAccessApprovals(ctx, e));
  // Points into listed, which stays unchanged until the return copies the entry.
  std::vector<const PendingAccessApproval*> prefixed;
  for (const PendingAccessApproval& p : listed.first) {
    if (p.RequestID == id_or_prefix) return p;
    // An exact id returns at once, even after prefix matches were found. With ids "ab1" and "ab2",
    // "ab1" finds the first, "ab" is ambiguous, and an empty text matches no prefix.
    if (!id_or_prefix.empty() && p.RequestID.size() > id_or_prefix.size() &&
        p.RequestID.compare(0, id_or_prefix.size(), id_or_prefix) == 0) {
      prefixed.push_back(&p);
    }
  }
  if (prefixed.size() > 1) return ErrAmbiguousApprovalPrefix();
  if (prefixed.empty()) return ErrNoPendingApproval();
  return *prefixed.front();
}

Result<AccessDecisionResult> DecideAccessApproval(const ctx::Context& ctx, Engine& e,
                                                  const PendingAccessApproval& pending,
                                                  std::string_view decision,
                                                  std::chrono::nanoseconds duration) {
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot view, ApproverView(ctx, e));
  ZV_TRY_STATUS(ApproverAllowed(view.Self));
  if (!pending.wire || pending.Requester == e.cfg.DeviceID) return ErrNoPendingApproval();
  ZV_ASSIGN_OR_RETURN(int64_t ttl, TtlFor(decision, duration, pending.Subject));
  const int64_t now = e.NowMs();
  // The listing may be old by now, so expiry is tested again, by the same rule that the moment of
  // ExpiresAt is too late.
  if (now >= pending.wire->ExpiresAt) return ErrNoPendingApproval();
  // A requester's clock ahead of this one still gets a decision inside the
  // request's lifetime.
  const int64_t ts = std::max(now, pending.wire->TS);
  ZV_ASSIGN_OR_RETURN(ap::ApprovalDecision signed_,
                      ap::SignApprovalDecision(e.dev.SignSeed, pending.wire->JSONValue(), decision,
                                               ttl, ts, e.cfg.DeviceID));
  ZV_ASSIGN_OR_RETURN(std::string body, zvv1::CJSONString(zvv1::Value(
                                            zvv1::Object{{"decision", signed_.JSONValue()}})));
  // The idempotency key is new on each call, so calling again is a fresh answer and not a resend
  // of this one.
  auto resp = e.tr->Do(ctx, "POST", ApprovalsPath(e) + "/" + pending.RequestID + "/decision", body,
                       zvvhttp::kScopeWrite, "approval." + zvv1::RandomID());
  if (!resp.ok()) {
    if (HasCode(resp.error(), "conflict") || HasCode(resp.error(), "not_found")) {
      return Errorf("{}: it was answered, withdrawn or expired meanwhile", ErrNoPendingApproval());
    }
    return resp.error();
  }
  ZV_ASSIGN_OR_RETURN(json::Value ack, DecodeBody(resp->Body));
  if (ack.GetString("request_id") != pending.RequestID) {
    return Errorf("{}: decision answered another request", zvvhttp::ErrMalformedResponse());
  }
  // TTL is what was signed; State is the vault's own word and is not compared with the decision.
  return AccessDecisionResult{pending.RequestID, std::string(decision), std::chrono::seconds(ttl),
                              ack.GetString("state")};
}

}  // namespace zv::secretsync
