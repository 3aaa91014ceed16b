/*
 * Decides whether a stored secret may go to a fingerprinted caller. Resolve, Request and Admits
 * share one path: Validate turns the request into a scope, LimitsFor asks the policy gate what it
 * allows, and the grants store decides with an acceptor built from those limits. Resolve and
 * Request pass an undecided scope to AskWith, which queues it for approval or refuses it. Only
 * Resolve consumes a grant and reads the value, while Admits just reports and writes no audit row.
 * Where a row is written here, it comes before the outcome is returned, and a failed write
 * replaces that outcome with the ledger's error.
 */
#include "secrets/secrets/resolver.h"

#include <cmath>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/trust.h"
#include "secrets/secrets/vault.h"
#include "secrets/zvv1/policy.h"

namespace zv::secrets {

ZV_DEFINE_SENTINEL(ErrNoGrantCovers, "secrets: no grant covers this caller")
ZV_DEFINE_SENTINEL(ErrBlocked, "secrets: a block on this scope refuses the caller")
ZV_DEFINE_SENTINEL(ErrHostNotAllowed, "secrets: destination host is not on this grant's allow list")
ZV_DEFINE_SENTINEL(ErrAwaitingApproval, "secrets: waiting for an operator to approve this scope")
ZV_DEFINE_SENTINEL(ErrTooManyRequests, "secrets: too many approval requests from this caller")
ZV_DEFINE_SENTINEL(ErrPolicyRefused, "secrets: a synced vault policy refuses this release")
ZV_DEFINE_SENTINEL(
    ErrFreshApprovalWindow,
    "secrets: no grant covers this caller: a synced vault policy accepts only an allow once "
    "recorded in the last 10m0s")
ZV_DEFINE_SENTINEL(ErrNoTerminal, "secrets: no terminal to enter the vault passphrase on")

namespace {

// 2^53 - 1: the widest time to live a synced policy can state.
constexpr int64_t kUnboundedTTL = 9007199254740991;

// The resolver adds tokens such as alias: and grant:repo to the audit context itself, so caller
// text holding one could pass for a recorded fact. Validate looks for them anywhere in the text:
// "myhost:1" is refused because it contains "host:".
constexpr std::string_view kReservedContextTokens[] = {"alias:", "host:", "exec:", "mismatch:", "grant:repo"};

// Built on first use and never freed, so it stays valid while other statics are destroyed at exit.
// std::less<> allows lookup by string_view without making a string.
const std::map<std::string, std::string, std::less<>>& PolicyRefusalReasons() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"policy_decrypt_failed",
       "a synced record could not be decrypted (a missing key epoch, or a record from another vault), so no synced "
       "secret of this vault is released until it can be: run `zv secrets sync now` (after `zv secrets sync enable "
       "--resume` if sync is off) to receive any missing key, then have a device that holds every key rotate the old "
       "items forward"},
      {"policy_conflict",
       "a synced policy governing this secret has an unresolved conflict; settle it with `zv secrets sync settle`"},
      {"policy_invalid",
       "a synced policy or record is malformed, or this release cannot be expressed to it (a project path or purpose "
       "over 256 bytes); fix the policy from a device that wrote it"},
      {"policy_unavailable",
       "the sync state or this device's sync keys could not be read, so whether a synced policy governs this secret "
       "is unknown; run `zv secrets sync status`"},
      {"policy_denied", "a synced policy does not allow this project, purpose or agent for this secret"},
  };
  return *m;
}

// Leads with ErrInvalidRef for a bad purpose, project, label, context or host too, not just for a
// bad ref.
Error Invalid(std::string_view text) { return Errorf("{}: {}", ErrInvalidRef(), std::string(text)); }

std::string AppendToken(std::string_view text, std::string_view token) {
  if (text.empty()) return std::string(token);
  return std::string(text) + " " + std::string(token);
}

}  // namespace

// A reason not in the table gets the general ErrPolicyRefused text but keeps its code, both in the
// typed payload and as the sync reason.
Error NewPolicyRefusal(std::string_view reason) {
  auto it = PolicyRefusalReasons().find(reason);
  std::string msg = it == PolicyRefusalReasons().end() ? "" : it->second;
  std::string text = msg.empty() ? ErrPolicyRefused().Message() : "secrets: " + msg;
  return Error::Typed(text, PolicyRefusal{std::string(reason)}, {ErrPolicyRefused()}).WithSync(std::string(reason));
}

