/*
 * Seals, opens, answers and checks approval documents. SealApprovalRequest validates a subject,
 * encrypts it under a key derived for that one request and signs the result; OpenApprovalRequest
 * runs the same steps backwards, with the signature checked before decryption.
 * SignApprovalDecision ties an answer to a request through ApprovalRequestDigest, and
 * VerifyApprovalDecision recomputes that digest from the request it is handed. The three parsers
 * are the gate for both directions: documents built here pass through them just as received ones
 * do, so writers and readers keep one set of rules.
 */
#include "secrets/zvv1approval/approval.h"

#include <regex>

#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/random.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/signeddoc.h"

namespace zv::zvv1approval {

using zvv1::AsB64;
using zvv1::AsID;
using zvv1::AsInt;
using zvv1::AsObject;
using zvv1::AsString;
using zvv1::AsUint;
using zvv1::BadRequest;
using zvv1::BadRequestf;
using zvv1::Field;
using zvv1::Object;
using zvv1::Sub;

namespace {

constexpr std::string_view kSubjectPath = "approval subject";
constexpr std::string_view kRequestPath = "approval request";
constexpr std::string_view kDecisionPath = "approval decision";

// An absent key leaves out as it was, while a present but empty text is refused by the minimum of
// 1. That lets JSONValue drop empty fields and still read back to the same subject.
Status OptionalText(const Object& o, std::string_view key, int64_t max, std::string& out) {
  if (o.find(key) == o.end()) return {};
  ZV_ASSIGN_OR_RETURN(out, AsString(Field(o, key), Sub(kSubjectPath, key), max, 1));
  return {};
}

bool LowerHexFingerprint(std::string_view s) {
  static const std::regex re("^sha256:[0-9a-f]{64}$");
  return std::regex_match(s.begin(), s.end(), re);
}

// The associated data of a request's sealed subject.
Value ApprovalAad(const ApprovalRequest& r) {
  // The opener rebuilds this from the received request, so a change to one of these members makes
  // decryption fail. Adding or renaming a member here makes requests sealed earlier impossible to
  // open.
  return Object{{"ctx", std::string(kCtxApprovalRequest)},
                {"vault_id", r.VaultID},
                {"request_id", r.RequestID},
                {"key_epoch", r.KeyEpoch},
                {"requester", r.Requester},
                {"ts", r.TS},
                {"expires_at", r.ExpiresAt}};
}

// Every request has its own key: the vault key under the request id's salt.
Result<Bytes> ApprovalSubjectKey(std::string_view vault_key, std::string_view request_id) {
  if (vault_key.size() != 32) return BadRequest("vault key must be 32 bytes");
  // The salt is the decoded id, not its text. Two requests under one vault key therefore get
  // different content keys as long as their ids differ.
  ZV_ASSIGN_OR_RETURN(Bytes salt, zvv1::B64Decode(request_id));
  return zvv1::Hkdf32(vault_key, salt, kCtxApprovalRequest);
}

}  // namespace

Value ApprovalSubject::JSONValue() const {
  // The key names must match the lists in ParseApprovalSubject, which refuses a document with
  // other keys.
  Object o{{"secret", Secret}, {"agent", Agent}, {"fingerprint", Fingerprint}, {"max_ttl_s", MaxTTLS}};
  if (!Project.empty()) o.emplace("project", Project);
  if (!Purpose.empty()) o.emplace("purpose", Purpose);
  if (!Reason.empty()) o.emplace("reason", Reason);
  return o;
}

Value ApprovalRequest::Unsigned() const {
  // These are the members the signature covers, ct included, so the subject must be sealed before
  // signing.
  return Object{{"v", 1},
                {"alg", std::string(kApprovalAlg)},
                {"request_id", RequestID},
                {"vault_id", VaultID},
                {"key_epoch", KeyEpoch},
                {"requester", Requester},
                {"n", N},
                {"ct", Ct},
                {"ts", TS},
                {"expires_at", ExpiresAt}};
}

Value ApprovalRequest::JSONValue() const { return zvv1::WithSig(Unsigned(), Sig); }

Value ApprovalDecision::Unsigned() const {
  Object o{{"v", 1},
           {"request_id", RequestID},
           {"vault_id", VaultID},
           {"requester", Requester},
           {"request_digest", RequestDigest},
           {"decision", Decision},
           {"approver", Approver},
           {"ts", TS}};
  // ttl_s appears only for allow_ttl, because ParseApprovalDecision refuses it beside another
  // answer. A TTLS set on a deny is therefore neither written nor signed.
  if (Decision == kAllowTTL) o.emplace("ttl_s", TTLS);
  return o;
}

Value ApprovalDecision::JSONValue() const { return zvv1::WithSig(Unsigned(), Sig); }

Result<ApprovalSubject> ParseApprovalSubject(const Value& v) {
  const std::string_view p = kSubjectPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::ExactKeys(o, {"secret", "agent", "fingerprint", "max_ttl_s"}, p,
                                {"project", "purpose", "reason"}));
  ApprovalSubject s;
  // The exact length is 71 characters: 7 for "sha256:" and 64 hex digits. The pattern check that
  // follows also refuses upper-case digits.
  ZV_ASSIGN_OR_RETURN(s.Fingerprint, zvv1::AsPrintableASCII(Field(o, "fingerprint"), Sub(p, "fingerprint"), 71, 71));
  if (!LowerHexFingerprint(s.Fingerprint)) return BadRequestf("{}.fingerprint must be sha256:<64 hex>", p);
  ZV_ASSIGN_OR_RETURN(s.Secret, AsString(Field(o, "secret"), Sub(p, "secret"), 4096, 1));
  ZV_ASSIGN_OR_RETURN(s.Agent, zvv1::AsPrintableASCII(Field(o, "agent"), Sub(p, "agent"), 1, 128));
  ZV_ASSIGN_OR_RETURN(s.MaxTTLS, AsInt(Field(o, "max_ttl_s"), Sub(p, "max_ttl_s"), kMinTTLS, kMaxTTLS));
  ZV_TRY_STATUS(OptionalText(o, "project", 1024, s.Project));
  ZV_TRY_STATUS(OptionalText(o, "purpose", 200, s.Purpose));
  ZV_TRY_STATUS(OptionalText(o, "reason", 500, s.Reason));
  return s;
}

