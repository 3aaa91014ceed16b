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
#include "commands/secretscmd/sync_open.h"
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
struct DesktopRemoveRequest {
  std::string DevicePrefix, Reason, Password, RecoveryKey;
};
struct DesktopRemoved {
  std::string DeviceID;
  int64_t KeyEpoch = 0;
  int NeedsRotateCount = 0;
  std::vector<std::string> NeedsRotateRefs;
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

struct DesktopRotateDeviceRequest {
  std::string Password, RecoveryKey;
  bool NewRecoveryKey = false;
  std::string KitPath;
  bool Resume = false;
};
struct DesktopRotatedDevice {
  std::string OldDeviceID, DeviceID;
  int64_t KeyEpoch = 0;
  int NeedsRotateCount = 0;
  std::vector<std::string> NeedsRotateRefs;
  std::string KitPath;  // empty when no kit was written
};
struct DesktopRecoverRequest {
  std::string RecoveryKitFile, VaultID, Use, Password, RecoveryKey, NewPassword, KitPath;
  bool RemoveOthers = false;
  std::vector<std::string> Keep;
};
struct DesktopRecovered {
  std::string VaultID, DeviceID;
  std::vector<std::string> RemovedDevices;
  int64_t KeyEpoch = 0;
  int64_t ItemsRestored = 0;
  int NeedsRotateCount = 0;
  std::vector<std::string> NeedsRotateRefs;
  std::string KitPath;  // empty when no kit was written
  // The recovery completed, and its first sync left nothing of this
  // device's unsent.
  bool ChangesSent = false;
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
  // Reseals the recovery bundle, so it needs the email sign-in for sync
  // (SubmitSignInCode) beside the recovery password and key.
  Result<DesktopRemoved> RemoveDevice(const ctx::Context& ctx, const DesktopRemoveRequest& req);

  // The email sign-in by a one-time code that the recovery actions need:
  // the code goes to the current sign-in's address, which is returned.
  Result<std::string> RequestSignInCode(const ctx::Context& ctx);
  Error SubmitSignInCode(const ctx::Context& ctx, const std::string& code);
  // In these three, a new recovery kit goes only to the new file KitPath.
  Result<DesktopRotatedRecovery> RotateRecovery(const ctx::Context& ctx,
                                                const DesktopRotateRecoveryRequest& req);
  Result<DesktopRotatedDevice> RotateDeviceKeys(const ctx::Context& ctx,
                                                const DesktopRotateDeviceRequest& req);
  // Succeeds also when only the first sync after a completed recovery
  // failed; ChangesSent is false then.
  Result<DesktopRecovered> Recover(const ctx::Context& ctx, const DesktopRecoverRequest& req);

 private:
  struct Pending {
    std::string handle;
    std::unique_ptr<secretsync::Engine> engine;
    secretsync::Approval approval;
    std::chrono::system_clock::time_point expires;
  };
  // An engine and the environment it was opened with, closed together.
  struct Opened {
    SyncEnv env;
    OpenedSync sync;
  };
  // The agent check, then the absolute sync folder.
  Result<std::string> SyncDir(const ctx::Context& ctx, std::string_view name);
  // The environment a command resolves, with the store options' cache.
  Result<SyncEnv> Env(const ctx::Context& ctx, std::string_view name);
  Result<Opened> Open(const ctx::Context& ctx, std::string_view name);
  Result<std::string> SignInRegistry(const ctx::Context& ctx);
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
