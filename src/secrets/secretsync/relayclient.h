// The device relay's connection: one outbound WebSocket to the vault
// service's "/v1/relay", a signed hello, and then calls answered with
// signed results (relaydispatch.h) until the context ends or the service
// stops the relay for good (forbidden, remote access off, replaced).
//
// Between sessions the relay waits with jittered exponential backoff, at
// least 4 s after the service asked it to slow down. The access token is
// refreshed over the open connection before each expiry the service
// announces, at most three times per token lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/relaydispatch.h"

namespace zv::secretsync {

// Access tokens of the vault service by scope.
class RelayTokens {
 public:
  virtual ~RelayTokens() = default;
  virtual std::string Audience() = 0;
  virtual void Invalidate(std::string_view scope, std::string_view token) = 0;
  virtual Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) = 0;
};

struct RelayStatus {
  std::string State;   // "connected", "reconnecting" or "stopped"
  std::string Reason;  // with "stopped" only
  std::string String() const;
  bool operator==(const RelayStatus&) const = default;
};

struct RelayConfig {
  std::string Origin;
  std::string DeviceID;
  std::string VaultID;
  std::string SignSeed;  // the caller wipes it after RunRelay
  RelayTokens* Tokens = nullptr;
  RelayHandler* Handler = nullptr;
  RelayValueSource Values;
  RelayAuditStarter Audit;
  std::function<void(const RelayStatus&)> OnStatus;
  std::function<void(const RelayRefusal&)> OnRefusal;
  int64_t MaxFrameBytes = 0;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Tuning; 0 or less takes the default.
  std::chrono::milliseconds backoffMin{0};    // 1 s
  std::chrono::milliseconds backoffMax{0};    // 60 s
  std::chrono::milliseconds reauthLead{0};    // 60 s
  std::chrono::milliseconds reauthGap{0};     // 5 s
  std::chrono::milliseconds pingEvery{0};     // 30 s
};

// Blocks until the relay stops; always "stopped" with a reason.
RelayStatus RunRelay(const ctx::Context& ctx, RelayConfig cfg);

// The wait before attempt n: half the step plus up to half again.
std::chrono::nanoseconds RelayBackoff(int attempt, std::chrono::nanoseconds min,
                                      std::chrono::nanoseconds max);
// exp - iat of a JWT's payload, at most 10 minutes; 10 minutes otherwise.
std::chrono::seconds TokenLifetime(std::string_view token);

}  // namespace zv::secretsync
