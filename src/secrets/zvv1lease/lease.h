// Lease documents: a vault lends named secrets to a sandbox (a machine that
// is no device of the vault and holds no vault key) for a bounded time.
//
// The sandbox seals a subject (which secrets, under which environment
// variable names, why) to the vault's lease seal key and signs the request
// with a key of its own; its lease code is the request's digest. An
// approver device opens the request with the seal secret derived from its
// vault key and the code the user typed, and signs a grant: a deny, or an
// allow whose payload (the values) is sealed to the request's lease key.
// The sandbox verifies the grant against the request it kept and, when it
// pinned approvers, against those.
//
// Pure: no file, clock or network; callers pass the current time. Random
// bytes are drawn only for lease ids, ephemeral keys and nonces. Every
// failure is a zvv1 protocol error; the codes "forbidden" (wrong lease code,
// unexpected approver, a payload variable not asked for, a grant signed by
// its requester), "bad_request" and "decrypt_failed" tell callers apart what
// went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1lease {

using zvv1::Bytes;
using zvv1::Value;

inline constexpr std::string_view kRequestAlg = "x25519-xc20p-lease-req";
inline constexpr std::string_view kGrantAlg = "x25519-xc20p-lease";
inline constexpr std::string_view kCtxLeaseRequest = "zvv1/lease-request";
inline constexpr std::string_view kCtxLeaseSeal = "zvv1/lease-seal";
inline constexpr std::string_view kCtxLeaseGrant = "zvv1/lease-grant";
inline constexpr std::string_view kVarNamePattern = "^[A-Z_][A-Z0-9_]{0,127}$";
inline constexpr int64_t kMinTTLS = 60;
inline constexpr int64_t kMaxTTLS = 86400;
inline constexpr size_t kMaxVars = 32;
inline constexpr size_t kMaxSubjectBytes = 16384;
inline constexpr size_t kMaxPayloadBytes = 65536;

// Whether name matches kVarNamePattern.
bool VarNamePattern(std::string_view name);

struct SubjectSecret {
  std::string Var;
  std::string Ref;
};

struct LeaseSubject : zvv1::Valuer {
  std::vector<SubjectSecret> Secrets;
  std::string Purpose;  // empty: absent
  Value JSONValue() const override;
  std::vector<std::string> Vars() const;
};

struct PayloadSecret {
  std::string Var;
  std::string Value_;
};

struct LeasePayload : zvv1::Valuer {
  std::vector<PayloadSecret> Secrets;
  Value JSONValue() const override;
  // Overwrites every value, then empties the list.
  void Clear();
};

struct LeaseKeys {
  Bytes LeaseSecret;  // X25519 secret; its public half is the request's lease_pub
  Bytes RequestSeed;  // Ed25519 seed; its public half is the request's requester_key
  void Clear();
};

struct LeaseRequest : zvv1::Valuer {
  std::string LeaseID;
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Account;
  std::string Requester;
  std::string RequesterKey;
  std::string LeasePub;
  int64_t TTLS = 0;
  int64_t TS = 0;
  int64_t ExpiresAt = 0;
  std::string Epk;
  std::string N;
  std::string Ct;
  std::string Sig;
  Value JSONValue() const override;
  Value Unsigned() const;
};

struct LeaseGrant : zvv1::Valuer {
  std::string LeaseID;
  std::string VaultID;
  std::string Account;
  std::string Requester;
  std::string RequestDigest;
  std::string Decision;  // "allow" or "deny"
  std::string Approver;
  std::string ApproverKey;
  int64_t TS = 0;
  int64_t ExpiresAt = 0;  // allow only
  std::string Epk;        // allow only
  std::string N;          // allow only
  std::string Ct;         // allow only
  std::string Sig;
  Value JSONValue() const override;
  Value Unsigned() const;
};

struct LeaseRequestInput {
  Bytes SignSeed;
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Account;
  Bytes SealPub;   // 32 bytes
  Bytes LeasePub;  // 32 bytes
  int64_t TTLS = 0;
  int64_t TS = 0;
  int64_t ExpiresAt = 0;
  LeaseSubject Subject;
  std::optional<std::string> LeaseID;
  std::optional<Bytes> EphemeralSecret;
  std::optional<Bytes> Nonce;
};

struct LeaseGrantInput {
  Bytes SignSeed;
  Value Request;
  std::string Decision;
  std::optional<LeasePayload> Payload;  // absent for a deny
  int64_t TS = 0;
  int64_t ExpiresAt = 0;  // 0: the longest end allowed
  std::vector<std::string> RequestedVars;
  std::optional<Bytes> EphemeralSecret;
  std::optional<Bytes> Nonce;
};

struct OpenedLeaseRequest {
  LeaseRequest Request;
  LeaseSubject Subject;
  std::string Digest;
};

struct OpenedLeaseGrant {
  LeaseGrant Grant;
  std::optional<LeasePayload> Payload;  // allow only
};

Result<LeaseSubject> ParseLeaseSubject(const Value& v);
Result<LeasePayload> ParseLeasePayload(const Value& v);
Result<LeaseRequest> ParseLeaseRequest(const Value& v);
Result<LeaseGrant> ParseLeaseGrant(const Value& v);
// The lease code: unpadded base64url SHA-256 of the whole signed request.
Result<std::string> LeaseRequestDigest(const Value& request);
LeaseKeys GenerateLeaseKeys();
Result<LeaseRequest> SealLeaseRequest(const LeaseRequestInput& in);
Result<OpenedLeaseRequest> OpenLeaseRequest(std::string_view seal_secret, const Value& request,
                                            std::string_view expected_vault,
                                            std::string_view expected_account,
                                            std::string_view lease_code);
Result<LeaseGrant> SignLeaseGrant(const LeaseGrantInput& in);
Result<LeaseGrant> VerifyLeaseGrant(const Value& grant, const Value& request);
// pinned absent: any approver; present but empty: none.
Result<OpenedLeaseGrant> OpenLeaseGrant(std::string_view lease_secret, const Value& grant,
                                        const Value& request, int64_t now_ms,
                                        const std::vector<std::string>& requested_vars,
                                        const std::optional<std::vector<std::string>>& pinned);
// "sha256:" and the 64 lower-case hex digits of SHA-256 of the key bytes.
std::string SealKeyFingerprint(std::string_view seal_pub);

}  // namespace zv::zvv1lease
