/*
 * Carries a sandbox through asking for a lease. RequestLease takes the vault's seal key, seals the
 * request with it, posts it and returns it with the vault's acknowledgement; Status and Fetch are
 * then called with the lease id. The routes share path, which builds the address from the stored
 * vault id, and call, which adds the headers. Answers about a lease are compared with the id asked
 * for before they are returned. Beyond what New sets, an object keeps no state between calls.
 */
#include "secrets/secretsync/leasesandbox.h"

#include <utility>

#include "base/json/json.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

bool ChainHasMessage(const Error& err, std::string_view text) {
  return errors::Walk(err, [&](const Error& e) { return e.Message() == text; });
}

namespace zl = zvv1lease;

namespace {

// Forwards to the shared request client, and its shared pointer keeps that client alive as long as
// the adapter.
class ClientLeaseClient : public LeaseClient {
 public:
  explicit ClientLeaseClient(std::shared_ptr<zvvhttp::Client> c) : c_(std::move(c)) {}
  Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view scope,
                               const std::vector<zvvhttp::RequestOption>& options) override {
    return c_->Do(ctx, method, path, body, scope, options);
  }

 private:
  std::shared_ptr<zvvhttp::Client> c_;
};

Error Malformed(std::string_view detail) {
  return Errorf("{}: {}", zvvhttp::ErrMalformedResponse(), detail);
}

Error NoSealKey() {
  return Error::New(
      "secretsync: the vault server has no seal key for leases (leases are off, or no owner device has "
      "published one: run `zv secrets sync now` on an owner device)");
}

Error NoLease() { return Error::New("secretsync: the vault server has no lease with that id for this sandbox"); }

// Goes by the HTTP status alone. An error that holds no APIError gives false, so callers pass such
// a failure on with its own cause.
bool Status404(const Error& err) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  return api != nullptr && api->Status == 404;
}

Result<LeaseAck> ReadAck(const json::Value& v) {
  LeaseAck a;
  a.LeaseID = v.GetString("lease_id");
  a.State = v.GetString("state");
  // An absent expires_at leaves 0 in the ack, while one that is present must be an integer. The id
  // and state are taken as they come; Post and Status compare them with what they expect.
  if (const json::Value* exp = v.Get("expires_at"); exp != nullptr && !exp->GetInt64(&a.ExpiresAt)) {
    return Malformed("lease answer expires_at is not an integer");
  }
  return a;
}

// A raw protocol member of an answer, read by the strict parser.
Result<zvv1::Value> ProtocolMember(const json::Value& v, std::string_view name) {
  // An absent member and a JSON null are treated alike: both reach the parser as empty text.
  const json::Value* m = v.Get(name);
  return ParseValue(m == nullptr || m->is_null() ? "" : json::Compact(*m));
}

}  // namespace

std::shared_ptr<LeaseClient> LeaseClientOver(std::shared_ptr<zvvhttp::Client> client) {
  return std::make_shared<ClientLeaseClient>(std::move(client));
}

// Checks the decoded lengths but stores the encoded texts, because the path and the device key
// header are built from the text form.
Result<LeaseSandbox> LeaseSandbox::New(std::shared_ptr<LeaseClient> client, std::string_view vault_id,
                                       std::string_view request_key) {
  auto vid = zvv1::B64Decode(vault_id);
  if (!vid.ok() || vid->size() != 16) return Error::New("secretsync: the vault id is not a vault id");
  auto key = zvv1::B64Decode(request_key);
  if (!key.ok() || key->size() != 32) return Error::New("secretsync: the lease request key is malformed");
  LeaseSandbox s;
  s.c_ = std::move(client);
  s.vaultID_ = std::string(vault_id);
  s.deviceKey_ = std::string(request_key);
  return s;
}

std::string LeaseSandbox::path(std::string_view rest) const {
  return "/v1/vaults/" + vaultID_ + "/leases" + std::string(rest);
}

Result<zvvhttp::Response> LeaseSandbox::call(const ctx::Context& ctx, std::string_view method,
                                             const std::string& path, std::string_view body) {
  std::vector<zvvhttp::RequestOption> opts{zvvhttp::WithDeviceKeyHeader(deviceKey_)};
  // The random part is drawn per call, so posting the same request twice sends two different keys.
  if (method != "GET") opts.push_back(zvvhttp::WithIdempotencyKey("lease." + zvv1::RandomID()));
  return c_->Do(ctx, method, path, body, zvvhttp::kScopeRead, opts);
}

// Checks in order that the document parses, that it names this vault, that the key decodes to 32
// bytes and that its fingerprint equals the pin. RequestLease calls this before it seals, so a
// mismatch ends the request before the subject is used.
Result<SealKeyAnswer> LeaseSandbox::SealKey(const ctx::Context& ctx, std::string_view pin) {
  auto resp = call(ctx, "GET", path("/seal-key"), "");
  if (!resp.ok()) return Status404(resp.error()) ? NoSealKey() : resp.error();
  ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(resp->Body));
  ZV_ASSIGN_OR_RETURN(zvv1::Value raw, ProtocolMember(body, "seal_key"));
  auto doc = zvv1::ParseSealKeyDoc(raw);
  if (!doc.ok()) return Malformed("seal key document");
  if (doc->VaultID != vaultID_) return Malformed("seal key of another vault");
  auto pub = zvv1::B64Decode(doc->SealPub);
  if (!pub.ok() || pub->size() != 32) return Malformed("seal key");
  if (!pin.empty() && zl::SealKeyFingerprint(*pub) != pin) {
    return Error::New("secretsync: the vault's seal key does not match --seal-key-fp; nothing was sent");
  }
  return SealKeyAnswer{std::move(pub).value(), std::move(doc).value()};
}

