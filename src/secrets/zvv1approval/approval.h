// Approval documents: one device of a synced vault asks the user's other
// devices for access to a secret, and one of them answers.
//
// Three documents: the subject (which secret, which agent program, project,
// purpose and the longest grant the asker accepts); the request, which seals
// the subject under a key derived from the vault key and the request id
// (XChaCha20-Poly1305, associated data binding vault, id, epoch, requester
// and both times) and carries the requester's Ed25519 signature over the
// whole document; and the decision, an approver's signed answer bound to the
// exact request by the request's digest. The vault service stores and
// serves them; it can read no subject and forge no decision.
//
// Pure functions over values: no file, clock, network or stored state; the
// only shared facility is the system random source for fresh request ids
// and nonces. Every failure is a zvv1 protocol error ("zvv1 <code>:
// <message>"), and no operation gives a partial result. Who may decide is
// not this package's concern: VerifyApprovalDecision checks a decision
// against the key it is given; the caller chooses which keys count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1approval {

using zvv1::Bytes;
using zvv1::Value;

inline constexpr std::string_view kCtxApprovalRequest = "zvv1/approval-request";
inline constexpr std::string_view kCtxApprovalDecision = "zvv1/approval-decision";
inline constexpr std::string_view kApprovalAlg = "xc20p";

inline constexpr int64_t kMinTTLS = 60;
inline constexpr int64_t kMaxTTLS = 2592000;  // 30 days
inline constexpr size_t kMaxSubjectBytes = 16384;

inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAllowOnce = "allow_once";
inline constexpr std::string_view kAllowTTL = "allow_ttl";

struct ApprovalSubject : zvv1::Valuer {
  std::string Secret;
  std::string Agent;
  std::string Fingerprint;
  std::string Project;  // empty: absent
  std::string Purpose;  // empty: absent
  std::string Reason;   // empty: absent
  int64_t MaxTTLS = 0;
  Value JSONValue() const override;
};

struct ApprovalRequest : zvv1::Valuer {
  std::string RequestID;
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Requester;
  std::string N;
  std::string Ct;
  int64_t TS = 0;
  int64_t ExpiresAt = 0;
  std::string Sig;
  Value JSONValue() const override;
  // Every member but "sig".
  Value Unsigned() const;
};

struct ApprovalDecision : zvv1::Valuer {
  std::string RequestID;
  std::string VaultID;
  std::string Requester;
  std::string RequestDigest;
  std::string Decision;
  int64_t TTLS = 0;  // 0 unless "allow_ttl"
  std::string Approver;
  int64_t TS = 0;
  std::string Sig;
  Value JSONValue() const override;
  Value Unsigned() const;
};

struct ApprovalRequestInput {
  Bytes VaultKey;   // 32 bytes, the key of KeyEpoch
  Bytes SignSeed;   // the requester's Ed25519 seed
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Requester;
  std::string RequestID;  // empty: a fresh random id
  int64_t TS = 0;
  int64_t ExpiresAt = 0;
  ApprovalSubject Subject;
  std::optional<Bytes> Nonce;  // absent: 24 fresh random bytes
};

struct OpenedApprovalRequest {
  ApprovalRequest Request;
  ApprovalSubject Subject;
};

// A document value is a parsed tree or a record offering JSONValue.
Result<ApprovalSubject> ParseApprovalSubject(const Value& v);
Result<ApprovalRequest> ParseApprovalRequest(const Value& v);
Result<ApprovalDecision> ParseApprovalDecision(const Value& v);

Result<ApprovalRequest> SealApprovalRequest(const ApprovalRequestInput& in);
// vault_key must be the key of the request's epoch; requester_pub is the
// requester's signing public key in unpadded base64url.
Result<OpenedApprovalRequest> OpenApprovalRequest(std::string_view vault_key, const Value& request,
                                                  std::string_view expected_vault,
                                                  std::string_view requester_pub);
// Unpadded base64url SHA-256 of the request's canonical form, sig included.
Result<std::string> ApprovalRequestDigest(const Value& request);
Result<ApprovalDecision> SignApprovalDecision(std::string_view seed, const Value& request,
                                              std::string_view decision, int64_t ttl_s, int64_t ts,
                                              std::string_view approver);
// max_ttl_s 0: no ceiling on an allow_ttl's ttl_s.
Result<ApprovalDecision> VerifyApprovalDecision(const Value& decision, const Value& request,
                                                std::string_view approver_pub,
                                                int64_t max_ttl_s);

}  // namespace zv::zvv1approval
