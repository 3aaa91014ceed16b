// The sandbox's side of a lease: a small client of the vault's lease routes.
// It fetches the vault's lease seal key (checked against a pinned
// fingerprint when one is given), seals and posts a lease request, reads
// its status and fetches the grant once.
//
// Every call asks for the read scope, posts included, and carries the
// lease's request key in the device key header; each post carries a fresh
// "lease." idempotency key; a lease id is checked before it goes into a
// path. The seal key document's signature is not
// checked here: without a pin the vault chooses the key the subject is
// sealed to, and the commands say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvv1/value.h"
#include "secrets/zvv1lease/lease.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretsync {

// Whether err or any error it wraps has exactly this message.
bool ChainHasMessage(const Error& err, std::string_view text);

// The vault client as the sandbox sees it: one operation.
class LeaseClient {
 public:
  virtual ~LeaseClient() = default;
  virtual Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body,
                                       std::string_view scope,
                                       const std::vector<zvvhttp::RequestOption>& options) = 0;
};

// LeaseClient over the vault request client.
std::shared_ptr<LeaseClient> LeaseClientOver(std::shared_ptr<zvvhttp::Client> client);

struct LeaseAck {
  std::string LeaseID;
  std::string State;
  int64_t ExpiresAt = 0;
};

struct LeaseRequestOptions {
  zvv1lease::LeaseKeys Keys;
  std::string Account;
  zvv1lease::LeaseSubject Subject;
  std::chrono::nanoseconds TTL{0};
  std::chrono::nanoseconds Window{0};
  std::string SealKeyPin;  // empty: none
  std::chrono::system_clock::time_point Now;
};

struct LeaseRequestResult {
  zvv1lease::LeaseRequest Request;
  std::string Digest;
  std::string SealKeyFP;
  std::string LeaseID;
  std::string State;
  int64_t ExpiresAt = 0;
};

struct SealKeyAnswer {
  std::string Public;  // 32 bytes
  zvv1::SealKeyDoc Doc;
};

class LeaseSandbox {
 public:
  // vault_id: 16 bytes of base64url; request_key: the request seed's public
  // signing key, 32 bytes of base64url.
  static Result<LeaseSandbox> New(std::shared_ptr<LeaseClient> client, std::string_view vault_id,
                                  std::string_view request_key);

  Result<SealKeyAnswer> SealKey(const ctx::Context& ctx, std::string_view pin);
  Result<LeaseAck> Post(const ctx::Context& ctx, const zvv1lease::LeaseRequest& request);
  Result<LeaseAck> Status(const ctx::Context& ctx, std::string_view lease_id);
  // The grant, once; the caller verifies and opens it.
  Result<zvv1::Value> Fetch(const ctx::Context& ctx, std::string_view lease_id);
  Result<LeaseRequestResult> RequestLease(const ctx::Context& ctx, const LeaseRequestOptions& o);

 private:
  Result<zvvhttp::Response> call(const ctx::Context& ctx, std::string_view method,
                                 const std::string& path, std::string_view body);
  std::string path(std::string_view rest) const;

  std::shared_ptr<LeaseClient> c_;
  std::string vaultID_;
  std::string deviceKey_;
};

}  // namespace zv::secretsync
