#include "gui/api/selfapproval.h"

#include "base/strutil/strutil.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/grantscope.h"

namespace zv::api {

CallerIdentifier DefaultCallerIdentifier() {
  return [](const ctx::Context& c) { return secretscmd::CallerHook()(c); };
}

Error RefuseDesktopSelfApproval(const ctx::Context& ctx, const CallerIdentifier& caller, secrets::AuditSink& sink,
                                std::string_view context_word, const SelfApprovalScope& req) {
  Result<secrets::Identity> id = caller ? caller(ctx) : secrets::ResolveCaller(ctx);
  std::string fingerprint, label;
  if (id.ok()) {
    fingerprint = id->Fingerprint;
    label = id->Adapter;
  } else {
    const Error& err = id.error();
    bool agent_above =
        errors::Is(err, secrets::ErrCallerPathNotPinned()) || errors::Is(err, secrets::ErrCallerHashMismatch());
    if (!agent_above) {
      if (errors::Is(err, secrets::ErrNoPinnedAdapterAboveWrappers()) ||
          errors::Is(err, secrets::ErrParentWalkEnded()) || errors::Is(err, secrets::ErrCallerUnresolved())) {
        return {};
      }
      return Errorf(
          "secrets: the check that an agent is not answering for itself failed, so nothing was changed; fix the "
          "cause and retry: {}",
          err);
    }
    if (const secrets::CallerRefusal* refusal = secrets::AsCallerIdentityError(err)) fingerprint = refusal->fingerprint;
  }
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
  if (Error err = sink.Record(ctx, row); err) {
    return Errorf("secrets: an agent may not answer its own request; the refusal could not be recorded: {}", err);
  }
  return Error::New(
      "secrets: an agent may not answer its own request; do it from a desktop app or terminal you opened yourself");
}

Result<std::string> DesktopRepoSlot(std::string_view project) {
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
