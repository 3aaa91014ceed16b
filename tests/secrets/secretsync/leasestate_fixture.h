// A lease state as the sandbox's request saved it: a sealed request of a
// fixed vault, lease id and expiry, and the keys it was made with.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1lease/lease.h"

namespace zv::secretsync::leasefixture {

namespace zl = zvv1lease;

// Has the same shape as a lease id and equals leaseID(1), so use other numbers for leases.
inline const std::string kVault = zvv1::B64Encode(std::string(16, '\x01'));
inline constexpr int64_t kExpires = 1'700'000'000'000;

// Distinct for n from 0 to 255; beyond that the cast to char repeats earlier ids.
inline std::string leaseID(int n) { return zvv1::B64Encode(std::string(16, static_cast<char>(n))); }

// By default the request is made 30 minutes before it expires. A caller that moves expires_at
// should move ts with it.
inline zl::LeaseRequest requestFor(const std::string& lease_id, int64_t ts = kExpires - 1'800'000,
                            int64_t expires_at = kExpires) {
  zl::LeaseRequestInput in;
  in.SignSeed = std::string(32, '\x11');
  in.VaultID = kVault;
  in.KeyEpoch = 1;
  in.Account = "ada@example.com";
  in.SealPub = zvv1::KxPublicKey(std::string(32, '\x21')).value();
  // Made from the same bytes that stateFor saves as LeaseSecret, just as SignSeed matches
  // RequestSeed. Change them together or the saved keys no longer fit the request.
  in.LeasePub = zvv1::KxPublicKey(std::string(32, '\x12')).value();
  in.TTLS = 600;
  in.TS = ts;
  in.ExpiresAt = expires_at;
  in.Subject.Secrets = {{"API_KEY", "prod/api"}};
  in.LeaseID = lease_id;
  return zl::SealLeaseRequest(in).value();
}

// Pass the id that req was sealed with; the two are not compared here.
inline LeaseState stateFor(const std::string& lease_id, const zl::LeaseRequest& req) {
  LeaseState s;
  s.LeaseID = lease_id;
  s.VaultID = kVault;
  s.VaultOrigin = "https://vault.example.com";
  s.Registry = "https://registry.example.com";
  s.Account = "ada@example.com";
  s.Request = json::Decode(zvv1::CJSONString(req.JSONValue()).value()).value();
  s.Vars = {"API_KEY"};
  // Has the form of a fingerprint but is not computed from SealPub.
  s.SealKeyFP = "sha256:" + std::string(64, 'a');
  s.LeaseSecret = zvv1::B64Encode(std::string(32, '\x12'));
  s.RequestSeed = zvv1::B64Encode(std::string(32, '\x11'));
  return s;
}

inline LeaseState stateFor(const std::string& lease_id) { return stateFor(lease_id, requestFor(lease_id)); }

}  // namespace zv::secretsync::leasefixture
