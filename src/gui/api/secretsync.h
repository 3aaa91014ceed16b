// The secret-sync screens of the page: thirteen methods on the SecretsAPI
// object that pass each action on to a sync-action provider, and the
// overview, which the bridge reads itself.
//
// The bridge demands the user's confirmation before each destructive
// action (and refuses without making the provider), bounds every action by
// its time limit, turns a fault in the provider into the guard's text, and
// answers "unavailable" for every action when the window was built without
// a provider factory. The provider of the desktop drives
// secretscmd::DesktopSync and writes each typed failure as
// "<text> [reason=<word> code=<n>]", which the page reads.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/secrets.h"
#include "secrets/secretsync/status.h"

namespace zv::secretscmd {
struct DesktopApprovalPrompt;
}

namespace zv::api {

// The provider: each operation answers its result document.
class SecretsSyncActions {
 public:
  virtual ~SecretsSyncActions() = default;
  virtual void CancelApproval() = 0;
  virtual Result<json::Value> ConfirmApproval(const ctx::Context& ctx, const std::string& handle) = 0;
  virtual Result<json::Value> PrepareApproval(const ctx::Context& ctx, const std::string& code) = 0;
  virtual Result<json::Value> Recover(const ctx::Context& ctx, const json::Object& req) = 0;
  virtual Result<json::Value> RemoveDevice(const ctx::Context& ctx, const json::Object& req) = 0;
  virtual Result<json::Value> RequestSignInCode(const ctx::Context& ctx) = 0;
  virtual Result<json::Value> RotateDeviceKeys(const ctx::Context& ctx, const json::Object& req) = 0;
  virtual Result<json::Value> RotateRecovery(const ctx::Context& ctx, const json::Object& req) = 0;
  virtual Result<json::Value> Settle(const ctx::Context& ctx, const std::string& ref, const std::string& keep) = 0;
  virtual Result<json::Value> SettleItem(const ctx::Context& ctx, const std::string& item_id,
                                         const std::string& keep) = 0;
  virtual Error SubmitSignInCode(const ctx::Context& ctx, const std::string& code) = 0;
  virtual Result<json::Value> SyncNow(const ctx::Context& ctx) = 0;
};

// The desktop's provider over secretscmd::DesktopSync and the wall clock.
std::shared_ptr<SecretsSyncActions> NewSecretsSyncActions(const std::string& home,
                                                          std::function<Result<secrets::Config>()> config,
                                                          SecretsSyncAgentCheck agent_check);

// "<text> [reason=<word or failed> code=<n>]" for a DesktopSyncError in the
// chain; anything else unchanged.
Error SyncActionError(const Error& err);

json::Value SyncOverviewToDTO(const secretsync::Overview& o);
// The page's document of a prepared device approval; expiresAt in UTC.
json::Value DeviceApprovalToDTO(const secretscmd::DesktopApprovalPrompt& p);

// Binds the sync methods onto the SecretsAPI object.
void AddSecretsSyncMethods(BoundObject& obj, std::shared_ptr<SecretsAPI> api);

}  // namespace zv::api
