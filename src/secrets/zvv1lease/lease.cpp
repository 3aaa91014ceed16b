/*
 * Carries secrets from an approving device to a requesting one through two signed documents.
 * SealLeaseRequest encrypts the list of wanted variables to the approver's sealing key;
 * OpenLeaseRequest accepts it only with the matching lease code, which is the digest of the whole
 * signed request. SignLeaseGrant then answers, sealing the values of an allow to the request's
 * lease key, and OpenLeaseGrant verifies the answer before decrypting it. Both seals share
 * ContentKey and differ in label and associated data. Secret buffers made on the way are wiped by
 * scope guards, and finished documents are parsed again before they are returned.
 */
#include "secrets/zvv1lease/lease.h"

#include <sodium.h>

#include <regex>
#include <set>

#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/random.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/signeddoc.h"

namespace zv::zvv1lease {

using zvv1::Array;
using zvv1::AsB64;
using zvv1::AsInt;
using zvv1::AsObject;
using zvv1::AsString;
using zvv1::BadRequest;
using zvv1::BadRequestf;
using zvv1::Field;
using zvv1::Object;
using zvv1::Sub;

namespace {

constexpr std::string_view kSubjectPath = "lease subject";
constexpr std::string_view kPayloadPath = "lease payload";
constexpr std::string_view kRequestPath = "lease request";
constexpr std::string_view kGrantPath = "lease grant";
constexpr int64_t kMaxInt = zvv1::kMaxSafeInt;

using wiped = zvv1::WipeOnExit;
using zvv1::RandomBytes;
using zvv1::Wipe;

zv::Error Forbidden(std::string message) { return zvv1::NewErr(zvv1::kForbidden, std::move(message)); }

Result<std::string> AsVar(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(std::string s, AsString(v, path, 128, 1));
  if (!VarNamePattern(s)) return BadRequestf("{} must match {}", path, kVarNamePattern);
  return s;
}

// Refuses an empty list, so a subject asks for at least one variable and a payload carries at
// least one.
Result<Array> AsList(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(Array a, zvv1::AsArray(v, path, kMaxVars));
  if (a.empty()) return BadRequestf("{} is empty", path);
  return a;
}

// The set holds views into vars, which must stay unchanged during the loop. Names are compared
// byte for byte, so A and a count as different.
Status UniqueVars(const std::vector<std::string>& vars, std::string_view path) {
  std::set<std::string_view> seen;
  for (const std::string& v : vars)
    if (!seen.insert(v).second) return BadRequestf("{} repeats a var", path);
  return {};
}

// The entries of a subject's or payload's secrets list: (var, second member).
Result<std::vector<std::pair<std::string, std::string>>> ReadPairs(const Object& o, std::string_view path,
                                                                    std::string_view second, int64_t min,
                                                                    int64_t max) {
  // Subjects and payloads share this reader: second names the other member, "ref" or "value", and
  // min and max bound its length.
  const std::string list = Sub(path, "secrets");
  ZV_ASSIGN_OR_RETURN(Array a, AsList(Field(o, "secrets"), list));
  const std::string elem = list + "[]";
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> vars;
  for (const Value& e : a) {
    ZV_ASSIGN_OR_RETURN(Object eo, AsObject(e, elem));
    ZV_TRY_STATUS(zvv1::ExactKeys(eo, {"var", second}, elem));
    ZV_ASSIGN_OR_RETURN(std::string var, AsVar(Field(eo, "var"), Sub(elem, "var")));
    ZV_ASSIGN_OR_RETURN(std::string val, zvv1::AsWellFormedString(Field(eo, second), Sub(elem, second), max, min));
    // The name is copied here before the next line moves it into the result; the copies are what
    // the duplicate check reads.
    vars.push_back(var);
    out.emplace_back(std::move(var), std::move(val));
  }
  ZV_TRY_STATUS(UniqueVars(vars, list));
  return out;
}

// The payload may be a subset of the request but not more: with A and B requested, A alone passes
// and A with C is refused. Both the sealing and the opening side call this.
Status CheckPayloadVars(const LeasePayload& p, const std::vector<std::string>& requested) {
  const std::set<std::string> asked(requested.begin(), requested.end());
  for (const PayloadSecret& s : p.Secrets)
    if (!asked.count(s.Var)) return Forbidden("lease payload names a var the request did not ask for");
  return {};
}

// The sealing and the opening side both build this from the request, so a changed member breaks
// decryption. The ephemeral key is bound through ContentKey and the nonce through the cipher, so
// neither is listed.
Value RequestAad(const LeaseRequest& r) {
  return Object{{"ctx", std::string(kCtxLeaseRequest)},
                {"lease_id", r.LeaseID},
                {"vault_id", r.VaultID},
                {"key_epoch", r.KeyEpoch},
                {"account", r.Account},
                {"requester", r.Requester},
                {"lease_pub", r.LeasePub},
                {"ttl_s", r.TTLS},
                {"ts", r.TS},
                {"expires_at", r.ExpiresAt}};
}

// Takes lease_pub from the request because the grant does not carry it. request_digest ties the
// sealed values to one exact request, and expires_at keeps the lifetime from being altered apart
// from the seal.
Value GrantAad(const LeaseGrant& g, const LeaseRequest& r) {
  return Object{{"ctx", std::string(kCtxLeaseSeal)},
                {"lease_id", g.LeaseID},
                {"vault_id", g.VaultID},
                {"account", g.Account},
                {"requester", g.Requester},
                {"lease_pub", r.LeasePub},
                {"request_digest", g.RequestDigest},
                {"approver", g.Approver},
                {"ts", g.TS},
                {"expires_at", g.ExpiresAt}};
}

// The content key of a seal between an ephemeral key and a recipient.
Result<Bytes> ContentKey(std::string_view own_secret, std::string_view peer_pub, std::string_view epk,
                         std::string_view recipient_pub, std::string_view label) {
  // X25519 gives both sides the same secret: the sealer passes its ephemeral secret and the
  // recipient's public key, the opener its own secret and epk.
  ZV_ASSIGN_OR_RETURN(Bytes shared, zvv1::X25519Shared(own_secret, peer_pub));
  wiped w{shared};
  // The salt is epk followed by the recipient's key, in that order on both sides; swapping them on
  // one side gives a different key. The label keeps request keys and grant keys apart.
  return zvv1::Hkdf32(shared, std::string(epk) + std::string(recipient_pub), label);
}

Status CheckRequestWindow(int64_t ts, const LeaseRequest& r, std::string_view message) {
  // The start is included and the end is not: for a request from 1000 to 2000, a ts of 1000 passes
  // and one of 2000 fails.
  if (ts < r.TS || ts >= r.ExpiresAt) return BadRequest(std::string(message));
  return {};
}

}  // namespace

bool VarNamePattern(std::string_view name) {
  // Built on the first call and kept, since compiling a regex for each name would be costly.
  static const std::regex re{std::string(kVarNamePattern)};
  return std::regex_match(name.begin(), name.end(), re);
}

Value LeaseSubject::JSONValue() const {
  Array a;
  for (const SubjectSecret& s : Secrets) a.push_back(Object{{"var", s.Var}, {"ref", s.Ref}});
  Object o{{"secrets", std::move(a)}};
  // An empty purpose is left out because ParseLeaseSubject refuses one that is present but empty.
  if (!Purpose.empty()) o.emplace("purpose", Purpose);
  return o;
}

std::vector<std::string> LeaseSubject::Vars() const {
  std::vector<std::string> out;
  for (const SubjectSecret& s : Secrets) out.push_back(s.Var);
  return out;
}

Value LeasePayload::JSONValue() const {
  Array a;
  for (const PayloadSecret& s : Secrets) a.push_back(Object{{"var", s.Var}, {"value", s.Value_}});
  return Object{{"secrets", std::move(a)}};
}

void LeasePayload::Clear() {
  for (PayloadSecret& s : Secrets) {
    // The bytes are wiped before clear(), which only sets the length to zero and would leave the
    // value in the buffer.
    Wipe(s.Value_);
    s.Value_.clear();
  }
  Secrets.clear();
}

void LeaseKeys::Clear() {
  Wipe(LeaseSecret);
  Wipe(RequestSeed);
}

Value LeaseRequest::Unsigned() const {
  // These members are what the signature covers. The key list in ParseLeaseRequest has to change
  // together with this one, or requests sealed here fail their own final parse.
  return Object{{"v", 1},
                {"alg", std::string(kRequestAlg)},
                {"lease_id", LeaseID},
                {"vault_id", VaultID},
                {"key_epoch", KeyEpoch},
                {"account", Account},
                {"requester", Requester},
                {"requester_key", RequesterKey},
                {"lease_pub", LeasePub},
                {"ttl_s", TTLS},
                {"ts", TS},
                {"expires_at", ExpiresAt},
                {"epk", Epk},
                {"n", N},
                {"ct", Ct}};
}

Value LeaseRequest::JSONValue() const { return zvv1::WithSig(Unsigned(), Sig); }

Value LeaseGrant::Unsigned() const {
  Object o{{"v", 1},
           {"alg", std::string(kGrantAlg)},
           {"lease_id", LeaseID},
           {"vault_id", VaultID},
           {"account", Account},
           {"requester", Requester},
           {"request_digest", RequestDigest},
           {"decision", Decision},
           {"approver", Approver},
           {"approver_key", ApproverKey},
           {"ts", TS}};
  // A deny has no expiry and no sealed part, and its parser refuses these keys. Leaving them out
  // here keeps the signed form and the accepted form the same.
  if (Decision == "allow") {
    o.emplace("expires_at", ExpiresAt);
    o.emplace("epk", Epk);
    o.emplace("n", N);
    o.emplace("ct", Ct);
  }
  return o;
}

Value LeaseGrant::JSONValue() const { return zvv1::WithSig(Unsigned(), Sig); }

Result<LeaseSubject> ParseLeaseSubject(const Value& v) {
  const std::string_view p = kSubjectPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::ExactKeys(o, {"secrets"}, p, {"purpose"}));
  // A ref needs at least one character and may have up to 4096.
  ZV_ASSIGN_OR_RETURN(auto pairs, ReadPairs(o, p, "ref", 1, 4096));
  LeaseSubject s;
  for (auto& [var, ref] : pairs) s.Secrets.push_back({std::move(var), std::move(ref)});
  if (o.count("purpose")) {
    ZV_ASSIGN_OR_RETURN(s.Purpose, zvv1::AsWellFormedString(Field(o, "purpose"), Sub(p, "purpose"), 200, 1));
  }
  return s;
}

