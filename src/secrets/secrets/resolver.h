// The release resolver: the single gate through which a stored secret
// leaves the store for an identified agent. Once a request is valid, every
// release and refusal leaves one audit row before the caller learns the
// outcome; a value is returned only after its allow row is written.
//
// It combines the grants store, an optional synced vault policy that may
// only narrow a grant (the policy gate), the approval inbox with its
// throttle, and the redactor set that remembers every released value.
//
// A release goes through one Resolver: the caller walk (caller.cpp) names the
// agent above zv from /proc/<pid>/exe, /proc/<pid>/stat (fields read after the
// last ")") and the owner in /proc/<pid>/status. The walk is judged by where
// it ends, not by its length: it goes on, however many shells deep, until init
// of a PID namespace the system made (the host's, or one whose user namespace
// is the initial one), or until it leaves the user's processes (an unreadable
// process of another account, or the unreadable session process a login
// service keeps between its own root process and the session leader). Anything
// else that stops it (a process of this user whose image cannot be read, such
// as a non-dumpable helper; a parent that vanished or started after its child;
// the init of a namespace a user made; more than 4096 processes) is
// ErrParentWalkUnfinished, which is an ErrCallerUnresolved and refused like an
// agent. It matches the agent against the adapter pins of <home>/trust.json
// (trust.cpp; pinned paths compare exactly on this platform) and fingerprints
// the running image through /proc/<pid>/exe, so a binary swapped after it
// started cannot lend its content. Fingerprints are cached in memory and in
// <home>/secrets/caller-fingerprints.json (0600, atomic), keyed on device,
// inode, size, modification and change time: any write or chmod changes the
// change time and misses the cache, so an agent call costs one fstat instead
// of hashing a 300 MB program. A refused pin carries the remediation and a
// re-pin command (remediation.cpp) and is noted in trust-observed.json. Trust
// writes hold trust.json.lock around the re-read, the optimistic check of the
// adapter's entry and the write.
//
// The grants store (grants.cpp, grantmismatch.cpp) decides allow, block, ask
// or host_blocked under grants.json.lock and explains the nearest miss; exec
// targets (exectarget.cpp) pin a program, or a #!/usr/bin/env script and its
// interpreter, by content, and a verified ELF program starts through execveat
// of the descriptor that was hashed. The resolver (resolver.cpp) narrows a
// grant by the synced vault policy through zvv1::EffectiveGrant, files
// uncovered requests in pending.json behind the ledger-counted throttle
// (approvals.cpp), and writes every decision into the operational store's
// secrets_audit table (audit.cpp) before it returns a value; a ledger that
// cannot take the row withholds the value. The ledger is a chain
// (operationalstore/secretsauditchain.cpp): each row's SHA-256 covers the
// digest before it, in insertion order, and the head (row count, digest, the
// pruned base) lives in <home>/operational/secrets-audit.chain, written as a
// proposal before the row's transaction commits and made committed after, so a
// killed write still matches. A write or prune first refuses any trigger in
// the database and a ledger that matches neither head, then checks the chain
// again inside its own transaction; retention prunes only the oldest rows by
// insertion order, folded into the base. A ledger from before the chain starts
// one as it stands; once a database has kept one (store_metadata says so) a
// missing head is refused. zv secrets audit reports a broken chain, and audit
// --restart-chain (a terminal, a typed y, never under an agent) starts a new
// chain over the rows as they stand, its first row a chain_restarted denial
// that records the problem it ends. Until the secret-sync engine supplies its
// gate, SyncDisabledPolicyGate answers "not governed". Aliases (aliases.cpp)
// live in aliases.json.
//
// grants.json, trust.json and caller-fingerprints.json carry an integrity
// member (statefile.cpp): the HMAC-SHA256 of the document's compact encoding
// without it, under <home>/secrets/state.key (32 random bytes, 0600, made
// exclusively by the first sealed write). A grants or trust file that fails it
// is refused by every reader and writer and left as it is; the cache is used
// only when sealed. A file without the member, as earlier builds wrote them,
// is read while the home has no key, or while its inode last changed before
// the key was made; its next write seals it.
//
// These checks bind agents that go through zv. The state files belong to the
// user: the seals catch edits made without zv, but a program running as the
// same user can read the state key, rewrite a file and its seal, or put back
// an older sealed copy, so they are no defence against arbitrary same-user
// code.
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
