// ApprovalsAPI: the desktop's approvals inbox. It lists the requests that
// agents filed for secrets no grant covered, and answers one: deny, allow
// once, allow for a window, or allow without expiry, any allow optionally
// widened to the project's whole git repository.
//
// An answer names its request by the full scope the list showed (secret,
// project, fingerprint, purpose and exec target), so a request filed again
// with another scope is never answered by accident. The answer grammar is
// checked before any file is read; the self-approval check runs before
// anything is written; the approval recorder of the secret access control
// then writes the grant (or the denial row) and clears the request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/selfapproval.h"
#include "secrets/secrets/approvals.h"

namespace zv::api {

struct ApprovalAnswer {
  std::string Answer;
  std::chrono::seconds Window{0};
};
// The answer word and the grant window of a page's answer.
Result<ApprovalAnswer> ParseSecretApprovalAnswer(const json::Object& answer);

json::Value PendingToDTO(const secrets::PendingRequest& req);

class ApprovalsAPI {
 public:
  using AuditFn = std::function<Result<std::unique_ptr<secrets::AuditSink>>()>;

  explicit ApprovalsAPI(std::string home);

  Result<json::Value> ListSecretApprovals();
  Result<json::Value> AnswerSecretApproval(const json::Object& answer);

  AuditFn Audit;
  CallerIdentifier Caller;
  std::function<secrets::Time()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  Result<std::vector<secrets::PendingRequest>> Pending() const;
  std::string home_;
};

std::shared_ptr<BoundObject> NewApprovalsAPIObject(std::shared_ptr<ApprovalsAPI> api);

}  // namespace zv::api
