/*
 * Decides whether an agent program stands above the desktop window and turns that finding into a
 * refusal or a pass. ClassifyDesktopCaller sorts the result of the caller walk into one verdict,
 * and the two refusal functions read it the same way: a failed check first, then an agent, else a
 * pass. DesktopRepoSlot stands apart and only settles which repository slot a project answers for.
 */
#include "gui/api/selfapproval.h"

#include "base/strutil/strutil.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/grantscope.h"

namespace zv::api {

// Asks CallerHook for the hook at each check instead of keeping the one found now, so a hook
// replaced later still takes effect.
CallerIdentifier DefaultCallerIdentifier() {
  return [](const ctx::Context& c) { return secretscmd::CallerHook()(c); };
}

namespace {

Error CheckFailed(const Error& cause) {
  return Errorf(
      "secrets: the check that an agent is not answering for itself failed, so nothing was changed; fix the cause "
      "and retry: {}",
      cause);
}

const char* kAgentRefusal =
    "secrets: an agent may not answer its own request; do it from a desktop app or terminal you opened yourself";

}  // namespace

// An empty caller falls back to secrets::ResolveCaller. Any identity that resolves counts as an
// agent, so success here leads to a refusal.
CallerVerdict ClassifyDesktopCaller(const ctx::Context& ctx, const CallerIdentifier& caller) {
  Result<secrets::Identity> id = caller ? caller(ctx) : secrets::ResolveCaller(ctx);
  CallerVerdict v;
  if (id.ok()) {
    v.AgentAbove = true;
    v.Fingerprint = id->Fingerprint;
    v.Label = id->Adapter;
    return v;
  }
  const Error& err = id.error();
  // A known agent whose binary is not the pinned one is still an agent.
  if (errors::Is(err, secrets::ErrCallerPathNotPinned()) || errors::Is(err, secrets::ErrCallerHashMismatch())) {
    v.AgentAbove = true;
    // The fingerprint is filled only when the error carries a refusal; Label stays empty on this
    // path.
    if (const secrets::CallerRefusal* refusal = secrets::AsCallerIdentityError(err)) v.Fingerprint = refusal->fingerprint;
    return v;
  }
  // These three errors leave the verdict at its defaults, neither agent nor failure, which both
  // refusal functions let pass.
  if (errors::Is(err, secrets::ErrNoPinnedAdapterAboveWrappers()) || errors::Is(err, secrets::ErrParentWalkEnded()) ||
      errors::Is(err, secrets::ErrCallerUnresolved())) {
    return v;
  }
  // An error not listed above lands here and blocks the action, so a new kind of caller error
  // refuses until it is sorted.
  v.Failed = err;
  return v;
}

Error RefuseDesktopSyncAgent(const ctx::Context& ctx, const CallerIdentifier& caller) {
  CallerVerdict v = ClassifyDesktopCaller(ctx, caller);
  if (v.Failed) return CheckFailed(v.Failed);
  if (v.AgentAbove) return Error::New(kAgentRefusal);
  return {};
}

Error RefuseDesktopSelfApproval(const ctx::Context& ctx, const CallerIdentifier& caller, secrets::AuditSink& sink,
                                std::string_view context_word, const SelfApprovalScope& req) {
  CallerVerdict v = ClassifyDesktopCaller(ctx, caller);
  if (v.Failed) return CheckFailed(v.Failed);
  if (!v.AgentAbove) return {};
  std::string fingerprint = v.Fingerprint, label = v.Label;
  secrets::AuditRecord row;
  row.Ref = req.Scope.Ref;
  row.Project = req.Scope.Project;
  row.Purpose = req.Scope.Purpose;
  row.SessionID = req.SessionID;
  row.Fingerprint = fingerprint;
  row.AgentLabel = label;
  row.Decision = "deny";
  row.Source = "desktop";
  row.ErrorCode = "self_approval";
  row.Context = std::string(context_word);
  // The row is written before the refusal is returned. A sink error changes only the text: the
  // agent is refused either way.
  if (Error err = sink.Record(ctx, row); err) {
    return Errorf("secrets: an agent may not answer its own request; the refusal could not be recorded: {}", err);
  }
  return Error::New(kAgentRefusal);
}

Result<std::string> DesktopRepoSlot(std::string_view project) {
  // The length test keeps a bare "repo:" (5 characters) from passing as a slot; it goes to the
  // lookup below, while "repo:a" (6) returns unchanged.
  if (project.starts_with("repo:") && project.size() > 5) return std::string(project);
  auto slot = secrets::RepoProjectSlot(project);
  if (!slot.ok()) {
    return Errorf(
        "secrets: the repository-wide option needs a project inside a git repository, and {} is not one ({}); "
        "clear the option to answer for this project only",
        strutil::Quote(project), slot.error());
  }
  return slot;
}

}  // namespace zv::api
