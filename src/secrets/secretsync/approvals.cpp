/*
 * Asks another device of the same account to decide on a secret access and turns its signed answer
 * into an outcome. AwaitAccessApproval keys the request by a MAC of its scope, looks that key up
 * in a held table kept as one JSON meta value, and then polls the held request or publishes a new
 * one. A poll closes the held entry before it verifies the decision against the membership state,
 * and a closed entry answers pending until it expires or is withdrawn. Table edits load, change
 * and store within one state transaction, while the vault is called outside it.
 */
#include "secrets/secretsync/approvals.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace ap = zvv1approval;

namespace {

using HeldTable = std::map<std::string, HeldAccessApproval>;

Error Unverified(std::string_view reason) {
  return Errorf("{}: {}", ErrRemoteApprovalUnverified(), reason);
}

Error Malformed(std::string_view detail) {
  return Errorf("{}: {}", zvvhttp::ErrMalformedResponse(), detail);
}

// An empty string fails as well as one that is too long. Bytes above 0x7E fail whether char is
// signed or not, so UTF-8 text beyond ASCII is refused.
bool PrintableAscii(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string idempotencyKey() { return "approval." + zvv1::RandomID(); }

// One stored entry; anything else is a table that does not decode.
Result<HeldAccessApproval> ReadEntry(const json::Value& v) {
  HeldAccessApproval h;
  const json::Value* id = v.Get("request_id");
  const json::Value* digest = v.Get("digest");
  const json::Value* exp = v.Get("expires_at");
  const json::Value* max = v.Get("max_ttl_s");
  const json::Value* closed = v.Get("closed");
  if (!v.is_object() || id == nullptr || !id->is_string() || digest == nullptr ||
      !digest->is_string() || exp == nullptr || !exp->GetInt64(&h.ExpiresAt) || max == nullptr ||
      !max->GetInt64(&h.MaxTTLS) || (closed != nullptr && !closed->is_bool())) {
    return Error::New("an entry is not a held approval");
  }
  h.RequestID = id->as_string();
  h.Digest = digest->as_string();
  // The member is optional because StoreAccessApprovals writes it only when true; a missing one
  // means the entry is still open.
  h.Closed = closed != nullptr && closed->as_bool();
  return h;
}

// The held table without the entries expired at now_ms.
Result<HeldTable> LoadAccessApprovals(const ctx::Context& ctx, syncstate::Tx& tx, int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> raw, tx.MetaString(ctx, kAccessApprovalsKey));
  HeldTable out;
  if (!raw) return out;
  auto doc = json::Decode(*raw);
  if (!doc.ok()) return Errorf("secretsync: access approvals: {}", doc.error());
  if (!doc->is_object()) return Errorf("secretsync: access approvals: {}", Error::New("not an object"));
  for (const auto& [key, v] : doc->as_object()) {
    auto entry = ReadEntry(v);
    // One bad entry fails the whole load, so an update stops here and leaves the stored table as
    // it was, rather than writing it back without that entry.
    if (!entry.ok()) return Errorf("secretsync: access approvals: {}", entry.error());
    // The expiry moment itself counts as expired: at now_ms 5000 an entry expiring at 5000 is
    // dropped and one expiring at 5001 is kept. VerifyAccessDecision draws the line at the same
    // point.
    if (entry->ExpiresAt <= now_ms) continue;
    out.emplace(key, std::move(entry).value());
  }
  return out;
}

Error StoreAccessApprovals(const ctx::Context& ctx, syncstate::Tx& tx, const HeldTable& table) {
  json::Object o;
  for (const auto& [key, h] : table) {
    json::Object entry{{"request_id", h.RequestID},
                       {"digest", h.Digest},
                       {"expires_at", h.ExpiresAt},
                       {"max_ttl_s", h.MaxTTLS}};
    if (h.Closed) entry.Set("closed", true);
    o.Set(key, json::Value(std::move(entry)));
  }
  o.SortKeys();
  return tx.SetMetaString(ctx, kAccessApprovalsKey, json::Compact(json::Value(std::move(o))));
}

// Loads the table, applies change and writes the whole table back, also
// when nothing changed, so that expired entries leave the stored value.
Error UpdateAccessApprovals(const ctx::Context& ctx, Engine& e,
                            const std::function<Error(HeldTable&)>& change) {
  const int64_t now = e.NowMs();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(HeldTable table, LoadAccessApprovals(ctx, tx, now));
    // An error from change returns before the store, so a refused edit leaves the stored table
    // untouched.
    ZV_TRY_STATUS(change(table));
    return StoreAccessApprovals(ctx, tx, table);
  });
}

