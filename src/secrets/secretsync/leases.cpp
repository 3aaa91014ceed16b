/*
 * Lets an approver device list, open, answer and revoke leases on the vault. OpenLease checks and
 * decrypts one request, and the OpenedLease it returns carries the parsed request that GrantLease
 * needs to sign an answer. Listing, opening, granting and revoking each fetch a new approver view
 * and apply the approver rule before contacting the lease endpoints. Errors keep apart what the
 * caller has to know after a grant: that it never left the device, that the vault refused it, or
 * that its fate is unclear.
 */
#include "secrets/secretsync/leases.h"

#include <algorithm>
#include <utility>

#include "base/timefmt/timefmt.h"
#include "secrets/secretsync/approver.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace zl = zvv1lease;

namespace {

std::string LeasesPath(const Engine& e) { return "/v1/vaults/" + e.cfg.VaultID + "/leases"; }

// Made anew for each grant or revoke call, so separate calls do not share a key.
std::string LeaseKey() { return "lease." + zvv1::RandomID(); }

Error Malformed(std::string_view detail) {
  return Errorf("{}: {}", zvvhttp::ErrMalformedResponse(), detail);
}

// A vault refusal "conflict" or "not_found" that no earlier attempt of the
// same call may have overtaken.
bool SettledRefusal(const Error& err) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  // If an earlier attempt got no clear answer, it may have succeeded and caused this very
  // "conflict" on the retry. Such a refusal is not settled and is returned as the plain error.
  return api != nullptr && (api->Code == "conflict" || api->Code == "not_found") &&
         !api->AfterUnclearAttempt;
}

// The view is fetched anew on each call, so a device that has lost its rights since OpenLease is
// stopped again at GrantLease.
Result<ApproverSnapshot> AllowedView(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot v, ApproverView(ctx, e));
  ZV_TRY_STATUS(ApproverAllowed(v.Self));
  return v;
}

Error BadLeaseId(std::string_view lease_id) {
  if (Error bad = ValidLeaseID(lease_id)) return Errorf("{}: {}", ErrNoPendingLease(), bad);
  return {};
}

Error WindowClosed() { return Errorf("{} (its approval window closed)", ErrNoPendingLease()); }

// An acknowledgement counts only if it names the lease that was asked about; the last argument is
// the error text used when it names another.
Result<std::string> AckedState(std::string_view body, std::string_view lease_id,
                               std::string_view other) {
  ZV_ASSIGN_OR_RETURN(json::Value ack, DecodeBody(body));
  if (ack.GetString("lease_id") != lease_id) return Malformed(other);
  return ack.GetString("state");
}

struct SignedGrant {
  zl::LeaseGrant grant;
  std::string body;
};

// Steps before anything leaves the device: the view, the rule, the window,
// the lifetime, signing and encoding.
Result<SignedGrant> BuildGrant(const ctx::Context& ctx, Engine& e,
                               const std::optional<zl::LeasePayload>& payload,
                               std::chrono::nanoseconds lifetime, const OpenedLease& lease) {
  // Only the rule check matters here; the view itself is not used for signing.
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot view, AllowedView(ctx, e));
  (void)view;
  if (!lease.wire) return ErrNoPendingLease();
  const zl::LeaseRequest& req = *lease.wire;
  const int64_t now = e.NowMs();
  // The window is checked again because time has passed since OpenLease. The end is exclusive: at
  // exactly ExpiresAt it is already closed.
  if (now >= req.ExpiresAt) return WindowClosed();
  zl::LeaseGrantInput in;
  in.SignSeed = e.dev.SignSeed;
  WipeOnExit seedWipe{{&in.SignSeed}};
  in.Request = req.JSONValue();
  // The answer is never dated before its request, even if this clock runs behind: a request at
  // 10,000 ms answered at a local 9,000 ms is dated 10,000, and a lifetime of 60 s then ends at
  // 70,000.
  in.TS = std::max(now, req.TS);
  in.RequestedVars = lease.Subject.Vars();
  // No payload means a denial, and the lifetime is then ignored.
  in.Decision = payload ? "allow" : "deny";
  if (payload) {
    // The lifetime may not exceed the one requested. Zero is allowed and leaves ExpiresAt unset
    // for SignLeaseGrant.
    if (lifetime < std::chrono::nanoseconds(0) || lifetime > lease.TTL) {
      return Errorf("{} (at most {})", ErrLeaseLifetimeTooLong(), timefmt::FormatDuration(lease.TTL));
    }
    in.Payload = payload;
    if (lifetime > std::chrono::nanoseconds(0)) {
      in.ExpiresAt = in.TS + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
    }
  }
  ZV_ASSIGN_OR_RETURN(zl::LeaseGrant grant, zl::SignLeaseGrant(in));
  // Clears only the copy held in the input. The caller's payload stays intact, and GrantLease
  // reads the variable names from it afterwards.
  if (in.Payload) in.Payload->Clear();
  ZV_ASSIGN_OR_RETURN(std::string body,
                      zvv1::CJSONString(zvv1::Value(zvv1::Object{{"grant", grant.JSONValue()}})));
  return SignedGrant{std::move(grant), std::move(body)};
}

}  // namespace