const PolicyRefusal* AsPolicyRefusal(const Error& err) { return errors::As<PolicyRefusal>(err); }

std::string CompactDuration(std::chrono::nanoseconds d) { return timefmt::FormatDuration(d); }

// The resolver keeps plain pointers and owns none of these objects, so they must outlive it. A
// missing audit sink is reported as ErrAuditLedgerUnavailable, the others as plain errors.
Result<std::unique_ptr<Resolver>> Resolver::New(Store* store, const GrantsStore* grants, AuditSink* audit,
                                                const PendingStore* pending, ApprovalThrottle* throttle,
                                                RedactorSet* redactor, PolicyGate* gate, std::string source,
                                                std::string session_id) {
  if (!store) return Error::New("secrets: resolver needs a store");
  if (!grants) return Error::New("secrets: resolver needs a grants store");
  if (!audit) return Errorf("{}: resolver needs an audit sink", ErrAuditLedgerUnavailable());
  if (!gate) return Error::New("secrets: resolver needs a policy gate");
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Resolver> r(new Resolver());
  r->store_ = store;
  r->grants_ = grants;
  r->audit_ = audit;
  r->pending_ = pending;
  r->throttle_ = throttle;
  r->redactor_ = redactor;
  r->gate_ = gate;
  r->source_ = source.empty() ? "cli" : std::move(source);
  r->session_id_ = std::move(session_id);
  return r;
}

// Rewrites req.DestinationHost in place, so callers must use the same req afterwards for grant
// matching and the audit row. A request that fails here leaves no audit row, since there is no
// valid scope to record.
Result<GrantScope> Resolver::Validate(const ctx::Context&, ResolveRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(req.Ref));
  ZV_ASSIGN_OR_RETURN(std::string stored, store_->StoredRef(ref));
  GrantScope s;
  // The store's form of the ref replaces the caller's, and everything later compares against it:
  // the alias check, the grants and the record read back.
  s.Ref = stored;
  s.Project = std::string(strutil::TrimSpace(req.Project));
  // A project of blanks only is the same as none.
  if (s.Project.empty()) s.Project = std::string(kDefaultProject);
  s.Fingerprint = req.Fingerprint;
  s.Purpose = std::string(strutil::TrimSpace(req.Purpose));
  s.Exec = req.Exec;
  if (!s.Exec.IsZero()) s.Exec.Hash = NormalizeFingerprint(s.Exec.Hash);
  if (!FingerprintValid(s.Fingerprint)) return Errorf("{}: caller fingerprint is not a sha256 digest", ErrInvalidGrant());
  if (HasUnsafeTextRune(s.Purpose)) return Invalid("purpose contains a control, bidi or line-separator character");
  if (HasUnsafeTextRune(s.Project)) return Invalid("project contains a control, bidi or line-separator character");
  if (HasUnsafeTextRune(req.AgentLabel))
    return Invalid("agent label contains a control, bidi or line-separator character");
  // New takes the session id unchecked and Row copies it into each record, so it is checked here
  // with the request's own text.
  if (HasUnsafeTextRune(session_id_)) return Invalid("session contains a control, bidi or line-separator character");
  if (HasUnsafeTextRune(req.DestinationHost))
    return Invalid("destination host contains a control, bidi or line-separator character");
  for (std::string_view tok : kReservedContextTokens)
    if (req.Context.find(tok) != std::string::npos)
      return Invalid(fmt::format("context must not contain {}; it is reserved for what this resolve records",
                                 json::Quote(tok, false)));
  if (!req.Alias.empty() && (!ValidEnvName(req.Alias) || req.Alias == s.Ref))
    return Invalid(fmt::format("alias {} is not an environment-variable name distinct from its target",
                               json::Quote(req.Alias, false)));
  ZV_TRY_STATUS(ValidateExecTarget(s.Exec));
  if (!s.Exec.IsZero() && !req.DestinationHost.empty())
    return Errorf("{}: an exec request names no destination host", ErrInvalidGrant());
  // Normalized last, so that the character check above sees the host as the caller sent it.
  req.DestinationHost = NormalizeAllowedHostForMatch(req.DestinationHost);
  return s;
}