// Replacing a held key does not grow the table, so it passes even at the limit; only a new key is
// refused there. Closed entries still count, while expired ones were already dropped by the load.
Error RefuseNewKeyWhenFull(const HeldTable& table, std::string_view key) {
  if (table.count(std::string(key)) == 0 && table.size() >= kMaxHeldApprovals) {
    return ErrTooManyOpenApprovals();
  }
  return {};
}

// Missing and null both give an empty string, which PollAccessApproval reads as "no decision". A
// JSON empty string would come back as two quote characters and so counts as present.
std::string RawMember(const json::Value& row, std::string_view name) {
  const json::Value* v = row.Get(name);
  return v == nullptr || v->is_null() ? std::string() : json::Compact(*v);
}

Result<zvv1::MembershipState> ReadVerifiedState(const ctx::Context& ctx, Engine& e) {
  zvv1::MembershipState state;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(state, VerifiedState(ctx, tx, e));
    return {};
  }));
  return state;
}

// The served decision of a row, checked against the held request.
Result<ap::ApprovalDecision> VerifyServedDecision(const ctx::Context& ctx, Engine& e,
                                                  const HeldAccessApproval& held,
                                                  const WireApprovalRow& row) {
  auto request = ParseValue(row.Request);
  if (!request.ok()) return Unverified(request.error().Message());
  auto digest = ap::ApprovalRequestDigest(*request);
  // Ties the served request to the digest taken before it was posted. Without this, a decision on
  // some other request could be verified against that other request and then applied to this
  // scope.
  if (!digest.ok() || *digest != held.Digest) {
    return Unverified("the served request is not the one this device published");
  }
  auto decision = ParseValue(row.Decision);
  if (!decision.ok()) return Unverified(decision.error().Message());
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipState state, ReadVerifiedState(ctx, e));
  // The TTL bound comes from the held entry, not from the served row, so the row cannot widen what
  // this device asked for.
  return VerifyAccessDecision(e.cfg.DeviceID, *request, *decision, held.MaxTTLS, e.NowMs(), state);
}

AccessApproval PendingFor(std::string request_id) {
  AccessApproval a;
  a.RequestID = std::move(request_id);
  return a;
}

// done false means the held request is gone and its entry erased; approval then carries nothing
// and AwaitAccessApproval goes on to publish a new request.
struct PollResult {
  AccessApproval approval;
  bool done = false;
};

// An outcome of a claimed row that carries a verified decision.
Result<AccessApproval> OutcomeOf(const WireApprovalRow& row, const ap::ApprovalDecision& d) {
  AccessApproval a = PendingFor(row.RequestID);
  a.Approver = d.Approver;
  a.Signed = true;
  if (d.Decision == ap::kAllowTTL) {
    a.Outcome = AccessOutcome::allow_ttl;
    a.TTL = std::chrono::seconds(d.TTLS);
  } else if (d.Decision == ap::kAllowOnce) {
    a.Outcome = AccessOutcome::allow_once;
  } else {
    // Whatever is neither of the two allow values ends as a denial, so an unexpected decision
    // never grants access.
    a.Outcome = AccessOutcome::denied;
  }
  // The signed decision and the unsigned row state must agree. A row marked "allowed" with a
  // denying decision gives true != false and is refused, as is a "denied" row with an allowing
  // one.
  if ((a.Outcome == AccessOutcome::denied) != (row.State == "denied")) {
    return Unverified("the row state contradicts its decision");
  }
  return a;
}

