/*
 * Lets an agent's waiting secret request be answered from another of the user's devices through
 * the sync engine. AwaitRemoteApproval opens an engine, asks it about the scope, and turns an
 * allow into a local grant or a denial into an error. WithdrawRemoteApproval takes a sent request
 * back, finding it by the same scope mapping, AccessScopeOf. Both run inside one BoundedStep and
 * reach the engine through the replaceable RemoteApproverHook. Trouble along the way leaves the
 * request waiting locally; at most it costs a warning on stderr.
 */
#include "commands/secretscmd/remoteapproval.h"

#include <fmt/format.h>

#include "cli/flags/flags.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/errors.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/errors.h"

namespace zv::secretscmd {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Everything remote of one resolve shares this bound: an agent waits for
// its answer, never for a person.
constexpr std::chrono::seconds kRemoteStepBound{5};
// Used in two places: as the longest TTL named in the scope sent out, and as the ttl argument when
// an answer is recorded as "once" or "deny".
constexpr hours kRemoteMaxTTL{24};

// The bounded context of one remote step, cancelled on every way out.
struct BoundedStep {
  // The clock starts here, before the engine is opened, so opening, asking and recording all draw
  // on the same five seconds. If opening takes two, three are left for the rest.
  explicit BoundedStep(const ctx::Context& parent)
      : bounded(ctx::WithTimeout(parent, kRemoteStepBound)) {}
  ~BoundedStep() { bounded.cancel(); }
  ctx::Cancellable bounded;
};

// Goes to stderr so that the JSON on stdout stays parseable; a failed write is dropped because a
// warning must not change the outcome.
void Warn(Command& cmd, const std::string& text) {
  (void)cmd.ErrOrStderr().Write("warning: zv secrets: " + text + "\n");
}

// The request was never sent when sync is off: nobody can answer it.
Result<std::optional<OpenedSync>> DefaultOpen(const ctx::Context& ctx, Command& cmd) {
  using Opened = std::optional<OpenedSync>;
  // A command without the store flags (approve) looks at the default store.
  std::unique_ptr<Command> fresh;
  // Points at cmd or at the command held by fresh, which lives at function scope so that the
  // pointer stays valid until the engine is open.
  Command* with_store = &cmd;
  if (cmd.Flags().Lookup("backend") == nullptr) {
    fresh = std::make_unique<Command>(cmd.Name(), "");
    // The substitute carries the bounded context passed in, not the one stored in cmd, so work
    // done through it keeps the same deadline.
    fresh->SetContext(ctx);
    fresh->SetOut(&cmd.OutOrStdout());
    fresh->SetErr(&cmd.ErrOrStderr());
    RegisterBackendFlag(*fresh);
    // A withdrawal is a side step of an answer already given: it never
    // stops to ask for a sign-in.
    flags::RegisterUniversal(*fresh);
    (void)fresh->Flags().Set("no-interactive", "true");
    with_store = fresh.get();
  }
  // From here to the file checks, each failure returns an empty optional instead of an error:
  // callers read it as "no remote side" and say nothing. Only a failure of OpenSyncEngine itself
  // comes back as an error.
  auto env = ResolveSyncEnv(*with_store);
  if (!env.ok()) return Opened{};
  auto cfg = secretsync::ReadConfig(env->dir);
  if (!cfg.ok() || !cfg->has_value() || !(*cfg)->Enabled) return Opened{};
  // A set Error means that the configured target does not match the store this command uses, so
  // the engine is not opened for it.
  if (secretsync::CheckStoreTarget((*cfg)->Target, env->target)) return Opened{};
  if (env->target.Backend == "file" || (*cfg)->Target.KeystoreBackend == "file") return Opened{};
  // No keystore hook: a stopped device-key rotation is not repaired by an
  // agent's resolve.
  OpenRequest req = SyncRequest(*with_store, "secrets resolve");
  req.Prepare = {};
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, OpenSyncEngine(ctx, req, *env));
  return Opened{std::move(opened)};
}

}  // namespace