// Keeps the message but wraps the marker beside the cause, so a caller can tell that no grant
// reached the vault and still see why.
Error GrantNotSentError(const Error& err) {
  return Error::Wrapping(err.Message(), {err, ErrLeaseGrantNotSent()});
}

// A null or absent request leaves Request empty, which is accepted here because a row can be
// listed without it; OpenLease does the stricter checks.
Result<LeaseRow> ReadLeaseRow(const json::Value& v) {
  if (!v.is_object()) return Malformed("lease row is not an object");
  LeaseRow r;
  r.LeaseID = v.GetString("lease_id");
  r.Requester = v.GetString("requester");
  r.State = v.GetString("state");
  r.Decision = v.GetString("decision");
  r.Approver = v.GetString("approver");
  ZV_TRY_STATUS(ReadIntMembers(v,
                               {{"key_epoch", &r.KeyEpoch},
                                {"created_at", &r.CreatedAt},
                                {"expires_at", &r.ExpiresAt},
                                {"decided_at", &r.DecidedAt}},
                               "lease row"));
  const json::Value* req = v.Get("request");
  if (req != nullptr && !req->is_null()) r.Request = json::Compact(*req);
  return r;
}

Result<std::vector<LeaseRow>> ListLeases(const ctx::Context& ctx, Engine& e, bool all) {
  ZV_TRY_STATUS(AllowedView(ctx, e).error());
  auto got = e.GetJson(ctx, LeasesPath(e) + "?state=" + (all ? "all" : "pending"));
  if (!got.ok()) {
    const zvvhttp::APIError* api = zvvhttp::AsAPIError(got.error());
    // Any 404 on the list itself is taken to mean that this vault does not offer leases.
    if (api != nullptr && api->Status == 404) return ErrLeasesNotServed();
    return got.error();
  }
  const json::Value* list = got->Get("leases");
  if (list == nullptr || !list->is_array()) return Malformed("lease list without leases");
  std::vector<LeaseRow> rows;
  for (const json::Value& v : list->as_array()) {
    ZV_ASSIGN_OR_RETURN(LeaseRow r, ReadLeaseRow(v));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Works from the outside in: the row, the request inside it, the time window, then decryption with
// the seal key derived for the request's epoch. The lease code is tested only in the last step, so
// a wrong code shows up after all the others have passed.
Result<OpenedLease> OpenLease(const ctx::Context& ctx, Engine& e, std::string_view lease_id,
                              std::string_view lease_code) {
  ZV_TRY_STATUS(BadLeaseId(lease_id));
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot view, AllowedView(ctx, e));
  auto got = e.GetJson(ctx, LeasesPath(e) + "/" + std::string(lease_id));
  if (!got.ok()) {
    if (HasCode(got.error(), "not_found")) return ErrNoPendingLease();
    return got.error();
  }
  ZV_ASSIGN_OR_RETURN(LeaseRow row, ReadLeaseRow(*got));
  if (row.LeaseID != lease_id || row.State != "pending") {
    return Errorf("{} (it is {})", ErrNoPendingLease(), row.State);
  }
  auto value = ParseValue(row.Request);
  auto req = value.ok() ? zl::ParseLeaseRequest(*value) : Result<zl::LeaseRequest>(value.error());
  // The served row is only a description, so the request must name the same lease and the same
  // requester.
  if (!req.ok() || req->LeaseID != lease_id || req->Requester != row.Requester) {
    return Malformed("the served lease request is malformed");
  }
  if (e.NowMs() >= req->ExpiresAt) return WindowClosed();
  // The request is sealed under the epoch it names, which may not be the current one, so the key
  // is looked up by that epoch.
  auto key = view.VaultKeys.find(req->KeyEpoch);
  if (key == view.VaultKeys.end()) return ErrNoVaultKeyForEpoch();
  ZV_ASSIGN_OR_RETURN(zvv1::SealKeyPair pair,
                      zvv1::DeriveSealKeyPair(key->second, e.cfg.VaultID, req->KeyEpoch));
  WipeOnExit sealWipe{{&pair.Secret}};
  auto opened = zl::OpenLeaseRequest(pair.Secret, *value, e.cfg.VaultID, view.Self.Account, lease_code);
  if (!opened.ok()) {
    // This code is reported as a mismatch of the typed lease code; other failures mean that the
    // request itself did not verify.
    if (zvv1::CodeOf(opened.error()) == zvv1::kForbidden) return ErrLeaseCodeMismatch();
    return Errorf("secretsync: the lease request did not verify: {}", opened.error());
  }
  OpenedLease out;
  out.LeaseID = std::string(lease_id);
  out.Requester = opened->Request.Requester;
  out.Subject = std::move(opened->Subject);
  out.TTL = std::chrono::seconds(opened->Request.TTLS);
  out.ExpiresAt = FromUnixMs(opened->Request.ExpiresAt);
  // Moved last, because the lines above still read from the request.
  out.wire = std::move(opened->Request);
  return out;
}

Result<LeaseGrantResult> GrantLease(const ctx::Context& ctx, Engine& e,
                                    const std::optional<zl::LeasePayload>& payload,
                                    std::chrono::nanoseconds lifetime, const OpenedLease& lease) {
  // Whatever fails in here happens before sending, so it is marked as not sent.
  auto built = BuildGrant(ctx, e, payload, lifetime, lease);
  if (!built.ok()) return GrantNotSentError(built.error());
  const zl::LeaseGrant& grant = built->grant;
  auto resp = e.tr->Do(ctx, "POST", LeasesPath(e) + "/" + lease.LeaseID + "/grant", built->body,
                       zvvhttp::kScopeWrite, LeaseKey());
  // The body holds the signed grant and is wiped before the response is examined, so every path
  // below is covered.
  wipe(built->body);
  if (!resp.ok()) {
    if (errors::Is(resp.error(), zvvhttp::ErrNotSent())) return GrantNotSentError(resp.error());
    if (SettledRefusal(resp.error())) {
      return Errorf("{}: it was answered, revoked or expired meanwhile, or the vault key changed",
                    ErrNoPendingLease());
    }
    return resp.error();
  }
  ZV_ASSIGN_OR_RETURN(std::string state, AckedState(resp->Body, lease.LeaseID, "grant answered another lease"));
  LeaseGrantResult out;
  out.LeaseID = lease.LeaseID;
  out.Decision = grant.Decision;
  out.State = std::move(state);
  if (grant.Decision == "allow") {
    // BuildGrant asks for "allow" only when a payload is present, which is what makes reading it
    // here valid. Only the variable names are returned, not the values.
    for (const zl::PayloadSecret& s : payload->Secrets) out.Vars.push_back(s.Var);
    out.ExpiresAt = FromUnixMs(grant.ExpiresAt);
  }
  return out;
}

Result<std::string> RevokeLease(const ctx::Context& ctx, Engine& e, std::string_view lease_id) {
  ZV_TRY_STATUS(BadLeaseId(lease_id));
  ZV_TRY_STATUS(AllowedView(ctx, e).error());
  auto resp = e.tr->Do(ctx, "POST", LeasesPath(e) + "/" + std::string(lease_id) + "/revoke", "{}",
                       zvvhttp::kScopeWrite, LeaseKey());
  if (!resp.ok()) {
    if (SettledRefusal(resp.error())) {
      return Errorf("{}: it is not open (already fetched, closed or unknown)", ErrNoPendingLease());
    }
    return resp.error();
  }
  return AckedState(resp->Body, lease_id, "revoke answered another lease");
}

// Derives the pair for the current key epoch and returns only the fingerprint of the public half;
// the secret half is wiped. It needs a view but does not apply the approver rule.
Result<LeaseSealKeyInfo> LeaseSealKey(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(ApproverSnapshot view, ApproverView(ctx, e));
  auto key = view.VaultKeys.find(view.State.KeyEpoch);
  if (key == view.VaultKeys.end()) return ErrNoVaultKeyForEpoch();
  ZV_ASSIGN_OR_RETURN(zvv1::SealKeyPair pair,
                      zvv1::DeriveSealKeyPair(key->second, e.cfg.VaultID, view.State.KeyEpoch));
  wipe(pair.Secret);
  return LeaseSealKeyInfo{e.cfg.VaultID, view.State.KeyEpoch, zl::SealKeyFingerprint(pair.Public)};
}

}  // namespace zv::secretsync
