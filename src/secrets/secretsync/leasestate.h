// Lease state files: what a sandbox keeps between requesting a lease and
// fetching its grant, one file "<dir>/<lease id>.json" per lease.
//
// The file holds the lease's secrets (the lease secret that opens the grant
// and the request seed that signs the sandbox's calls) and the request as
// posted: compact JSON, mode 0600, in a folder made 0700, written through
// fsutil's durable atomic replace, every buffer of its bytes zeroed after
// use. Every operation validates the lease id before it builds a path, so
// no other name in the folder is ever opened. The sweep deletes valid states
// whose lease is over and files that cannot be read as a state once they are
// seven days old; it never touches other names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/auth/session.h"
#include "secrets/zvv1lease/lease.h"

namespace zv::secretsync {

inline constexpr std::chrono::seconds kDamagedLeaseStateLife{604800};

struct LeaseState {
  int64_t V = 0;
  std::string LeaseID;
  std::string VaultID;
  std::string VaultOrigin;
  std::string Registry;
  std::string Account;
  json::Value Request;  // the signed request as posted
  std::vector<std::string> Vars;
  std::vector<std::string> Approvers;  // empty: none pinned
  std::string SealKeyFP;
  std::string LeaseSecret;  // base64url, 32 bytes
  std::string RequestSeed;  // base64url, 32 bytes
  std::optional<auth::Session> Session;

  ~LeaseState();
  LeaseState() = default;
  LeaseState(const LeaseState&) = default;
  LeaseState(LeaseState&&) = default;
  LeaseState& operator=(const LeaseState&) = default;
  LeaseState& operator=(LeaseState&&) = default;

  // The lease secret and the request seed, decoded.
  Result<std::pair<std::string, std::string>> Keys() const;
  Result<zvv1lease::LeaseRequest> Wire() const;
  // The request's expires_at plus its ttl_s: after it the lease is over.
  Result<std::chrono::system_clock::time_point> Deadline() const;
};

// "secretsync: \"<text>\" is not a lease id" unless text is unpadded
// base64url of 16 bytes.
Error ValidLeaseID(std::string_view text);
Error SaveLeaseState(const std::string& dir, LeaseState state);
Result<LeaseState> LoadLeaseState(const std::string& dir, std::string_view lease_id);
Error DeleteLeaseState(const std::string& dir, std::string_view lease_id);
// deleted counts the files removed, also when a deletion failed and
// stopped the sweep.
Error SweepLeaseStates(const std::string& dir, std::chrono::system_clock::time_point now, int& deleted);

}  // namespace zv::secretsync