Result<PollResult> PollAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                                      const HeldAccessApproval& held) {
  auto got = e.GetJson(ctx, ApprovalsPath(e) + "/" + held.RequestID);
  if (!got.ok()) {
    // Only not_found forgets the request. Other errors leave the entry open, so the next call
    // polls the same request again.
    if (!HasCode(got.error(), "not_found")) return got.error();
    ZV_TRY_STATUS(SetAccessApproval(ctx, e, key, std::nullopt));
    return PollResult{};
  }
  ZV_ASSIGN_OR_RETURN(WireApprovalRow row, ReadApprovalRow(*got));
  if (row.RequestID != held.RequestID) return Malformed("approval row names another request");
  if (row.State == "pending") return PollResult{PendingFor(held.RequestID), true};
  if (row.State == "expired" || row.State == "cancelled") {
    ZV_TRY_STATUS(SetAccessApproval(ctx, e, key, std::nullopt));
    return PollResult{};
  }
  // Checked ahead of the claim, so a state unknown here leaves the entry open for a later poll.
  if (row.State != "allowed" && row.State != "denied") return Malformed("unknown approval state");
  // The claim comes first: a decision that then fails verification is
  // consumed all the same, so it can never be retried into a grant.
  ZV_ASSIGN_OR_RETURN(bool claimed, ClaimAccessApproval(ctx, e, key, held.RequestID));
  // The entry was closed, replaced, removed or expired between the lookup and the claim. Answering
  // pending keeps two callers from both acting on one decision.
  if (!claimed) return PollResult{PendingFor(held.RequestID), true};
  // A denial may come without a signed decision, since it grants nothing; an allow may not. Signed
  // is set only in OutcomeOf, after verification.
  if (row.Decision.empty()) {
    if (row.State == "allowed") return Unverified("an allowed approval carries no signed decision");
    AccessApproval a = PendingFor(held.RequestID);
    a.Outcome = AccessOutcome::denied;
    return PollResult{a, true};
  }
  ZV_ASSIGN_OR_RETURN(ap::ApprovalDecision d, VerifyServedDecision(ctx, e, held, row));
  ZV_ASSIGN_OR_RETURN(AccessApproval a, OutcomeOf(row, d));
  return PollResult{a, true};
}

// The request's lifetime: an hour, or less when the vault says so.
std::chrono::milliseconds RequestLifetime(const ctx::Context& ctx, Engine& e) {
  std::chrono::milliseconds life = kApprovalRequestLifetime;
  auto meta = e.tr->Meta(ctx);
  if (!meta.ok()) return life;
  auto it = meta->Limits.find("approval_request_ttl_s");
  // A failed Meta call, a missing limit or one of zero or less keeps the default hour. A limit of
  // 600 gives 600 seconds; one of 7200 leaves the hour, as the limit can only shorten.
  if (it != meta->Limits.end() && it->second > 0) {
    life = std::min<std::chrono::milliseconds>(life, std::chrono::seconds(it->second));
  }
  return life;
}

// Only looks and reserves nothing; SetAccessApproval applies the same rule again when it writes
// the entry.
Status CheckRoomFor(const ctx::Context& ctx, Engine& e, std::string_view key) {
  const int64_t now = e.NowMs();
  return e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(HeldTable table, LoadAccessApprovals(ctx, tx, now));
    return RefuseNewKeyWhenFull(table, key);
  });
}