Result<LeasePayload> ParseLeasePayload(const Value& v) {
  const std::string_view p = kPayloadPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::ExactKeys(o, {"secrets"}, p));
  // The minimum of 0 allows an empty value, so a variable may be granted as an empty string,
  // unlike a ref.
  ZV_ASSIGN_OR_RETURN(auto pairs, ReadPairs(o, p, "value", 0, 65536));
  LeasePayload out;
  for (auto& [var, value] : pairs) out.Secrets.push_back({std::move(var), std::move(value)});
  return out;
}

Result<LeaseRequest> ParseLeaseRequest(const Value& v) {
  const std::string_view p = kRequestPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::CheckVersion(o, p));
  ZV_TRY_STATUS(zvv1::CheckAlg(o, kRequestAlg, p));
  ZV_TRY_STATUS(zvv1::ExactKeys(o,
                                {"v", "alg", "lease_id", "vault_id", "key_epoch", "account", "requester",
                                 "requester_key", "lease_pub", "ttl_s", "ts", "expires_at", "epk", "n", "ct",
                                 "sig"},
                                p));
  LeaseRequest r;
  // The ciphertext has no fixed length, so its bound comes from CheckCtLength and the largest
  // subject allowed.
  ZV_ASSIGN_OR_RETURN(r.Ct, AsB64(Field(o, "ct"), Sub(p, "ct"), -1));
  ZV_TRY_STATUS(zvv1::CheckCtLength(r.Ct, p, kMaxSubjectBytes));
  ZV_ASSIGN_OR_RETURN(r.TS, AsInt(Field(o, "ts"), Sub(p, "ts"), 0, kMaxInt));
  ZV_ASSIGN_OR_RETURN(r.ExpiresAt, AsInt(Field(o, "expires_at"), Sub(p, "expires_at"), 0, kMaxInt));
  if (r.TS >= r.ExpiresAt) return BadRequestf("{}.expires_at must be after ts", p);
  ZV_ASSIGN_OR_RETURN(r.RequesterKey, AsB64(Field(o, "requester_key"), Sub(p, "requester_key"), 32));
  ZV_ASSIGN_OR_RETURN(r.Requester, AsB64(Field(o, "requester"), Sub(p, "requester"), 16));
  // The requester's id is recomputed from its key, so a request cannot name one device while
  // carrying the key of another.
  ZV_ASSIGN_OR_RETURN(std::string kid, zvv1::DeviceIDFromSignPubB64(r.RequesterKey));
  if (kid != r.Requester) return BadRequestf("{}.requester is not kid(requester_key)", p);
  ZV_ASSIGN_OR_RETURN(r.LeaseID, AsB64(Field(o, "lease_id"), Sub(p, "lease_id"), 16));
  ZV_ASSIGN_OR_RETURN(r.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(r.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(p, "key_epoch"), 1, kMaxInt));
  ZV_ASSIGN_OR_RETURN(r.Account, AsString(Field(o, "account"), Sub(p, "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(r.LeasePub, AsB64(Field(o, "lease_pub"), Sub(p, "lease_pub"), 32));
  ZV_ASSIGN_OR_RETURN(r.TTLS, AsInt(Field(o, "ttl_s"), Sub(p, "ttl_s"), kMinTTLS, kMaxTTLS));
  ZV_ASSIGN_OR_RETURN(r.Epk, AsB64(Field(o, "epk"), Sub(p, "epk"), 32));
  ZV_ASSIGN_OR_RETURN(r.N, AsB64(Field(o, "n"), Sub(p, "n"), 24));
  ZV_ASSIGN_OR_RETURN(r.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  return r;
}

Result<LeaseGrant> ParseLeaseGrant(const Value& v) {
  const std::string_view p = kGrantPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::CheckVersion(o, p));
  ZV_TRY_STATUS(zvv1::CheckAlg(o, kGrantAlg, p));
  LeaseGrant g;
  // The decision selects the key list below, so it is read before the keys are checked. With the
  // two lists apart, a deny carrying a ciphertext and an allow lacking one are both refused.
  ZV_ASSIGN_OR_RETURN(g.Decision, zvv1::AsEnum(Field(o, "decision"), {"allow", "deny"}, Sub(p, "decision")));
  const bool allow = g.Decision == "allow";
  if (allow) {
    ZV_TRY_STATUS(zvv1::ExactKeys(o,
                                  {"v", "alg", "lease_id", "vault_id", "account", "requester", "request_digest",
                                   "decision", "approver", "approver_key", "ts", "expires_at", "epk", "n", "ct",
                                   "sig"},
                                  p));
  } else {
    ZV_TRY_STATUS(zvv1::ExactKeys(o,
                                  {"v", "alg", "lease_id", "vault_id", "account", "requester", "request_digest",
                                   "decision", "approver", "approver_key", "ts", "sig"},
                                  p));
  }
  ZV_ASSIGN_OR_RETURN(g.ApproverKey, AsB64(Field(o, "approver_key"), Sub(p, "approver_key"), 32));
  ZV_ASSIGN_OR_RETURN(g.Approver, AsB64(Field(o, "approver"), Sub(p, "approver"), 16));
  // As in a request, the id must follow from the key. Later checks compare only Approver, and this
  // is what makes that id speak for the signing key.
  ZV_ASSIGN_OR_RETURN(std::string kid, zvv1::DeviceIDFromSignPubB64(g.ApproverKey));
  if (kid != g.Approver) return BadRequestf("{}.approver is not kid(approver_key)", p);
  ZV_ASSIGN_OR_RETURN(g.LeaseID, AsB64(Field(o, "lease_id"), Sub(p, "lease_id"), 16));
  ZV_ASSIGN_OR_RETURN(g.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(g.Account, AsString(Field(o, "account"), Sub(p, "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(g.Requester, AsB64(Field(o, "requester"), Sub(p, "requester"), 16));
  ZV_ASSIGN_OR_RETURN(g.RequestDigest, AsB64(Field(o, "request_digest"), Sub(p, "request_digest"), 32));
  ZV_ASSIGN_OR_RETURN(g.TS, AsInt(Field(o, "ts"), Sub(p, "ts"), 0, kMaxInt));
  ZV_ASSIGN_OR_RETURN(g.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  // For a deny these fields keep their defaults, so callers must look at Decision before they use
  // them.
  if (allow) {
    ZV_ASSIGN_OR_RETURN(g.ExpiresAt, AsInt(Field(o, "expires_at"), Sub(p, "expires_at"), 0, kMaxInt));
    if (g.TS >= g.ExpiresAt) return BadRequestf("{}.expires_at must be after ts", p);
    ZV_ASSIGN_OR_RETURN(g.Epk, AsB64(Field(o, "epk"), Sub(p, "epk"), 32));
    ZV_ASSIGN_OR_RETURN(g.N, AsB64(Field(o, "n"), Sub(p, "n"), 24));
    ZV_ASSIGN_OR_RETURN(g.Ct, AsB64(Field(o, "ct"), Sub(p, "ct"), -1));
    ZV_TRY_STATUS(zvv1::CheckCtLength(g.Ct, p, kMaxPayloadBytes));
  }
  return g;
}

Result<std::string> LeaseRequestDigest(const Value& request) {
  ZV_ASSIGN_OR_RETURN(LeaseRequest r, ParseLeaseRequest(request));
  // The digest covers the signature as well and is taken over the parsed record's canonical form,
  // so both ends get the same code from the same document.
  return zvv1::CJSONDigestB64(r.JSONValue());
}

// A lease id goes on the command line as a bare argument ("zv secrets lease
// approve <id> --code <code>", as the sandbox prints it): one drawn with a
// leading "-" (one in 64 of them) would read as flags there, so such a draw
// is drawn again. Readers still take any well-formed id.
namespace {
std::string FreshLeaseId() {
  std::string id = zvv1::RandomID();
  while (!id.empty() && id[0] == '-') id = zvv1::RandomID();
  return id;
}
}  // namespace

// Two separate draws, so neither key can be worked out from the other.
LeaseKeys GenerateLeaseKeys() { return LeaseKeys{RandomBytes(32), RandomBytes(32)}; }

Result<LeaseRequest> SealLeaseRequest(const LeaseRequestInput& in) {
  // Parsing the caller's subject applies the reader's rules before anything is encrypted: an empty
  // list, a bad name or a repeated variable stops here.
  ZV_ASSIGN_OR_RETURN(LeaseSubject subject, ParseLeaseSubject(in.Subject.JSONValue()));
  if (in.SealPub.size() != 32) return BadRequest("seal_pub must be 32 bytes");
  // This is the key the grant will be sealed to. The holder of its secret half is the one able to
  // open the answer.
  if (in.LeasePub.size() != 32) return BadRequest("lease_pub must be 32 bytes");
  // The id and the key in the request are both derived from the signing seed, so they agree with
  // each other and with the signature.
  ZV_ASSIGN_OR_RETURN(Bytes pub, zvv1::SignPublicKey(in.SignSeed));
  LeaseRequest r;
  // A caller's own id is taken as it is and is checked only by the final parse.
  r.LeaseID = in.LeaseID ? *in.LeaseID : FreshLeaseId();
  r.Requester = zvv1::Kid(pub);
  r.RequesterKey = zvv1::B64Encode(pub);
  r.LeasePub = zvv1::B64Encode(in.LeasePub);
  r.VaultID = in.VaultID;
  r.KeyEpoch = in.KeyEpoch;
  r.Account = in.Account;
  r.TTLS = in.TTLS;
  r.TS = in.TS;
  r.ExpiresAt = in.ExpiresAt;
  ZV_ASSIGN_OR_RETURN(Bytes plain, zvv1::CJSON(subject.JSONValue()));
  wiped plainWipe{plain};
  if (plain.size() > kMaxSubjectBytes) return BadRequest("lease subject too large");
  // A fresh ephemeral secret gives each request its own content key. A caller that supplies both
  // this and the nonce must not reuse the pair for another subject, since XChaCha20 must not see
  // one key and nonce twice.
  Bytes eph = in.EphemeralSecret ? *in.EphemeralSecret : RandomBytes(32);
  wiped ephWipe{eph};
  ZV_ASSIGN_OR_RETURN(Bytes epk, zvv1::KxPublicKey(eph));
  r.Epk = zvv1::B64Encode(epk);
  const Bytes nonce = in.Nonce ? *in.Nonce : RandomBytes(24);
  r.N = zvv1::B64Encode(nonce);
  // The recipient's key is passed twice, once as the peer of the exchange and once for the salt.
  ZV_ASSIGN_OR_RETURN(Bytes key, ContentKey(eph, in.SealPub, epk, in.SealPub, kCtxLeaseRequest));
  wiped keyWipe{key};
  // The associated data reads r, so the members it lists must be final before this line; Ct and
  // Sig are not among them.
  ZV_ASSIGN_OR_RETURN(Bytes ct, zvv1::XC20PSeal(key, nonce, plain, RequestAad(r)));
  r.Ct = zvv1::B64Encode(ct);
  ZV_ASSIGN_OR_RETURN(r.Sig, zvv1::SignDetached(kCtxLeaseRequest, r.Unsigned(), in.SignSeed));
  // The caller's ids, times, account and ttl_s were copied in unchecked, and this parse validates
  // them. A bad one gives an error here and no request.
  return ParseLeaseRequest(r.JSONValue());
}

Result<OpenedLeaseRequest> OpenLeaseRequest(std::string_view seal_secret, const Value& request,
                                            std::string_view expected_vault,
                                            std::string_view expected_account,
                                            std::string_view lease_code) {
  ZV_ASSIGN_OR_RETURN(LeaseRequest r, ParseLeaseRequest(request));
  if (r.VaultID != expected_vault) return BadRequest("lease request belongs to another vault");
  if (r.Account != expected_account) return BadRequest("lease request belongs to another account");
  // The key comes from the request itself, so this shows that the holder of requester_key signed
  // it, not who that is. The lease code below ties it to the request the user meant.
  ZV_TRY_STATUS(zvv1::VerifyObject(kCtxLeaseRequest, r.JSONValue(), r.RequesterKey));
  ZV_ASSIGN_OR_RETURN(std::string digest, LeaseRequestDigest(r.JSONValue()));
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // It takes the same time wherever the difference lies.
  if (digest.size() != lease_code.size() || sodium_memcmp(digest.data(), lease_code.data(), digest.size()) != 0)
    return Forbidden("lease request does not match the lease code");
  ZV_ASSIGN_OR_RETURN(Bytes seal_pub, zvv1::KxPublicKey(seal_secret));
  ZV_ASSIGN_OR_RETURN(Bytes epk, zvv1::B64Decode(r.Epk));
  // Here epk is the peer as well as the first half of the salt, which mirrors the call in
  // SealLeaseRequest and yields the same key.
  ZV_ASSIGN_OR_RETURN(Bytes key, ContentKey(seal_secret, epk, epk, seal_pub, kCtxLeaseRequest));
  wiped keyWipe{key};
  ZV_ASSIGN_OR_RETURN(Value sv, zvv1::OpenSealedJSON(key, r.N, r.Ct, RequestAad(r)));
  // The decrypted tree was written by the requester and is held to the same rules as a subject
  // built locally.
  ZV_ASSIGN_OR_RETURN(LeaseSubject s, ParseLeaseSubject(sv));
  // The digest is handed back with the request, so the caller need not compute it again.
  return OpenedLeaseRequest{std::move(r), std::move(s), std::move(digest)};
}

namespace {

// Seals an allow's payload to the request's lease key and fills the
// grant's expiry, ephemeral key, nonce and ciphertext.
Status SealGrant(LeaseGrant& g, const LeaseRequest& r, const LeaseGrantInput& in) {
  if (!in.Payload) return BadRequest("an allow carries the approved values");
  ZV_ASSIGN_OR_RETURN(LeasePayload payload, ParseLeasePayload(in.Payload->JSONValue()));
  // Clears the parsed values on each way out, including the early error returns below. It holds a
  // reference, so payload must be declared before it and outlive it.
  struct clearPayload {
    LeasePayload& p;
    ~clearPayload() { p.Clear(); }
  } payloadClear{payload};
  ZV_TRY_STATUS(CheckPayloadVars(payload, in.RequestedVars));
  // ttl_s is in seconds and the timestamps are in milliseconds: a ts of 1000000 with a ttl_s of
  // 3600 allows an expiry up to 4600000.
  const int64_t longest = g.TS + r.TTLS * 1000;
  g.ExpiresAt = in.ExpiresAt == 0 ? longest : in.ExpiresAt;
  // The approver may shorten the lease but not lengthen it, and an expiry equal to ts is refused
  // because it would leave no time at all.
  if (g.ExpiresAt <= g.TS || g.ExpiresAt > longest) return BadRequest("grant expiry outside (ts, ts + ttl_s]");
  ZV_ASSIGN_OR_RETURN(Bytes plain, zvv1::CJSON(payload.JSONValue()));
  wiped plainWipe{plain};
  if (plain.size() > kMaxPayloadBytes) return BadRequest("lease payload too large");
  Bytes eph = in.EphemeralSecret ? *in.EphemeralSecret : RandomBytes(32);
  wiped ephWipe{eph};
  ZV_ASSIGN_OR_RETURN(Bytes epk, zvv1::KxPublicKey(eph));
  ZV_ASSIGN_OR_RETURN(Bytes lease_pub, zvv1::B64Decode(r.LeasePub));
  const Bytes nonce = in.Nonce ? *in.Nonce : RandomBytes(24);
  // The request's lease key is the recipient here, so the approver's sealing key plays no part in
  // the grant.
  ZV_ASSIGN_OR_RETURN(Bytes key, ContentKey(eph, lease_pub, epk, lease_pub, kCtxLeaseSeal));
  wiped keyWipe{key};
  g.Epk = zvv1::B64Encode(epk);
  g.N = zvv1::B64Encode(nonce);
  // GrantAad reads the digest, approver and ts set by SignLeaseGrant and the expiry set above. All
  // of them must be in place before this call.
  ZV_ASSIGN_OR_RETURN(Bytes ct, zvv1::XC20PSeal(key, nonce, plain, GrantAad(g, r)));
  g.Ct = zvv1::B64Encode(ct);
  return {};
}

}  // namespace

Result<LeaseGrant> SignLeaseGrant(const LeaseGrantInput& in) {
  ZV_ASSIGN_OR_RETURN(Bytes pub, zvv1::SignPublicKey(in.SignSeed));
  ZV_ASSIGN_OR_RETURN(LeaseRequest r, ParseLeaseRequest(in.Request));
  if (in.Decision != "allow" && in.Decision != "deny") return BadRequest("decision has an unsupported value");
  // The grant's own ts must fall within the request's lifetime, though the lease it starts may run
  // on past the request's expiry.
  ZV_TRY_STATUS(CheckRequestWindow(in.TS, r, "grant is outside the request lifetime"));
  LeaseGrant g;
  g.LeaseID = r.LeaseID;
  g.VaultID = r.VaultID;
  g.Account = r.Account;
  g.Requester = r.Requester;
  ZV_ASSIGN_OR_RETURN(g.RequestDigest, LeaseRequestDigest(r.JSONValue()));
  g.Decision = in.Decision;
  g.Approver = zvv1::Kid(pub);
  g.ApproverKey = zvv1::B64Encode(pub);
  g.TS = in.TS;
  // Tested before sealing, so no values are encrypted for a device that tries to approve its own
  // request.
  if (g.Approver == g.Requester) return Forbidden("a lease cannot be granted by its requester");
  if (g.Decision == "allow") {
    ZV_TRY_STATUS(SealGrant(g, r, in));
  } else if (in.Payload || in.ExpiresAt != 0) {
    return BadRequest("a deny carries no values or expiry");
  }
  // Signed after SealGrant, because for an allow the signature also covers the expiry, ephemeral
  // key, nonce and ciphertext.
  ZV_ASSIGN_OR_RETURN(g.Sig, zvv1::SignDetached(kCtxLeaseGrant, g.Unsigned(), in.SignSeed));
  return ParseLeaseGrant(g.JSONValue());
}

Result<LeaseGrant> VerifyLeaseGrant(const Value& grant, const Value& request) {
  ZV_ASSIGN_OR_RETURN(LeaseGrant g, ParseLeaseGrant(grant));
  ZV_ASSIGN_OR_RETURN(LeaseRequest r, ParseLeaseRequest(request));
  // These members give a clear error for a grant that belongs elsewhere. The digest comparison
  // after it covers the whole request, including the lease key and ttl_s.
  if (g.LeaseID != r.LeaseID || g.VaultID != r.VaultID || g.Account != r.Account || g.Requester != r.Requester)
    return BadRequest("lease grant answers another request");
  ZV_ASSIGN_OR_RETURN(std::string digest, LeaseRequestDigest(r.JSONValue()));
  if (g.RequestDigest != digest) return BadRequest("lease grant binds another request body");
  ZV_TRY_STATUS(CheckRequestWindow(g.TS, r, "lease grant is outside the request lifetime"));
  // The limit that SealGrant applies is applied again here, since a received grant may come from
  // another writer. A deny has no expiry to compare.
  if (g.Decision == "allow" && g.ExpiresAt > g.TS + r.TTLS * 1000)
    return BadRequest("lease grant outlives the requested ttl_s");
  if (g.Approver == g.Requester) return Forbidden("a lease cannot be granted by its requester");
  // The approver's key is taken from the grant, so success means the named approver signed it.
  // Whether that approver is accepted is decided by the pinned list in OpenLeaseGrant.
  ZV_TRY_STATUS(zvv1::VerifyObject(kCtxLeaseGrant, g.JSONValue(), g.ApproverKey));
  return g;
}

Result<OpenedLeaseGrant> OpenLeaseGrant(std::string_view lease_secret, const Value& grant,
                                        const Value& request, int64_t now_ms,
                                        const std::vector<std::string>& requested_vars,
                                        const std::optional<std::vector<std::string>>& pinned) {
  ZV_ASSIGN_OR_RETURN(LeaseGrant g, VerifyLeaseGrant(grant, request));
  // VerifyLeaseGrant returns only the grant, so the request is parsed once more for its lease key.
  ZV_ASSIGN_OR_RETURN(LeaseRequest r, ParseLeaseRequest(request));
  // Without a list, an approver is not restricted here; a list that is present but empty refuses
  // each grant. The test comes before the decision is read, so a deny must come from a pinned
  // approver too.
  if (pinned) {
    bool found = false;
    for (const std::string& id : *pinned) found = found || id == g.Approver;
    if (!found) return Forbidden("lease grant from an approver outside the pinned set");
  }
  // A deny is returned without a payload and before the clock is looked at, so it is reported
  // however late it is read.
  if (g.Decision == "deny") return OpenedLeaseGrant{std::move(g), std::nullopt};
  // The expiry moment itself already counts as expired, and now_ms must be in milliseconds like
  // the timestamps.
  if (now_ms >= g.ExpiresAt) return BadRequest("lease expired");
  ZV_ASSIGN_OR_RETURN(Bytes lease_pub, zvv1::KxPublicKey(lease_secret));
  // A wrong lease secret would fail in decryption anyway; comparing public keys first gives an
  // error that names the cause.
  if (zvv1::B64Encode(lease_pub) != r.LeasePub)
    return zvv1::NewErr(zvv1::kDecryptFailed, "lease secret does not match the request");
  ZV_ASSIGN_OR_RETURN(Bytes epk, zvv1::B64Decode(g.Epk));
  ZV_ASSIGN_OR_RETURN(Bytes key, ContentKey(lease_secret, epk, epk, lease_pub, kCtxLeaseSeal));
  wiped keyWipe{key};
  ZV_ASSIGN_OR_RETURN(Value pv, zvv1::OpenSealedJSON(key, g.N, g.Ct, GrantAad(g, r)));
  ZV_ASSIGN_OR_RETURN(LeasePayload payload, ParseLeasePayload(pv));
  // A Status tests true when it holds an error. The values are already decrypted by now, so they
  // are wiped before the error goes back.
  if (Status s = CheckPayloadVars(payload, requested_vars)) {
    payload.Clear();
    return s;
  }
  // The payload moves to the caller, who then holds the decrypted values and has
  // LeasePayload::Clear to wipe them.
  return OpenedLeaseGrant{std::move(g), std::move(payload)};
}

// Hashes the key bytes as given, so callers must pass the same form each time: the raw key and its
// base64url text give different fingerprints.
std::string SealKeyFingerprint(std::string_view seal_pub) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Bytes d = zvv1::SHA256(seal_pub);
  std::string out = "sha256:";
  // Taking each byte as unsigned keeps the table index within 0 to 15. A byte 0xa3 gives a and
  // then 3, and the 32 bytes make 64 digits after the prefix.
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace zv::zvv1lease