// Asks the gate about the ref and turns its verdict into limits on which grants may count. A
// governed secret with no room left for this scope comes back as a refusal, not as empty limits.
Result<PolicyLimits> Resolver::LimitsFor(const ctx::Context& ctx, const GrantScope& scope) {
  auto verdict = gate_->Evaluate(ctx, scope.Ref);
  if (!verdict.ok()) {
    // These two keep their identity so the caller can act on them. Any other gate failure becomes
    // policy_unavailable: when the policy state cannot be read, the secret is refused, not
    // released.
    if (errors::Is(verdict.error(), ErrNoTerminal())) return verdict.error();
    if (AsPolicyRefusal(verdict.error())) return verdict.error();
    return NewPolicyRefusal("policy_unavailable");
  }
  if (!verdict->Governed) return PolicyLimits{};
  // Governed, but with nothing to narrow: no policy and normal sensitivity give the widest time to
  // live. Without a policy, high sensitivity still goes through EffectiveGrant.
  if (!verdict->Policy && verdict->Sensitivity == "normal") return PolicyLimits{true, kUnboundedTTL, false};
  // The widest grant that covers just this scope: one project, one agent and the purpose if there
  // is one. Whatever EffectiveGrant leaves of it shows whether the policy lets the scope through.
  zvv1::LocalGrant local;
  local.TTLs = kUnboundedTTL;
  local.RequireApproval = false;
  local.Projects = {scope.Project};
  if (!scope.Purpose.empty()) local.Purposes = {scope.Purpose};
  local.Agents = {NormalizeFingerprint(scope.Fingerprint)};
  auto eff = zvv1::EffectiveGrant(verdict->Policy ? &*verdict->Policy : nullptr, verdict->Sensitivity, local);
  if (!eff.ok()) return NewPolicyRefusal("policy_invalid");
  // A stated purpose must survive the narrowing. With none stated there is nothing to compare, so
  // a policy that has allowed_purposes refuses the request.
  bool purpose_ok;
  if (!scope.Purpose.empty())
    purpose_ok = std::find(eff->Purposes.begin(), eff->Purposes.end(), scope.Purpose) != eff->Purposes.end();
  else
    purpose_ok = !(verdict->Policy && verdict->Policy->Find("allowed_purposes"));
  // Each list went in with a single entry, so an empty one means the policy struck out this
  // project or this agent.
  if (!eff->Projects.empty() && !eff->Agents.empty() && purpose_ok && eff->TTLs > 0)
    return PolicyLimits{true, eff->TTLs, eff->RequireApproval};
  return NewPolicyRefusal("policy_denied");
}

// An ungoverned secret gets a null acceptor. Otherwise the limits and the time are captured by
// value, so the acceptor does not depend on the caller's variables and judges each grant at the
// same instant.
GrantAcceptor Resolver::AcceptorFor(const PolicyLimits& limits) {
  if (!limits.governed) return nullptr;
  Time at = now();
  return [limits, at](const Grant& g) { return limits.Accepts(g, at); };
}

// Only builds the record; Write or the throttle stores it. Context "ci" with alias DB_MAIN becomes
// "ci alias:DB_MAIN" before CombineContext takes in the host and exec target.
AuditRecord Resolver::Row(const GrantScope& scope, const ResolveRequest& req, std::string decision,
                          std::string code) const {
  AuditRecord r;
  r.At = now();
  r.Ref = scope.Ref;
  r.Project = scope.Project;
  r.Fingerprint = scope.Fingerprint;
  r.Purpose = scope.Purpose;
  r.AgentLabel = req.AgentLabel;
  r.Decision = std::move(decision);
  r.ErrorCode = std::move(code);
  r.Source = source_;
  r.SessionID = session_id_;
  std::string text = req.Context;
  if (!req.Alias.empty()) text = AppendToken(text, "alias:" + req.Alias);
  r.Context = CombineContext(text, req.DestinationHost, scope.Exec);
  return r;
}

Error Resolver::Write(const ctx::Context& ctx, const AuditRecord& rec) { return audit_->Record(ctx, rec); }

