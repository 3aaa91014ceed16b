// The sync actions of the desktop window: each does what the matching
// `secrets sync` or `secrets devices` command does, with the same checks,
// messages and exit-code classification, but never prompts, prints or
// reads a terminal; a failure is a DesktopSyncError carrying the code and
// reason the command would have ended with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/engine.h"

namespace zv::secretscmd {

// The payload of a desktop failure (errors::As finds it); the error's
// message is the classified failure's.
struct DesktopSyncError {
  int Code = 1;
  std::string Reason;
};
const DesktopSyncError* AsDesktopSyncError(const Error& err);
// None for none; otherwise the failure classified under the operation name.
Error DesktopError(std::string_view name, const Error& failure);

struct DesktopAttention {
  std::string Code, Reason, ItemID;
};
struct DesktopSyncResult {
  int64_t Pulled = 0, Pushed = 0, Applied = 0;
  std::vector<DesktopAttention> Attention;
  std::vector<std::string> Resolved;
};
struct DesktopApprovalPrompt {
  std::string Handle, DeviceID, ShortID, Description;
  bool SaysBrowser = false;
  std::string OfferCode, SAS;
  std::chrono::system_clock::time_point ExpiresAt;
};
struct DesktopApproved {
  std::string DeviceID, ShortID;
  int64_t MembershipSeq = 0;
};
struct DesktopRotateRecoveryRequest {
  std::string Password;
  bool ChangePassword = false;
  std::string NewPassword, KitPath;
  bool Resume = false;
};
struct DesktopRotatedRecovery {
  int64_t BundleSeq = 0, MembershipSeq = 0;
  bool FirstBundle = false;
  std::string KitPath;  // empty when no kit was written
};

inline constexpr std::chrono::seconds kDesktopApprovalLife{300};

class DesktopSync {
 public:
  using ConfigFn = std::function<Result<secrets::Config>()>;
  using AgentCheck = std::function<Error(const ctx::Context&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DesktopSync(std::string home, ConfigFn config, AgentCheck refuse_agent, Clock now);
  ~DesktopSync();
  DesktopSync(const DesktopSync&) = delete;
  DesktopSync& operator=(const DesktopSync&) = delete;

  Result<DesktopSyncResult> SyncNow(const ctx::Context& ctx);
  Result<DesktopSyncResult> Settle(const ctx::Context& ctx, const std::string& name,
                                   const std::string& keep);
  // Settles one conflicted item by its id.
  Result<DesktopSyncResult> SettleItem(const ctx::Context& ctx, const std::string& item_id,
                                       const std::string& keep);
  Result<DesktopApprovalPrompt> PrepareApproval(const ctx::Context& ctx, const std::string& code);
  Result<DesktopApproved> ConfirmApproval(const ctx::Context& ctx, const std::string& handle);
  void CancelApproval();
  // The kit of the new recovery key goes only to the new file KitPath.
  Result<DesktopRotatedRecovery> RotateRecovery(const ctx::Context& ctx,
                                                const DesktopRotateRecoveryRequest& req);

 private:
  struct Pending {
    std::string handle;
    std::unique_ptr<secretsync::Engine> engine;
    secretsync::Approval approval;
    std::chrono::system_clock::time_point expires;
  };
  struct Opened;
  Result<Opened> Open(const ctx::Context& ctx, std::string_view name);
  using SettleAction = std::function<Error(secretsync::Engine&, const secretsync::SyncOptions&,
                                           secretsync::Report&)>;
  Result<DesktopSyncResult> SettleWith(const ctx::Context& ctx, const std::string& keep,
                                       const SettleAction& action);
  std::optional<Pending> TakePending(const std::string& handle);

  std::string home_;
  ConfigFn config_;
  AgentCheck refuseAgent_;
  Clock now_;
  std::mutex mu_;
  std::optional<Pending> pending_;
};

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> NewDesktopHandle();
// The first 8 characters of an id, or all of a shorter one.
std::string ShortDeviceID(const std::string& id);

}  // namespace zv::secretscmd
