// The relay's call dispatch: what this device does with one `call` frame
// the vault service relays from a remote client, independent of the
// connection that carries the frames.
//
// A call is audited before anything runs (a replayed call id is refused
// there), checked against the configured vault, the offered tools and the
// caller's scopes, and its arguments against the tool's rules. While the
// stored-value guard cannot check every stored secret, the tools that could
// echo a value (run, describe, list, search) are refused. A tool's result is
// held against the guard before it is signed and sent: a result that
// contains any stored value, anywhere, is answered "internal" instead.
//
// At most four calls run at once; a fifth is answered "internal" on the
// reading task at once instead of queueing work a remote party started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/valueguard.h"
#include "secrets/zvv1/relay.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

// What a tool handler receives.
struct RelayToolCall {
  std::string Tool;
  zvv1::Object Args;
  std::string ClientID;
  std::string VaultID;
};

// A tool's answer: a result, or a reply code (empty code: success).
struct RelayToolAnswer {
  std::optional<zvv1::Object> result;
  std::string code;
};

class RelayHandler {
 public:
  virtual ~RelayHandler() = default;
  virtual RelayToolAnswer Handle(const ctx::Context& ctx, const RelayToolCall& call) = 0;
  virtual std::vector<std::string> Names() = 0;
};

// The stored-value guard of the moment; none when the store keeps no values.
using RelayValueSource =
    std::function<Result<std::optional<secrets::ValueGuard>>(const ctx::Context& ctx)>;
// Ends a call's audit row with its outcome.
using RelayAuditFinisher = std::function<Error(std::string_view outcome)>;
// Starts a call's audit row. Errors recognised: ErrRelayCallAccepted (a
// replay), ErrRelayAuditFull.
using RelayAuditStarter = std::function<Result<RelayAuditFinisher>(
    const ctx::Context& ctx, std::string_view call_id, std::string_view tool,
    std::string_view client_id)>;

// A refusal state the host shows: "audit_queue_full" or "guard_incomplete"
// (with the number of secrets the guard cannot check).
struct RelayRefusal {
  std::string Reason;
  bool Active = false;
  int64_t Unchecked = 0;
  bool operator==(const RelayRefusal&) const = default;
};

// The refusal states of one relay run; the callback runs on every change,
// serialised, and must not call back into the relay.
class RelayRefusals {
 public:
  explicit RelayRefusals(std::function<void(const RelayRefusal&)> on) : on_(std::move(on)) {}
  void set(const std::string& reason, bool active, int64_t unchecked);

 private:
  std::function<void(const RelayRefusal&)> on_;
  std::mutex mu_;
  std::map<std::string, int64_t> active_;
};

// "relay: result contains a stored secret value" when the canonical result,
// or any string of 8 bytes or more in it (also an object key), holds a
// stored value; the tool's result rules first.
Error GuardResult(const secrets::ValueGuard* guard, std::string_view tool,
                  const zvv1::Object& result);
bool HoldsValue(const secrets::ValueGuard* guard, const zvv1::Value& v);

// The time a call may take: 120 s for run, 60 s for the rest, or the
// caller's deadline when shorter.
std::chrono::milliseconds CallLimit(std::string_view tool, int64_t deadline_ms);

struct RelayDispatchConfig {
  std::string vaultID;
  std::string signSeed;  // borrowed; the caller wipes it
  int64_t maxFrameBytes = 0;  // 0 or less: 131072
  RelayHandler* handler = nullptr;
  RelayValueSource values;
  RelayAuditStarter audit;
  RelayRefusals* refusals = nullptr;  // NOLINT(readability-identifier-naming)
  // Writes one text frame; its error is ignored (the session notices).
  std::function<Error(const std::string& frame)> send;
};

// The checked outcome of one call: result or code, and the audit outcome.
struct RelayHandled {
  std::optional<zvv1::Object> result;
  std::string code;
  std::string outcome;
};

// The dispatch of one session.
class RelayDispatcher {
 public:
  static constexpr int kSlots = 4;
  explicit RelayDispatcher(RelayDispatchConfig cfg);
  ~RelayDispatcher();  // waits for the running calls
  RelayDispatcher(const RelayDispatcher&) = delete;
  RelayDispatcher& operator=(const RelayDispatcher&) = delete;

  // Runs the call on a task of its own, or answers "internal" at once when
  // all slots are taken. session is the session's context.
  void Dispatch(const ctx::Context& session, const zvv1::RelayFrame& call);
  // Waits until every running call has ended.
  // Formerly wait.
  void Wait();

  // The checks and the tool, in order; the outcome for the audit.
  // Formerly `handle`.
  RelayHandled HandleCall(const ctx::Context& ctx, const zvv1::RelayFrame& call);
  // The signed, encoded result frame; a result that does not fit or encode
  // falls back to "internal"; none when even that fails.
  // Formerly `encode`.
  std::optional<std::string> EncodeResult(const std::string& call_id,
                                          const std::optional<zvv1::Object>& result,
                                          const std::string& code);

 private:
  Result<RelayAuditFinisher> start(const zvv1::RelayFrame& call);
  void Reply(const ctx::Context& ctx, const zvv1::RelayFrame& call,
             const std::optional<zvv1::Object>& result, const std::string& code);
  void RunCall(const ctx::Context& session, zvv1::RelayFrame call);

  RelayDispatchConfig cfg_;
  std::vector<std::string> offered_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// The encoded frame within limit (0 or less: 131072):
// "relay: frame exceeds relay_frame_max_bytes" beyond it.
Result<std::string> EncodeRelayFrame(int64_t limit, const zvv1::RelayFrame& frame);

}  // namespace zv::secretsync
