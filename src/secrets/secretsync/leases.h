// Sandbox leases, the approver's side: list the lease requests of the vault,
// open one with the lease code the sandbox printed, answer it with a signed
// allow (the chosen values sealed to the sandbox's lease key) or deny,
// revoke a lease not yet fetched, and show the fingerprint of the vault's
// lease seal key that sandboxes pin.
//
// Only a human owner or editor device lists, opens, answers or revokes; any
// current device holding the current vault key may show the fingerprint.
// The approval window (the request's expires_at) is tested when opening and
// again when answering. A failure before the grant left the device matches
// ErrLeaseGrantNotSent as well as its own cause, so callers know nothing was
// delivered; a refusal after an attempt of uncertain outcome never claims
// that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/zvv1lease/lease.h"

namespace zv::secretsync {

class Engine;

// One lease as the vault lists or serves it.
struct LeaseRow {
  std::string LeaseID;
  std::string Requester;
  int64_t KeyEpoch = 0;
  std::string State;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  int64_t DecidedAt = 0;
  std::string Decision;
  std::string Approver;
  std::string Request;  // the posted request as compact JSON text
};

// A pending request this device opened.
struct OpenedLease {
  std::string LeaseID;
  std::string Requester;
  zvv1lease::LeaseSubject Subject;
  std::chrono::seconds TTL{0};
  std::chrono::system_clock::time_point ExpiresAt;
  std::optional<zvv1lease::LeaseRequest> wire;
};

struct LeaseGrantResult {
  std::string LeaseID;
  std::string Decision;
  std::string State;
  std::vector<std::string> Vars;
  std::chrono::system_clock::time_point ExpiresAt{};  // allow only
};

struct LeaseSealKeyInfo {
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Fingerprint;
};

// Text of err, matching ErrLeaseGrantNotSent and whatever err matches.
Error GrantNotSentError(const Error& err);

Result<std::vector<LeaseRow>> ListLeases(const ctx::Context& ctx, Engine& e, bool all);
Result<OpenedLease> OpenLease(const ctx::Context& ctx, Engine& e, std::string_view lease_id,
                              std::string_view lease_code);
// No payload: a deny. lifetime 0: the whole lifetime the sandbox asked for.
Result<LeaseGrantResult> GrantLease(const ctx::Context& ctx, Engine& e,
                                    const std::optional<zvv1lease::LeasePayload>& payload,
                                    std::chrono::nanoseconds lifetime, const OpenedLease& lease);
Result<std::string> RevokeLease(const ctx::Context& ctx, Engine& e, std::string_view lease_id);
Result<LeaseSealKeyInfo> LeaseSealKey(const ctx::Context& ctx, Engine& e);

Result<LeaseRow> ReadLeaseRow(const json::Value& v);

}  // namespace zv::secretsync
