// The release resolver: the single gate through which a stored secret
// leaves the store for an identified agent. Once a request is valid, every
// release and refusal leaves one audit row before the caller learns the
// outcome; a value is returned only after its allow row is written.
//
// It combines the caller walk (which agent is above zv, matched against the
// adapter pins of trust.json and fingerprinted through /proc/<pid>/exe), the
// grants store, an optional synced vault policy that may only narrow a grant,
// the approval inbox with its throttle, the hash-chained audit ledger, and
// the redactor set that remembers every released value. grants.json,
// trust.json and the fingerprint cache are sealed with an HMAC under the
// home's state key; the seals catch edits made without zv, not same-user
// code.
//
// Design: docs/design/secrets.md
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/grants.h"
#include "secrets/zvv1/value.h"

namespace zv::secrets {

class Store;
class RedactorSet;

const Error& ErrNoGrantCovers();        // "secrets: no grant covers this caller"
const Error& ErrBlocked();              // "secrets: a block on this scope refuses the caller"
const Error& ErrHostNotAllowed();       // "secrets: destination host is not on this grant's allow list"
const Error& ErrAwaitingApproval();     // "secrets: waiting for an operator to approve this scope"
const Error& ErrTooManyRequests();      // "secrets: too many approval requests from this caller"
const Error& ErrPolicyRefused();        // "secrets: a synced vault policy refuses this release"
const Error& ErrFreshApprovalWindow();  // over ErrNoGrantCovers
const Error& ErrNoTerminal();           // "secrets: no terminal to enter the vault passphrase on"

// A synced policy's refusal: matches ErrPolicyRefused and carries its
// reason code (also as the error's sync reason).
struct PolicyRefusal {
  std::string reason;
};
Error NewPolicyRefusal(std::string_view reason);
const PolicyRefusal* AsPolicyRefusal(const Error& err);

struct PolicyVerdict {
  bool Governed = false;
  std::optional<zvv1::Value> Policy;  // absent when the secret carries none
  std::string Sensitivity;            // "normal" or "high"
};

class PolicyGate {
 public:
  virtual ~PolicyGate() = default;
  virtual Result<PolicyVerdict> Evaluate(const ctx::Context& ctx, const std::string& ref) = 0;
};

// The gate while sync is not enabled on this device: nothing is governed.
// The secret-sync engine supplies the gate that reads its state.
class SyncDisabledPolicyGate : public PolicyGate {
 public:
  Result<PolicyVerdict> Evaluate(const ctx::Context&, const std::string&) override { return PolicyVerdict{}; }
};

struct ResolveRequest {
  std::string Ref, Project, Fingerprint, AgentLabel, Purpose, Context, DestinationHost;
  ExecTarget Exec;
  std::string Alias;
};

class Resolver {
 public:
  // store, grants, audit and gate are required; pending, throttle and
  // redactor may be null. An empty source is "cli".
  static Result<std::unique_ptr<Resolver>> New(Store* store, const GrantsStore* grants, AuditSink* audit,
                                               const PendingStore* pending, ApprovalThrottle* throttle,
                                               RedactorSet* redactor, PolicyGate* gate, std::string source,
                                               std::string session_id);

  Result<std::string> Resolve(const ctx::Context& ctx, ResolveRequest req);
  Error Request(const ctx::Context& ctx, ResolveRequest req);
  Error Admits(const ctx::Context& ctx, ResolveRequest req);
  Error RecordExecNotStarted(const ctx::Context& ctx, ResolveRequest req);
  RedactorSet* Redactor() const { return redactor_; }

  // The only time source.
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

 private:
  Resolver() = default;
  Result<GrantScope> Validate(const ctx::Context& ctx, ResolveRequest& req);
  Result<PolicyLimits> LimitsFor(const ctx::Context& ctx, const GrantScope& scope);
  GrantAcceptor AcceptorFor(const PolicyLimits& limits);
  AuditRecord Row(const GrantScope& scope, const ResolveRequest& req, std::string decision, std::string code) const;
  Error Write(const ctx::Context& ctx, const AuditRecord& rec);
  // Writes the policy refusal's row, then returns the ledger's error or the
  // refusal.
  Error RefusePolicy(const ctx::Context& ctx, const GrantScope& scope, const ResolveRequest& req, const Error& err);
  Error AskWith(const ctx::Context& ctx, const GrantScope& scope, const ResolveRequest& req, const PolicyLimits& limits);

  Store* store_ = nullptr;
  const GrantsStore* grants_ = nullptr;
  AuditSink* audit_ = nullptr;
  const PendingStore* pending_ = nullptr;
  ApprovalThrottle* throttle_ = nullptr;
  RedactorSet* redactor_ = nullptr;
  PolicyGate* gate_ = nullptr;
  std::string source_, session_id_;
};

// The duration in the messages' compact form: "5m0s", "10s", "1h0m0s".
std::string CompactDuration(std::chrono::nanoseconds d);

}  // namespace zv::secrets