Result<ApprovalRequest> ParseApprovalRequest(const Value& v) {
  const std::string_view p = kRequestPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::CheckVersion(o, p));
  ZV_TRY_STATUS(zvv1::CheckAlg(o, kApprovalAlg, p));
  ZV_TRY_STATUS(zvv1::ExactKeys(o,
                                {"v", "alg", "request_id", "vault_id", "key_epoch", "requester", "n", "ct",
                                 "ts", "expires_at", "sig"},
                                p));
  ApprovalRequest r;
  // The length of ct varies with the subject, so it is bounded by CheckCtLength instead of being
  // fixed as for n and sig.
  ZV_ASSIGN_OR_RETURN(r.Ct, AsB64(Field(o, "ct"), Sub(p, "ct"), -1));
  ZV_TRY_STATUS(zvv1::CheckCtLength(r.Ct, p, kMaxSubjectBytes));
  ZV_ASSIGN_OR_RETURN(r.TS, AsUint(Field(o, "ts"), Sub(p, "ts")));
  ZV_ASSIGN_OR_RETURN(r.ExpiresAt, AsUint(Field(o, "expires_at"), Sub(p, "expires_at")));
  // Equal times are refused too: a request with ts 100 and expires_at 100 would have no moment at
  // which it could be answered.
  if (r.TS >= r.ExpiresAt) return BadRequestf("{}.expires_at must be after ts", p);
  ZV_ASSIGN_OR_RETURN(r.RequestID, AsID(Field(o, "request_id"), Sub(p, "request_id")));
  ZV_ASSIGN_OR_RETURN(r.VaultID, AsID(Field(o, "vault_id"), Sub(p, "vault_id")));
  ZV_ASSIGN_OR_RETURN(r.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(p, "key_epoch"), 1, zvv1::kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(r.Requester, AsID(Field(o, "requester"), Sub(p, "requester")));
  ZV_ASSIGN_OR_RETURN(r.N, AsB64(Field(o, "n"), Sub(p, "n"), 24));
  ZV_ASSIGN_OR_RETURN(r.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  return r;
}

Result<ApprovalDecision> ParseApprovalDecision(const Value& v) {
  const std::string_view p = kDecisionPath;
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(zvv1::CheckVersion(o, p));
  ApprovalDecision d;
  // The decision is read before the key check because it determines which keys are allowed.
  ZV_ASSIGN_OR_RETURN(d.Decision,
                      zvv1::AsEnum(Field(o, "decision"), {kDeny, kAllowOnce, kAllowTTL}, Sub(p, "decision")));
  if (d.Decision == kAllowTTL) {
    ZV_TRY_STATUS(zvv1::ExactKeys(o,
                                  {"v", "request_id", "vault_id", "requester", "request_digest", "decision",
                                   "approver", "ts", "sig", "ttl_s"},
                                  p));
  } else {
    ZV_TRY_STATUS(zvv1::ExactKeys(
        o, {"v", "request_id", "vault_id", "requester", "request_digest", "decision", "approver", "ts", "sig"}, p));
  }
  ZV_ASSIGN_OR_RETURN(d.RequestID, AsID(Field(o, "request_id"), Sub(p, "request_id")));
  ZV_ASSIGN_OR_RETURN(d.VaultID, AsID(Field(o, "vault_id"), Sub(p, "vault_id")));
  ZV_ASSIGN_OR_RETURN(d.Requester, AsID(Field(o, "requester"), Sub(p, "requester")));
  ZV_ASSIGN_OR_RETURN(d.RequestDigest, AsB64(Field(o, "request_digest"), Sub(p, "request_digest"), 32));
  ZV_ASSIGN_OR_RETURN(d.Approver, AsID(Field(o, "approver"), Sub(p, "approver")));
  ZV_ASSIGN_OR_RETURN(d.TS, AsUint(Field(o, "ts"), Sub(p, "ts")));
  ZV_ASSIGN_OR_RETURN(d.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  if (d.Decision == kAllowTTL) {
    ZV_ASSIGN_OR_RETURN(d.TTLS, AsInt(Field(o, "ttl_s"), Sub(p, "ttl_s"), kMinTTLS, kMaxTTLS));
  }
  return d;
}

Result<ApprovalRequest> SealApprovalRequest(const ApprovalRequestInput& in) {
  // The caller's subject goes through the parser first, so a bad fingerprint or an out-of-range
  // max_ttl_s fails here and not on the approver's device.
  ZV_ASSIGN_OR_RETURN(ApprovalSubject subject, ParseApprovalSubject(in.Subject.JSONValue()));
  ZV_ASSIGN_OR_RETURN(Bytes plain, zvv1::CJSON(subject.JSONValue()));
  zvv1::WipeOnExit plainWipe{plain};
  if (plain.size() > kMaxSubjectBytes) return BadRequestf("approval subject exceeds {} bytes", kMaxSubjectBytes);
  ApprovalRequest r;
  // With a caller-supplied id and nonce, the pair must not be used again for another subject under
  // the same vault key: the content key would repeat, and XChaCha20 must not see one key and nonce
  // twice.
  r.RequestID = in.RequestID.empty() ? zvv1::RandomID() : in.RequestID;
  const Bytes nonce = in.Nonce ? *in.Nonce : zvv1::RandomBytes(24);
  r.VaultID = in.VaultID;
  r.KeyEpoch = in.KeyEpoch;
  r.Requester = in.Requester;
  r.TS = in.TS;
  r.ExpiresAt = in.ExpiresAt;
  r.N = zvv1::B64Encode(nonce);
  // The parser wants ct and sig present and well shaped, so zero bytes fill them until the real
  // ones are written below: 16 is the length of a Poly1305 tag, 64 that of an Ed25519 signature.
  r.Ct = zvv1::B64Encode(Bytes(16, '\0'));
  r.Sig = zvv1::B64Encode(Bytes(64, '\0'));
  // Every caller-supplied member is checked before any cryptography runs.
  ZV_ASSIGN_OR_RETURN(r, ParseApprovalRequest(r.JSONValue()));
  ZV_ASSIGN_OR_RETURN(Bytes key, ApprovalSubjectKey(in.VaultKey, r.RequestID));
  zvv1::WipeOnExit keyWipe{key};
  // The associated data is built from r, so its members must have their final values by now; a
  // later change would leave a request that cannot be opened.
  ZV_ASSIGN_OR_RETURN(Bytes ct, zvv1::XC20PSeal(key, nonce, plain, ApprovalAad(r)));
  r.Ct = zvv1::B64Encode(ct);
  // Signing comes last because the signature covers the final ct.
  ZV_ASSIGN_OR_RETURN(r.Sig, zvv1::SignDetached(kCtxApprovalRequest, r.Unsigned(), in.SignSeed));
  return r;
}

Result<OpenedApprovalRequest> OpenApprovalRequest(std::string_view vault_key, const Value& request,
                                                  std::string_view expected_vault,
                                                  std::string_view requester_pub) {
  ZV_ASSIGN_OR_RETURN(ApprovalRequest r, ParseApprovalRequest(request));
  // The vault is compared first so that a request from another vault gets a clear message and not
  // a failed decryption.
  if (r.VaultID != expected_vault) return BadRequest("approval request belongs to another vault");
  // The signature is checked against the caller's key before the vault key is used, so the sealed
  // subject is decrypted only for a request that requester_pub signed.
  ZV_TRY_STATUS(zvv1::VerifyObject(kCtxApprovalRequest, r.JSONValue(), requester_pub));
  ZV_ASSIGN_OR_RETURN(Bytes key, ApprovalSubjectKey(vault_key, r.RequestID));
  zvv1::WipeOnExit keyWipe{key};
  ZV_ASSIGN_OR_RETURN(Value subject, zvv1::OpenSealedJSON(key, r.N, r.Ct, ApprovalAad(r)));
  // A valid seal shows only that the sender held the key; the decrypted tree still has to meet the
  // subject's own rules.
  ZV_ASSIGN_OR_RETURN(ApprovalSubject s, ParseApprovalSubject(subject));
  return OpenedApprovalRequest{std::move(r), std::move(s)};
}

Result<std::string> ApprovalRequestDigest(const Value& request) {
  ZV_ASSIGN_OR_RETURN(ApprovalRequest r, ParseApprovalRequest(request));
  // The digest is taken over the re-serialised record, so a parsed tree and a record of the same
  // request give the same result.
  return zvv1::CJSONDigestB64(r.JSONValue());
}

Result<ApprovalDecision> SignApprovalDecision(std::string_view seed, const Value& request,
                                              std::string_view decision, int64_t ttl_s, int64_t ts,
                                              std::string_view approver) {
  ZV_ASSIGN_OR_RETURN(ApprovalRequest r, ParseApprovalRequest(request));
  // Refuses allow_ttl with 0 as well as deny with 600. The second needs this check, since
  // JSONValue would drop the 600 without a word and sign a decision the caller did not ask for.
  if ((decision == kAllowTTL) != (ttl_s != 0))
    return BadRequest("ttl_s is required for allow_ttl and refused otherwise");
  ApprovalDecision d;
  ZV_ASSIGN_OR_RETURN(d.RequestDigest, ApprovalRequestDigest(r.JSONValue()));
  d.RequestID = r.RequestID;
  d.VaultID = r.VaultID;
  d.Requester = r.Requester;
  d.Decision = std::string(decision);
  d.TTLS = ttl_s;
  d.Approver = std::string(approver);
  d.TS = ts;
  d.Sig = zvv1::B64Encode(Bytes(64, '\0'));
  // An unknown decision string with ttl_s 0 passes the test above and is stopped here, as are a
  // ttl_s out of range and a malformed approver.
  ZV_ASSIGN_OR_RETURN(d, ParseApprovalDecision(d.JSONValue()));
  ZV_ASSIGN_OR_RETURN(d.Sig, zvv1::SignDetached(kCtxApprovalDecision, d.Unsigned(), seed));
  return d;
}

Result<ApprovalDecision> VerifyApprovalDecision(const Value& decision, const Value& request,
                                                std::string_view approver_pub, int64_t max_ttl_s) {
  ZV_ASSIGN_OR_RETURN(ApprovalDecision d, ParseApprovalDecision(decision));
  ZV_ASSIGN_OR_RETURN(ApprovalRequest r, ParseApprovalRequest(request));
  // These members are compared for a clear error; the digest below covers the rest of the request,
  // its signature included.
  if (d.RequestID != r.RequestID || d.VaultID != r.VaultID || d.Requester != r.Requester)
    return BadRequest("approval decision answers another request");
  ZV_ASSIGN_OR_RETURN(std::string digest, ApprovalRequestDigest(r.JSONValue()));
  if (d.RequestDigest != digest) return BadRequest("approval decision binds another request body");
  // The lifetime includes its start and excludes its end: for ts 100 and expires_at 200, decisions
  // at 100 and 199 pass and one at 200 fails.
  if (r.TS > d.TS || d.TS >= r.ExpiresAt) return BadRequest("approval decision is outside the request lifetime");
  // The requested ceiling is sealed inside the subject, so the caller has to pass it in. A deny or
  // allow_once keeps TTLS at 0 and is not affected.
  if (max_ttl_s != 0 && d.TTLS > max_ttl_s) return BadRequest("approval decision exceeds the requested max_ttl_s");
  // Nothing is returned until the signature holds, so the fields compared above are not used as
  // the approver's word before this point.
  ZV_TRY_STATUS(zvv1::VerifyObject(kCtxApprovalDecision, d.JSONValue(), approver_pub));
  return d;
}

}  // namespace zv::zvv1approval
