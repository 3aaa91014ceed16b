// GrantsAPI: the page's view of the secret grants of the home: which agent
// program (by the fingerprint of its executable) may receive which secret in
// which project, for a window, for one use, until revoked, or never
// (a block). The page also lists the agents it may grant to, and a grant to
// a program this host has never seen is refused.
//
// Every rule of a new grant is checked in a fixed order before anything is
// written, so the first failing rule gives the message; the self-approval
// check runs last, since it alone may write (its refusal row). An allow
// recorded over an existing block is written and flagged, so the page can
// say that the block still wins.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/selfapproval.h"
#include "secrets/secrets/grants.h"

namespace zv::api {

json::Value GrantToDTO(const secrets::Grant& g);

class GrantsAPI {
 public:
  using AuditFn = std::function<Result<std::unique_ptr<secrets::AuditSink>>()>;

  explicit GrantsAPI(std::string home);

  Result<json::Value> ListSecretGrants();
  Result<json::Value> ListKnownSecretAgents();
  Result<json::Value> GrantSecretAccess(const json::Object& req);
  Result<json::Value> RevokeSecretGrant(const json::Object& scope);
  Result<json::Value> RevokeAllSecretGrantsForAgent(std::string_view fingerprint);

  AuditFn Audit;
  CallerIdentifier Caller;
  std::function<secrets::Time()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  Result<secrets::GrantsStore> Grants() const;
  std::string home_;
};

std::shared_ptr<BoundObject> NewGrantsAPIObject(std::shared_ptr<GrantsAPI> api);

}  // namespace zv::api