Result<AccessApproval> PublishAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                                             const AccessScope& scope) {
  ZV_ASSIGN_OR_RETURN(ap::ApprovalSubject subject, ApprovalSubjectFor(scope));
  // Before anything is sealed or posted: a request this device could not
  // hold would stay on the vault, answerable but never consumed.
  ZV_TRY_STATUS(CheckRoomFor(ctx, e, key));
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipState state, ReadVerifiedState(ctx, e));
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys vks, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));
  // The key must belong to the epoch in the verified membership state, since the request is sealed
  // under that epoch. A device without it stops before anything is posted.
  auto vk = vks.find(state.KeyEpoch);
  if (vk == vks.end()) return ErrNoVaultKeyForEpoch();
  const std::chrono::milliseconds life = RequestLifetime(ctx, e);
  // Read after RequestLifetime, so time spent on its Meta call does not shorten the request. With
  // now at 1000000 and a life of 600000 ms, ExpiresAt is 1600000.
  const int64_t now = e.NowMs();
  ap::ApprovalRequestInput in;
  in.VaultKey = vk->second;
  in.SignSeed = e.dev.SignSeed;
  in.VaultID = e.cfg.VaultID;
  in.KeyEpoch = state.KeyEpoch;
  in.Requester = e.cfg.DeviceID;
  in.TS = now;
  in.ExpiresAt = now + life.count();
  in.Subject = subject;
  // Wipes the key fields of in on every way out, including the early returns inside the macros. It
  // is declared after in and so destroyed before it, while the reference is still valid.
  struct WipeIn {
    ap::ApprovalRequestInput& in;
    ~WipeIn() {
      wipe(in.VaultKey);
      wipe(in.SignSeed);
    }
  } inWipe{in};
  ZV_ASSIGN_OR_RETURN(ap::ApprovalRequest req, ap::SealApprovalRequest(in));
  ZV_ASSIGN_OR_RETURN(std::string digest, ap::ApprovalRequestDigest(req.JSONValue()));
  ZV_ASSIGN_OR_RETURN(std::string body,
                      zvv1::CJSONString(zvv1::Value(zvv1::Object{{"request", req.JSONValue()}})));
  auto resp = e.tr->Do(ctx, "POST", ApprovalsPath(e), body, zvvhttp::kScopeRead, idempotencyKey());
  if (!resp.ok()) {
    const zvvhttp::APIError* api = zvvhttp::AsAPIError(resp.error());
    // A 404 on the collection path is told apart from other failures as a vault that does not
    // serve approvals.
    if (api != nullptr && api->Status == 404) return ErrApprovalsNotServed();
    return resp.error();
  }
  ZV_ASSIGN_OR_RETURN(json::Value ack, DecodeBody(resp->Body));
  // The entry is held only once the vault has confirmed this very request as pending; polling
  // depends on the id being known there.
  if (ack.GetString("request_id") != req.RequestID || ack.GetString("state") != "pending") {
    return Malformed("approval post answered another request");
  }
  // MaxTTLS is the clamped value from the subject, not the caller's raw duration, so the later
  // decision is bounded by what was actually sent.
  ZV_TRY_STATUS(SetAccessApproval(ctx, e, key,
                                  HeldAccessApproval{req.RequestID, digest, req.ExpiresAt,
                                                     subject.MaxTTLS, false}));
  AccessApproval a = PendingFor(req.RequestID);
  a.Published = true;
  return a;
}

}  // namespace

std::string_view AccessOutcomeName(AccessOutcome o) {
  switch (o) {
    case AccessOutcome::pending:
      return "pending";
    case AccessOutcome::allow_once:
      return "allow_once";
    case AccessOutcome::allow_ttl:
      return "allow_ttl";
    case AccessOutcome::denied:
      return "denied";
  }
  // Reached only when o holds a value outside the enumerators; it then reads as undecided, not as
  // a grant.
  return "pending";
}

std::string ApprovalsPath(const Engine& e) {
  return "/v1/vaults/" + e.cfg.VaultID + "/approval-requests";
}

// A missing or null member leaves its target untouched, so the caller's initial value stands. On
// an error, members earlier in the list may already be written.
Error ReadIntMembers(const json::Value& v,
                     std::initializer_list<std::pair<const char*, int64_t*>> members,
                     std::string_view what) {
  for (const auto& [name, out] : members) {
    const json::Value* n = v.Get(name);
    if (n != nullptr && !n->is_null() && !n->GetInt64(out)) {
      return Malformed(fmt::format("{} member {} is not an integer", what, name));
    }
  }
  return {};
}

