// The pieces the access commands share (grant, grants, revoke, resolve,
// request, approve, audit): the agent and scope flags, the check that no
// agent answers for itself, the approval audit rows, and the release
// wiring that builds one resolver per run and maps its refusals to exit
// codes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secrets/trust.h"

namespace zv::secretscmd {

// --- files the access commands name ---

// The hidden --trust-path flag (grant and revoke resolve --agent through it).
void RegisterTrustPathFlag(Command& cmd);

// --- the agent ---

struct AgentChoice {
  std::string fingerprint;  // always valid
  std::string adapter;      // the pin's adapter when a name was given
};
// --agent as a fingerprint, or an adapter name resolved through its single
// pinned fingerprint. `offer_request` appends the hint that a request
// answered by approve often needs no grant at all.
Result<AgentChoice> ResolveAgentFlag(Command& cmd, const std::string& label, const std::string& raw,
                                     bool offer_request);
std::vector<std::string> ValidFingerprints(const secrets::TrustEntry& entry);
std::string DescribePinnedBinaries(const secrets::TrustEntry& entry);

// The caller identification the guard and the release commands use;
// replaceable so tests can stand in an agent or an unreadable process tree.
using CallerIdentifier = std::function<Result<secrets::Identity>(const ctx::Context&)>;
CallerIdentifier& CallerHook();

// Refuses (exit 6, with a "self_approval" ledger row) when an agent adapter
// runs above this process, when a known adapter's binary is not its pinned
// one, and when the process tree cannot be read: an agent that hides its
// ancestry must not pass as the operator. No agent above: no error.
Error RefuseSelfApproval(Command& cmd, const std::string& label, const std::string& ref);
Error RefuseSelfApproval(const ctx::Context& ctx, const std::string& label, const std::string& ref);

// What the guard found above this process.
struct AgentAbove {
  bool above = false;       // an agent, a changed agent binary, or an unreadable tree
  bool identified = false;  // the walk named the agent
  std::string adapter, fingerprint;
  std::string unreadable;  // the refusal text when the tree could not be read
};
// An error only when the check itself failed (exit 6).
Result<AgentAbove> DetectAgentAbove(Command& cmd, const std::string& label);
Result<AgentAbove> DetectAgentAbove(const ctx::Context& ctx, const std::string& label);
// The refusal (exit 6) with its "self_approval" ledger row; `rule` says
// what an agent may not do.
Error RefuseAgent(Command& cmd, const std::string& label, const std::string& ref, const AgentAbove& a,
                  const std::string& rule);
Error RefuseAgent(const ctx::Context& ctx, const std::string& label, const std::string& ref,
                  const AgentAbove& a, const std::string& rule);

// What no check inside zv can stop, in the words every help that decides
// access repeats.
extern const char kSameUserLimits[];

// One approval audit row, into the home ledger opened afresh.
Error RecordApprovalAudit(const ctx::Context& ctx, const secrets::AuditRecord& rec);
class HomeLedger : public secrets::AuditSink {
 public:
  Error Record(const ctx::Context& ctx, const secrets::AuditRecord& rec) override {
    return RecordApprovalAudit(ctx, rec);
  }
};

// --- exec scope flags ---

struct ExecFlags {
  std::string program, env;
  // Formerly `set`.
  bool IsSet() const { return !program.empty() || !env.empty(); }
  static void Register(Command& cmd, const std::string& participle);
  static ExecFlags Read(Command& cmd);
  // The zero target when neither flag is given.
  Result<secrets::ResolvedExec> Resolve(const std::string& label) const;
  // The program's absolute path, without hashing (revoke matches any hash).
  Result<std::string> Locate(const std::string& label) const;
};
std::string ExecText(const secrets::ExecTarget& t);
std::string AgentText(const std::string& fingerprint, const std::string& label);

// --- project, lifetime, hosts ---

Result<std::string> ResolveProject(const ctx::Context& ctx, const std::string& value);
// The project an agent-facing release works in: the one named (--project,
// or this process's folder when none is given) only when it is the
// project of the identified agent's own working folder, found by the same
// project rule; else a refusal (exit 6). An agent cannot name its way into
// another project's grants, nor change folder into it.
Result<std::string> CallerProject(Command& cmd, const std::string& label, const std::string& named,
                                  const secrets::Identity& caller);
// The working folder of the identified agent; replaceable for tests.
using CallerFolderReader = std::function<Result<std::string>(int pid)>;
CallerFolderReader& CallerFolderHook();
Result<std::string> RepoProjectSlotOf(const std::string& slot);
Result<std::chrono::seconds> ParseGrantTTL(const std::string& text);
Result<std::optional<Time>> ResolveExpiry(Time now, const std::string& ttl, bool persist,
                                          const std::string& state);
Result<std::vector<std::string>> NormalizeAllowHosts(const std::vector<std::string>& values);
// The text quoted for a POSIX shell when it needs quoting.
std::string ShellArg(const std::string& s);

// --- the release wiring ---

// The resolver of one run and the members it points at.
struct ReleaseWiring {
  std::optional<secrets::GrantsStore> grants;
  std::optional<secrets::HomeAuditSink> audit;
  std::optional<secrets::PendingStore> pending;
  std::optional<secrets::HomeThrottle> throttle;
  std::unique_ptr<secrets::RedactorSet> redactor;
  std::unique_ptr<secrets::PolicyGate> gate;
  std::unique_ptr<secrets::Resolver> resolver;
  secrets::Resolver* operator->() const { return resolver.get(); }
};
Result<std::unique_ptr<ReleaseWiring>> NewResolverWithStore(Command& cmd, secrets::Store* store,
                                                            const std::string& session_id);
// The stored ref a name stands for, and the alias followed ("" when none).
Result<secrets::FollowedAlias> FollowAliasOf(Command& cmd, secrets::Store& store,
                                             const std::string& name);
// Writes <session>.json for the values released; a failure is one warning.
void PersistRedactionManifest(Command& cmd, const ReleaseWiring& w, const std::string& session_id);
int ExitCodeForResolve(const Error& err);

// --- other devices ---

// The offer of a waiting request to the user's other synced devices. With
// no vault set up on this device there is nobody to offer it to: false at
// once, silently.
Result<bool> AwaitRemoteApproval(Command& cmd, const std::string& agent_label,
                                 const secrets::GrantScope& scope);
// Takes back such an offer after a local answer; nothing to take back
// without a vault.
void WithdrawRemoteApproval(Command& cmd, const secrets::PendingRequest& req);

// --- commands ---

std::unique_ptr<Command> NewGrantCmd();
std::unique_ptr<Command> NewGrantsCmd();
std::unique_ptr<Command> NewRevokeCmd();
std::unique_ptr<Command> NewResolveCmd();
std::unique_ptr<Command> NewRequestCmd();
std::unique_ptr<Command> NewApproveCmd();
std::unique_ptr<Command> NewAuditCmd();

// The grants table (grants, and the grants section of audit).
class GrantsVM : public render::ViewModel {
 public:
  GrantsVM(std::vector<secrets::Grant> grants, bool escape, std::string empty)
      : grants_(std::move(grants)), escape_(escape), empty_(std::move(empty)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }
  std::string Text(const term::Theme* t) const;
  json::Value Rows() const;

 private:
  std::vector<secrets::Grant> grants_;
  bool escape_;
  std::string empty_;
};

// Columns aligned two blanks apart, the header muted and each row's cell
// `value_col` in the value style; styles apply after the padding, so escape
// sequences take no width.
std::string AlignedTable(const term::Theme* t, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, size_t value_col = 0);

}  // namespace zv::secretscmd