RemoteApproverOpener& RemoteApproverHook() {
  static RemoteApproverOpener hook = DefaultOpen;
  return hook;
}

// Looks the hook up on each call, so a replaced opener takes effect for both asking and
// withdrawing.
Result<std::optional<OpenedSync>> OpenRemoteApprover(const ctx::Context& ctx, Command& cmd) {
  return RemoteApproverHook()(ctx, cmd);
}

// Asking and withdrawing must both build the scope here, or a withdrawal would not match what was
// sent. The exec target has no field in the result, which is why both callers turn away exec-bound
// scopes first.
secretsync::AccessScope AccessScopeOf(const std::string& agent_label,
                                      const secrets::GrantScope& scope) {
  secretsync::AccessScope s;
  s.Ref = scope.Ref;
  s.Project = scope.Project;
  s.Fingerprint = scope.Fingerprint;
  s.Purpose = scope.Purpose;
  s.Agent = agent_label;
  s.MaxTTL = kRemoteMaxTTL;
  return s;
}

// Gives the recorder an entry to apply an answer to. A listed entry is preferred because it
// carries its own flags, such as FreshApproval; the built one exists in memory only and is not
// filed here.
Result<secrets::PendingRequest> InboxEntryFor(const ctx::Context& ctx,
                                              const secrets::PendingStore& pending,
                                              const std::string& agent_label,
                                              const secrets::GrantScope& scope) {
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::PendingRequest> listed, pending.List(ctx));
  for (const secrets::PendingRequest& p : listed) {
    const secrets::GrantScope& s = p.Scope;
    // Literal comparison of all four texts: purpose "deploy" does not find an entry for "deploy
    // billing". The agent label is not compared, so the fingerprint alone identifies the caller.
    if (s.Ref == scope.Ref && s.Project == scope.Project && s.Fingerprint == scope.Fingerprint &&
        s.Purpose == scope.Purpose && s.Exec.IsZero())
      return p;
  }
  secrets::PendingRequest built;
  built.Scope = scope;
  built.AgentLabel = agent_label;
  built.FirstSeen = built.LastSeen = std::chrono::system_clock::now();
  built.Count = 1;
  return built;
}

// Translates the outcome into the answer words that ApprovalRecorder takes. A store that cannot be
// opened or a list that cannot be read returns its error before anything is applied.
Error RecordRemoteAnswer(const ctx::Context& ctx, Command& cmd, const std::string& agent_label,
                         const secrets::GrantScope& scope,
                         const secretsync::AccessApproval& approval) {
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore grants, NewGrantsStore(cmd));
  ZV_ASSIGN_OR_RETURN(secrets::PendingStore pending, secrets::PendingStore::Open());
  ZV_ASSIGN_OR_RETURN(secrets::PendingRequest entry,
                      InboxEntryFor(ctx, pending, agent_label, scope));
  std::string answer = "once";
  // An allow_ttl of two hours gives "ttl" with two hours; the same approval on an entry with
  // FreshApproval set stays "once" with this default.
  seconds ttl = kRemoteMaxTTL;
  if (approval.Outcome == secretsync::AccessOutcome::denied) {
    answer = "deny";
  } else if (approval.Outcome == secretsync::AccessOutcome::allow_ttl && !entry.FreshApproval) {
    // An entry that asks for fresh approval every time never turns into
    // a standing grant, whatever the other device allowed.
    answer = "ttl";
    ttl = approval.TTL;
  }
  HomeLedger ledger;
  // The recorder holds plain pointers to the locals above, so they must outlive the Apply call.
  secrets::ApprovalRecorder rec;
  rec.Grants = &grants;
  rec.Pending = &pending;
  rec.Audit = &ledger;
  auto applied = rec.Apply(ctx, answer, ttl, entry);
  return applied.ok() ? Error{} : applied.error();
}