Result<WireApprovalRow> ReadApprovalRow(const json::Value& v) {
  if (!v.is_object()) return Malformed("approval row is not an object");
  WireApprovalRow r;
  r.RequestID = v.GetString("request_id");
  r.Requester = v.GetString("requester");
  r.State = v.GetString("state");
  ZV_TRY_STATUS(ReadIntMembers(
      v, {{"key_epoch", &r.KeyEpoch}, {"created_at", &r.CreatedAt}, {"expires_at", &r.ExpiresAt}},
      "approval row"));
  r.Request = RawMember(v, "request");
  r.Decision = RawMember(v, "decision");
  return r;
}

Result<std::string> AccessScopeMac(const Engine& e, const AccessScope& scope) {
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty. The separators keep Ref "ab" with Project "c" distinct from Ref "a" with Project
  // "bc". Agent and MaxTTL are not part of the MAC, so scopes differing only in those share one
  // held request.
  const std::string_view nul("\0", 1);
  return syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel,
                             {"access-approval", nul, scope.Ref, nul, scope.Project, nul,
                              scope.Fingerprint, nul, scope.Purpose});
}

Result<ap::ApprovalSubject> ApprovalSubjectFor(const AccessScope& scope) {
  ap::ApprovalSubject s;
  s.Secret = scope.Ref;
  s.Fingerprint = scope.Fingerprint;
  s.Project = scope.Project;
  s.Purpose = scope.Purpose;
  s.Agent = PrintableAscii(scope.Agent, 128) ? scope.Agent : "agent";
  // The cast drops fractions, so 90.5 seconds becomes 90, and the clamp then brings the result
  // into the protocol's range instead of refusing it.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(scope.MaxTTL).count();
  s.MaxTTLS = std::clamp<int64_t>(secs, ap::kMinTTLS, ap::kMaxTTLS);
  // Runs the subject through the protocol's own parser, so a scope that breaks its rules fails
  // here, before any network call.
  auto checked = ap::ParseApprovalSubject(s.JSONValue());
  if (!checked.ok()) {
    return Errorf("secretsync: the request cannot be sent for remote approval: {}", checked.error());
  }
  return std::move(checked).value();
}

Result<std::optional<HeldAccessApproval>> HeldApproval(const ctx::Context& ctx, Engine& e,
                                                       std::string_view key) {
  std::optional<HeldAccessApproval> out;
  const int64_t now = e.NowMs();
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(HeldTable table, LoadAccessApprovals(ctx, tx, now));
    if (auto it = table.find(std::string(key)); it != table.end()) out = it->second;
    return {};
  }));
  return out;
}

// An empty entry erases the key, and erasing a key that is not held is no error. Otherwise the
// whole entry is replaced, including its Closed mark.
Error SetAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                        const std::optional<HeldAccessApproval>& entry) {
  return UpdateAccessApprovals(ctx, e, [&](HeldTable& table) -> Error {
    if (!entry) {
      table.erase(std::string(key));
      return {};
    }
    ZV_TRY_STATUS(RefuseNewKeyWhenFull(table, key));
    table[std::string(key)] = *entry;
    return {};
  });
}

Result<bool> ClaimAccessApproval(const ctx::Context& ctx, Engine& e, std::string_view key,
                                 std::string_view request_id) {
  bool claimed = false;
  ZV_TRY_STATUS(UpdateAccessApprovals(ctx, e, [&](HeldTable& table) -> Error {
    auto it = table.find(std::string(key));
    // Test and mark happen in one Update, so a second claim of the same request finds Closed set
    // and gets false. The id check keeps a late poll from closing a newer request held under the
    // same key.
    if (it == table.end() || it->second.Closed || it->second.RequestID != request_id) return {};
    it->second.Closed = true;
    claimed = true;
    return {};
  }));
  return claimed;
}