Error Resolver::RefusePolicy(const ctx::Context& ctx, const GrantScope& scope, const ResolveRequest& req,
                             const Error& err) {
  // An error that is no policy refusal, such as ErrNoTerminal, is recorded as policy_unavailable
  // but returned unchanged.
  const PolicyRefusal* r = AsPolicyRefusal(err);
  if (Error e = Write(ctx, Row(scope, req, "deny", r ? r->reason : "policy_unavailable"))) return e;
  return err;
}

// Handles a scope that neither a grant nor a block settled. With a pending store the request is
// queued and ErrAwaitingApproval returned; without one it ends as ErrNoGrantCovers. Both errors
// carry the nearest grant's mismatch, if one was found.
Error Resolver::AskWith(const ctx::Context& ctx, const GrantScope& scope, const ResolveRequest& req,
                        const PolicyLimits& limits) {
  // An operator approves by the printed name, so a ref that would print as something else must not
  // reach the inbox.
  if (HasUnsafeRefRune(scope.Ref))
    return Invalid(
        "contains a control, bidi, zero-width or line-separator character, which would print as different text; "
        "store the value under a plain name with `zv secrets set` and delete the old ref");
  GrantMismatch mismatch;
  // The mismatch is only extra detail: if the lookup fails it stays empty and the request goes on.
  if (auto m = grants_->NearestAllowMismatch(ctx, limits, now(), scope); m.ok()) mismatch = std::move(m).value();
  auto mismatch_record = [&](std::string code) {
    AuditRecord r = Row(scope, req, "deny", std::move(code));
    if (!mismatch.IsZero()) r.Context = std::string(strutil::TrimSpace(AppendToken(r.Context, mismatch.AuditContext())));
    return r;
  };
  if (pending_ && throttle_) {
    // Admit receives the audit row itself, which is why this branch has no Write of its own.
    auto admission = throttle_->Admit(ctx, mismatch_record("approval_pending"));
    if (!admission.ok()) return admission.error();
    if (!admission->Admitted) {
      // Rounded to the nearest second for the message: 9.6 seconds reads as "10s".
      auto wait = std::chrono::round<std::chrono::seconds>(admission->RetryAfter);
      return NewNearMissError(
          Errorf("{}; wait {} before asking again", ErrTooManyRequests(), CompactDuration(wait)), mismatch);
    }
  } else if (pending_) {
    ZV_TRY_STATUS(Write(ctx, mismatch_record("approval_pending")));
  }
  if (pending_) {
    PendingRequest p;
    p.Scope = scope;
    p.AgentLabel = req.AgentLabel;
    p.SessionID = session_id_;
    // Carries the policy's demand for a recent approval along with the request.
    p.FreshApproval = limits.fresh_only;
    ZV_TRY_STATUS(pending_->Record(ctx, p));
    return NewNearMissError(ErrAwaitingApproval(), mismatch);
  }
  ZV_TRY_STATUS(Write(ctx, mismatch_record("no_grant")));
  return NewNearMissError(ErrNoGrantCovers(), mismatch);
}