// True means that a local grant now exists and the caller should resolve again; false means that
// the request keeps waiting. An error is returned for a denial and nothing else.
Result<bool> AwaitRemoteApproval(Command& cmd, const std::string& agent_label,
                                 const secrets::GrantScope& scope) {
  // A request bound to one program is answered where the program runs.
  if (!scope.Exec.IsZero()) return false;
  BoundedStep step(cmd.Context());
  const ctx::Context& ctx = step.bounded.ctx;

  auto opened = OpenRemoteApprover(ctx, cmd);
  if (!opened.ok()) {
    Warn(cmd, fmt::format("the request was not sent to your other devices: {}",
                          opened.error().Message()));
    return false;
  }
  if (!opened->has_value()) return false;
  // Borrowed from opened, which has to stay in scope for as long as the engine is used.
  secretsync::Engine& engine = *(*opened)->engine;

  auto got = secretsync::AwaitAccessApproval(ctx, engine, AccessScopeOf(agent_label, scope));
  if (!got.ok()) {
    const Error& e = got.error();
    if (errors::Is(e, secretsync::ErrApprovalsNotServed())) return false;
    if (errors::Is(e, secretsync::ErrRemoteApprovalUnverified()))
      Warn(cmd, fmt::format("{}; the request waits for `zv secrets approve`", e.Message()));
    else
      Warn(cmd, fmt::format("the remote approval request could not be checked: {}", e.Message()));
    return false;
  }
  const secretsync::AccessApproval& a = *got;
  switch (a.Outcome) {
    case secretsync::AccessOutcome::allow_once:
    case secretsync::AccessOutcome::allow_ttl:
      // Recording comes before the true result because the caller's second resolve looks for a
      // local grant; without one it would only be told to wait again.
      if (Error e = RecordRemoteAnswer(ctx, cmd, agent_label, scope, a)) {
        Warn(cmd, fmt::format("another device allowed this request, but the grant could not be "
                              "recorded: {}",
                              e.Message()));
        return false;
      }
      return true;
    case secretsync::AccessOutcome::denied:
      // Only a verified signed denial is worth a ledger row; an unsigned
      // one still ends this resolve.
      if (a.Signed)
        if (Error e = RecordRemoteAnswer(ctx, cmd, agent_label, scope, a))
          Warn(cmd, fmt::format("the remote denial could not be recorded: {}", e.Message()));
      // Exit code 6 and the prefix are set here, so the caller passes the error on unwrapped. It
      // is returned even if the denial could not be recorded.
      return CommandError(
          Error::New(fmt::format("secrets resolve: another device denied this request ({})",
                                 a.RequestID)),
          6);
    case secretsync::AccessOutcome::pending:
      break;
  }
  if (a.Published)
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "note: zv secrets: request {} was sent to your other devices; answer it there with `zv "
        "secrets approvals approve {}`, or here with `zv secrets approve`\n",
        a.RequestID, a.RequestID));
  return false;
}

// Returns nothing, since the answer already given locally stands whether or not the withdrawal
// succeeds. Unlike AwaitRemoteApproval, it stays silent when the engine cannot be opened.
void WithdrawRemoteApproval(Command& cmd, const secrets::PendingRequest& req) {
  if (!req.Scope.Exec.IsZero()) return;
  BoundedStep step(cmd.Context());
  const ctx::Context& ctx = step.bounded.ctx;
  auto opened = OpenRemoteApprover(ctx, cmd);
  if (!opened.ok() || !opened->has_value()) return;
  Error e = secretsync::WithdrawAccessApproval(ctx, *(*opened)->engine,
                                               AccessScopeOf(req.AgentLabel, req.Scope));
  if (e && !errors::Is(e, secretsync::ErrApprovalsNotServed()))
    Warn(cmd, fmt::format("the request sent to your other devices could not be withdrawn: {}; it "
                          "expires on its own and is ignored here",
                          e.Message()));
}

}  // namespace zv::secretscmd