Result<AccessApproval> AwaitAccessApproval(const ctx::Context& ctx, Engine& e,
                                           const AccessScope& scope) {
  ZV_ASSIGN_OR_RETURN(std::string key, AccessScopeMac(e, scope));
  ZV_ASSIGN_OR_RETURN(std::optional<HeldAccessApproval> held, HeldApproval(ctx, e, key));
  // The decision was already consumed, so this neither polls nor publishes. The scope can ask
  // again once the entry expires or is withdrawn.
  if (held && held->Closed) return PendingFor(held->RequestID);
  if (held) {
    ZV_ASSIGN_OR_RETURN(PollResult polled, PollAccessApproval(ctx, e, key, *held));
    if (polled.done) return polled.approval;
  }
  return PublishAccessApproval(ctx, e, key, scope);
}

Error WithdrawAccessApproval(const ctx::Context& ctx, Engine& e, const AccessScope& scope) {
  ZV_ASSIGN_OR_RETURN(std::string key, AccessScopeMac(e, scope));
  ZV_ASSIGN_OR_RETURN(std::optional<HeldAccessApproval> held, HeldApproval(ctx, e, key));
  if (!held) return {};
  // Forgotten first: should the cancel fail, this device still stops
  // polling a request it no longer wants.
  ZV_TRY_STATUS(SetAccessApproval(ctx, e, key, std::nullopt));
  // A closed entry had already been answered by the vault, so there is no open request to cancel.
  if (held->Closed) return {};
  auto resp = e.tr->Do(ctx, "POST", ApprovalsPath(e) + "/" + held->RequestID + "/cancel", "{}",
                       zvvhttp::kScopeRead, idempotencyKey());
  // A conflict or an unknown request counts as withdrawn; other failures are reported, though the
  // local entry is already gone.
  if (!resp.ok() && !HasCode(resp.error(), "conflict") && !HasCode(resp.error(), "not_found")) {
    return resp.error();
  }
  return {};
}

// Checks run from the request to the approver's standing and end with the signature. The approver
// id is only a claim until then: it selects a device record, and the signature must match the key
// in that record, not one supplied with the decision.
Result<ap::ApprovalDecision> VerifyAccessDecision(std::string_view own_device,
                                                  const zvv1::Value& request,
                                                  const zvv1::Value& decision, int64_t max_ttl_s,
                                                  int64_t now_ms,
                                                  const zvv1::MembershipState& state) {
  auto req = ap::ParseApprovalRequest(request);
  if (!req.ok()) return Unverified("the request does not parse");
  if (req->Requester != own_device || req->VaultID != state.VaultID) {
    return Unverified("the request is not this device's");
  }
  if (now_ms >= req->ExpiresAt) return Unverified("the request expired before the decision arrived");
  auto dec = ap::ParseApprovalDecision(decision);
  if (!dec.ok()) return Unverified("the decision does not parse");
  const zvv1::DeviceRecord* self = state.FindDevice(own_device);
  if (self == nullptr) return Unverified("this device is not a current member");
  const zvv1::DeviceRecord* approver = state.FindDevice(dec->Approver);
  if (approver == nullptr) return Unverified("the approver is not a current device of this vault");
  // Needed as its own check, because this device is a member and shares its own account, so it
  // could otherwise pass the tests that follow.
  if (approver->DeviceID == own_device) return Unverified("a device cannot approve its own request");
  if (approver->Account != self->Account) return Unverified("the approver belongs to another account");
  if (approver->Kind != "human") return Unverified("only a human device may decide");
  if (approver->Role != "owner" && approver->Role != "editor") {
    return Unverified("only an owner or editor device may decide");
  }
  if (max_ttl_s <= 0) return Unverified("the request has no max_ttl_s");
  auto verified = ap::VerifyApprovalDecision(decision, request, approver->SignPub, max_ttl_s);
  if (!verified.ok()) {
    const zvv1::Error* pe = zvv1::AsProtocolError(verified.error());
    return Unverified(pe != nullptr ? pe->Text() : verified.error().Message());
  }
  return verified;
}

}  // namespace zv::secretsync