Result<LeaseAck> LeaseSandbox::Post(const ctx::Context& ctx, const zl::LeaseRequest& request) {
  ZV_ASSIGN_OR_RETURN(std::string body,
                      zvv1::CJSONString(zvv1::Value(zvv1::Object{{"request", request.JSONValue()}})));
  auto resp = call(ctx, "POST", path(""), body);
  // A 404 on the collection route is reported as a missing seal key, since no lease id is in the
  // path that could be unknown.
  if (!resp.ok()) return Status404(resp.error()) ? NoSealKey() : resp.error();
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeBody(resp->Body));
  ZV_ASSIGN_OR_RETURN(LeaseAck ack, ReadAck(v));
  // A new request must come back under its own id and as pending; any other state is refused even
  // when the id matches.
  if (ack.LeaseID != request.LeaseID || ack.State != "pending") {
    return Malformed("lease post answered another request");
  }
  return ack;
}

Result<LeaseAck> LeaseSandbox::Status(const ctx::Context& ctx, std::string_view lease_id) {
  // The id goes into the request path: only a lease id is ever sent.
  ZV_TRY_STATUS(ValidLeaseID(lease_id));
  auto resp = call(ctx, "GET", path("/" + std::string(lease_id) + "/status"), "");
  // Tests the error code rather than the bare 404 status, so a 404 with another code keeps its own
  // error.
  if (!resp.ok()) return HasCode(resp.error(), "not_found") ? NoLease() : resp.error();
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeBody(resp->Body));
  ZV_ASSIGN_OR_RETURN(LeaseAck ack, ReadAck(v));
  if (ack.LeaseID != lease_id) return Malformed("lease status answered another lease");
  return ack;
}

Result<zvv1::Value> LeaseSandbox::Fetch(const ctx::Context& ctx, std::string_view lease_id) {
  ZV_TRY_STATUS(ValidLeaseID(lease_id));
  auto resp = call(ctx, "POST", path("/" + std::string(lease_id) + "/fetch"), "{}");
  if (!resp.ok()) {
    if (HasCode(resp.error(), "not_found")) return NoLease();
    // One conflict answer covers several states of the lease, so the message lists them all;
    // Status can tell which one applies.
    if (HasCode(resp.error(), "conflict")) {
      return Error::New(
          "secretsync: the lease cannot be fetched (still pending, already fetched, revoked or expired)");
    }
    return resp.error();
  }
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeBody(resp->Body));
  if (v.GetString("lease_id") != lease_id) return Malformed("lease fetch answered another lease");
  return ProtocolMember(v, "grant");
}

// The seal key comes first because the request needs both the key and its epoch. A failure in any
// step up to the digest returns before the lease is posted.
Result<LeaseRequestResult> LeaseSandbox::RequestLease(const ctx::Context& ctx, const LeaseRequestOptions& o) {
  ZV_ASSIGN_OR_RETURN(SealKeyAnswer seal, SealKey(ctx, o.SealKeyPin));
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes lease_pub, zvv1::KxPublicKey(o.Keys.LeaseSecret));
  zl::LeaseRequestInput in;
  in.SignSeed = o.Keys.RequestSeed;
  in.VaultID = vaultID_;
  in.KeyEpoch = seal.Doc.KeyEpoch;
  in.Account = o.Account;
  in.SealPub = seal.Public;
  in.LeasePub = lease_pub;
  // The ttl is cut to whole seconds, the timestamps to milliseconds: a TTL of 90.5 s is sent as
  // 90. With TS 1000000 and a ten minute window, ExpiresAt is 1000000 + 600000 = 1600000.
  in.TTLS = std::chrono::duration_cast<std::chrono::seconds>(o.TTL).count();
  in.TS = std::chrono::duration_cast<std::chrono::milliseconds>(o.Now.time_since_epoch()).count();
  in.ExpiresAt = in.TS + std::chrono::duration_cast<std::chrono::milliseconds>(o.Window).count();
  in.Subject = o.Subject;
  auto sealed = zl::SealLeaseRequest(in);
  // Wiped before the result is tested, so this copy of the seed is cleared on failure as well as
  // on success.
  wipe(in.SignSeed);
  if (!sealed.ok()) return sealed.error();
  // Taken from the sealed request before it is posted, and before the move below empties it.
  ZV_ASSIGN_OR_RETURN(std::string digest, zl::LeaseRequestDigest(sealed->JSONValue()));
  ZV_ASSIGN_OR_RETURN(LeaseAck ack, Post(ctx, *sealed));
  LeaseRequestResult r;
  r.Request = std::move(sealed).value();
  r.Digest = std::move(digest);
  r.SealKeyFP = zl::SealKeyFingerprint(seal.Public);
  r.LeaseID = ack.LeaseID;
  r.State = ack.State;
  // This is the time the vault answered, 0 if it gave none, and not the in.ExpiresAt computed
  // above.
  r.ExpiresAt = ack.ExpiresAt;
  return r;
}

}  // namespace zv::secretsync