// Takes req by value because Validate changes it and the caller's copy should stay as it was. The
// order matters: policy, grant, read, redactor, audit row, and only then the value.
Result<std::string> Resolver::Resolve(const ctx::Context& parent, ResolveRequest req) {
  ctx::Context ctx = WithVaultUnlock(parent);
  ZV_ASSIGN_OR_RETURN(GrantScope scope, Validate(ctx, req));
  auto limits = LimitsFor(ctx, scope);
  if (!limits.ok()) return RefusePolicy(ctx, scope, req, limits.error());
  // ConsumeMatching spends a use as it decides, so the policy is asked first and a release it
  // refuses costs the grant nothing.
  auto decided = grants_->ConsumeMatching(ctx, req.DestinationHost, AcceptorFor(*limits), scope);
  if (!decided.ok()) {
    ZV_TRY_STATUS(Write(ctx, Row(scope, req, "deny", "store_error")));
    return decided.error();
  }
  switch (decided->decision) {
    case Decision::kAllow: {
      auto got = store_->Get(ctx, scope.Ref);
      Error read = got.ok() ? Error() : got.error();
      // The record read back must bear the ref that was granted; any other counts as not found and
      // its value is not returned.
      if (!read && got->second.Ref != scope.Ref) read = Errorf("secrets: get: {}", ErrRefNotFound());
      if (read) {
        // The use is already spent: a failed read does not hand it back.
        ZV_TRY_STATUS(Write(ctx, Row(scope, req, "deny", errors::Is(read, ErrRefNotFound()) ? "secret_missing" : "store_error")));
        return read;
      }
      std::string value = std::move(got->first);
      // Registered before the value is returned, so the set has been offered it by the time a
      // caller could print it.
      if (redactor_) redactor_->Add(scope.Ref, value);
      // The token goes on a copy, after validation, because Validate would refuse it in a caller's
      // context.
      ResolveRequest rowreq = req;
      if (decided->repo_wide) rowreq.Context = AppendToken(rowreq.Context, "grant:repo");
      if (Error e = Write(ctx, Row(scope, rowreq, "allow", ""))) {
        std::fill(value.begin(), value.end(), '\0');
        return e;
      }
      return value;
    }
    case Decision::kBlock:
      ZV_TRY_STATUS(Write(ctx, Row(scope, req, "block", "blocked")));
      return ErrBlocked();
    case Decision::kHostBlocked:
      ZV_TRY_STATUS(Write(ctx, Row(scope, req, "deny", "host_not_allowed")));
      return ErrHostNotAllowed();
    // The only case that leaves the switch; all the others return.
    case Decision::kAsk:
      break;
  }
  return AskWith(ctx, scope, req, *limits);
}

// Asks for approval ahead of use, without reading the value. If a grant already allows the scope
// it succeeds at once and writes no row, since nothing is released.
Error Resolver::Request(const ctx::Context& parent, ResolveRequest req) {
  if (!req.DestinationHost.empty()) return Invalid("a request names no destination host");
  ctx::Context ctx = WithVaultUnlock(parent);
  ZV_ASSIGN_OR_RETURN(GrantScope scope, Validate(ctx, req));
  // A ref that cannot be described fails here, before it could put a useless entry in the inbox.
  if (auto d = store_->Describe(ctx, scope.Ref); !d.ok()) return d.error();
  auto limits = LimitsFor(ctx, scope);
  if (!limits.ok()) return RefusePolicy(ctx, scope, req, limits.error());
  ZV_ASSIGN_OR_RETURN(Decision d, grants_->CheckAccepting(ctx, AcceptorFor(*limits), scope));
  if (d == Decision::kAllow) return {};
  if (d == Decision::kBlock) {
    ZV_TRY_STATUS(Write(ctx, Row(scope, req, "block", "blocked")));
    return ErrBlocked();
  }
  return AskWith(ctx, scope, req, *limits);
}

// A dry run of the decision: it queues nothing, and policy refusals are returned without a row. An
// undecided scope gets an error here where Resolve would go on to ask.
Error Resolver::Admits(const ctx::Context& parent, ResolveRequest req) {
  ctx::Context ctx = WithVaultUnlock(parent);
  ZV_ASSIGN_OR_RETURN(GrantScope scope, Validate(ctx, req));
  ZV_ASSIGN_OR_RETURN(PolicyLimits limits, LimitsFor(ctx, scope));
  ZV_ASSIGN_OR_RETURN(Decision d, grants_->CheckAccepting(ctx, AcceptorFor(limits), scope));
  if (d == Decision::kAllow) return {};
  if (d == Decision::kBlock) return ErrBlocked();
  // The error also wraps ErrNoGrantCovers, so a caller that tests only for that one still matches.
  if (limits.fresh_only)
    return Error::Wrapping(ErrFreshApprovalWindow().Message(), {ErrFreshApprovalWindow(), ErrNoGrantCovers()});
  return ErrNoGrantCovers();
}

// Records that an exec did not start, as a deny row. It runs Validate again so that the row
// carries the scope in the same normalized form as Resolve's, but consults neither policy nor
// grants and gives back no spent use.
Error Resolver::RecordExecNotStarted(const ctx::Context& ctx, ResolveRequest req) {
  if (req.Exec.IsZero()) return Errorf("{}: not an exec scope", ErrInvalidGrant());
  ZV_ASSIGN_OR_RETURN(GrantScope scope, Validate(ctx, req));
  return Write(ctx, Row(scope, req, "deny", "exec_not_started"));
}

}  // namespace zv::secrets
