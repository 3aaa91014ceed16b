// The desktop actions on the vault's recovery path: the email sign-in by a
// one-time code, the recovery-key rotation, the device key rotation and the
// recovery onto this device. The page hands the secrets over in the
// request, and every new recovery kit goes only to the new file it names.
#include <filesystem>
#include <optional>

#include "base/strutil/strutil.h"
#include "commands/secretscmd/desktop_steps.h"
#include "commands/secretscmd/desktop_sync.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_recover.h"
#include "commands/secretscmd/sync_signin.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/store.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/recover.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/secretsync/rotatestaging.h"
#include "secrets/zvv1/random.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretscmd {

namespace {

// Carries out the desktop requests for signing in by emailed code, rotating the recovery key or
// the device keys, and recovering a vault onto this device. The three vault operations share one
// path: check the request, open the home or find the target, make sure of the sign-in, claim the
// new kit file if one is due, then run the operation with options whose secrets are wiped on
// return. Errors are converted for the page under the command name of the action. A kit path is
// reported back only when the kit was really written.
constexpr const char* kSignInName = "secrets sync sign-in";
constexpr const char* kRotateName = "secrets sync rotate-recovery";
constexpr const char* kDeviceRotateName = "secrets devices rotate";
constexpr const char* kRecoverName = "secrets sync recover";

// Gives a failure to open the sign-in store exit code 5 for both sign-in steps.
Result<auth::Store> SignInStore() {
  auto store = auth::DefaultStore();
  if (!store.ok()) return CommandError(store.error(), 5);
  return store;
}

// Zeroes an optional secret on every way out.
struct WipeKeyOnExit {
  // Holds a reference, so the guard can be set up while the optional is still empty and will wipe
  // whatever is assigned later. The optional has to be declared first, so that it is still alive
  // when the guard runs.
  std::optional<std::string>& key;
  ~WipeKeyOnExit() {
    if (key) Wipe(*key);
  }
};

// The request checks of a recovery, in the order the page learns of them.
Error CheckRecoverRequest(const DesktopRecoverRequest& req) {
  auto invalid = [](std::string text) { return DesktopInvalid(kRecoverName, std::move(text)); };
  // Any other word is refused straight away, so below this point not by password can only mean by
  // recovery key.
  const bool byPassword = req.Use == "password";
  if (!byPassword && req.Use != "recovery-key")
    return invalid("open the vault with the password or the recovery key");
  if (byPassword && req.Password.empty()) return invalid("enter the vault password");
  // Each way of opening refuses the other's secret. An empty recovery key is not an error yet,
  // because the kit file may hold it; Recover checks that once the file has been read.
  if (byPassword && !req.RecoveryKey.empty())
    return invalid("a password recovery takes no recovery key");
  if (!byPassword && !req.Password.empty())
    return invalid("a recovery-key recovery takes no current password");
  if (!req.Keep.empty() && !req.RemoveOthers) return invalid("devices to keep need remove others");
  // A recovery by the recovery key always sets a new password.
  if (!byPassword || !req.NewPassword.empty())
    if (Error e = CheckNewPassword(kRecoverName, req.NewPassword)) return e;
  // Runs for each listed device, and the first ID that is not complete ends the check.
  for (const std::string& id : req.Keep)
    if (zvv1::ValidateID(id)) return invalid("devices to keep take full device IDs");
  return {};
}

}  // namespace

// Both sign-in steps call this, so the code goes back to the registry that sent it as long as the
// configuration stays the same. A configuration that cannot be read is an error and does not fall
// back to the default registry.
Result<std::string> DesktopSync::SignInRegistry(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::string dir, SyncDir(ctx, kSignInName));
  auto cfg = secretsync::ReadConfig(dir);
  if (!cfg.ok()) return SyncError(kSignInName, 5, "", cfg.error());
  // A home that never synced signs in to the default registry.
  if (*cfg && !(*cfg)->RegistryURL.empty()) return (*cfg)->RegistryURL;
  return registryurl::Resolve("");
}

// First half of the sign-in. SubmitSignInCode finishes it in a separate call and finds the
// registry and the store again for itself.
Result<std::string> DesktopSync::RequestSignInCode(const ctx::Context& ctx) {
  auto fail = [](const Error& e) { return DesktopError(kSignInName, e); };
  auto registry = SignInRegistry(ctx);
  if (!registry.ok()) return fail(registry.error());
  auto store = SignInStore();
  if (!store.ok()) return fail(store.error());
  auto email = SendStepUpCode(ctx, StepUpCodes(), *store, *registry);
  if (!email.ok()) return fail(email.error());
  return email;
}

// Surrounding white space from a paste is dropped, and a code with nothing else in it is refused
// before the configuration is read.
Error DesktopSync::SubmitSignInCode(const ctx::Context& ctx, const std::string& code) {
  std::string trimmed(strutil::TrimSpace(code));
  if (trimmed.empty())
    return DesktopError(kSignInName, DesktopInvalid(kSignInName, "enter the code from the email"));
  auto registry = SignInRegistry(ctx);
  if (!registry.ok()) return DesktopError(kSignInName, registry.error());
  auto store = SignInStore();
  if (!store.ok()) return DesktopError(kSignInName, store.error());
  // The outcome is wrapped without a test, so this relies on DesktopError passing an empty error
  // through as success.
  return DesktopError(kSignInName, SaveStepUpCode(ctx, StepUpCodes(), *store, *registry, trimmed));
}

// Either resumes a prepared rotation, which takes no other input, or starts a new one. For a new
// one the meaning of the passwords depends on whether the vault already stores a recovery bundle,
// which is known only after opening it, so the password checks are split around that point.
Result<DesktopRotatedRecovery> DesktopSync::RotateRecovery(
    const ctx::Context& ctx, const DesktopRotateRecoveryRequest& req) {
  auto fail = [](const Error& e) { return DesktopError(kRotateName, e); };
  if (req.Resume && (!req.Password.empty() || !req.NewPassword.empty() || !req.KitPath.empty() ||
                     req.ChangePassword))
    return fail(DesktopInvalid(kRotateName,
                               "resuming sends the rotation already prepared; it takes no "
                               "password or kit file"));
  // With a password change the current password may be missing for now, because a vault without a
  // bundle has none to give.
  if (!req.Resume && req.Password.empty() && !req.ChangePassword)
    return fail(DesktopInvalid(kRotateName, "enter the vault password"));
  if (req.ChangePassword)
    if (Error e = CheckNewPassword(kRotateName, req.NewPassword)) return fail(e);
  auto o = Open(ctx, kRotateName);
  if (!o.ok()) return fail(o.error());
  if (Error e = Ops().ensureRecoverySignIn(ctx, SignInRequest{}, o->sync.cfg.RegistryURL))
    return fail(e);
  secretsync::RotateRecoveryOptions ro;
  // The guards are bound before the fields are filled, so each later return wipes them.
  zvv1::WipeOnExit passwordWiped{ro.Password}, newPasswordWiped{ro.NewPassword};
  ro.LockWait = kDesktopLockWait;
  ro.Resume = req.Resume;
  DesktopRotatedRecovery out;
  std::optional<KitFile> kit;
  if (!req.Resume) {
    auto claimed = DesktopKit(kRotateName, req.KitPath);
    if (!claimed.ok()) return fail(claimed.error());
    kit = std::move(claimed).value();
    auto stored = secretsync::RecoveryBundleStored(ctx, *o->sync.engine);
    if (!stored.ok()) return fail(stored.error());
    // Without a stored bundle there is no earlier password to prove, so the one supplied becomes
    // the vault password.
    out.FirstBundle = !*stored;
    if (out.FirstBundle) {
      ro.FirstBundle = true;
      ro.Password = req.ChangePassword ? req.NewPassword : req.Password;
      // The plain password field is about to become the vault password and so must meet the rules
      // for a new one. With a password change, the new password already passed them at the top.
      if (!req.ChangePassword)
        if (Error e = CheckNewPassword(kRotateName, ro.Password)) return fail(e);
    } else {
      // Catches the case let through earlier: a request with only a new password, for a vault that
      // turns out to have a bundle.
      if (req.Password.empty())
        return fail(DesktopInvalid(kRotateName, "enter the current vault password"));
      ro.Password = req.Password;
      if (req.ChangePassword) ro.NewPassword = req.NewPassword;
    }
    // The kit is declared outside this block because the callback runs during the rotation below,
    // and the kit is asked afterwards whether it was written.
    ro.WriteKit = DeliverDesktopKit(*kit);
  }
  secretsync::RotateRecoveryResult res;
  if (Error e = secretsync::RotateRecovery(ctx, *o->sync.engine, ro, res)) return fail(e);
  out.BundleSeq = res.BundleSeq;
  out.MembershipSeq = res.MembershipSeq;
  // A resumed rotation has no kit here, so its path stays empty.
  if (kit && kit->Written()) out.KitPath = kit->Path();
  return out;
}

// The request must give either the current recovery key or ask for a new one, never both and never
// neither, and the password is needed each time. These checks and the decoding of the key come
// before the vault is opened.
Result<DesktopRotatedDevice> DesktopSync::RotateDeviceKeys(const ctx::Context& ctx,
                                                           const DesktopRotateDeviceRequest& req) {
  auto fail = [](const Error& e) { return DesktopError(kDeviceRotateName, e); };
  auto invalid = [&](std::string text) {
    return fail(DesktopInvalid(kDeviceRotateName, std::move(text)));
  };
  if (req.Password.empty())
    return invalid("rotating reseals the recovery bundle: enter the vault password");
  // The view points into the request, which outlives it.
  std::string_view keyText = strutil::TrimSpace(req.RecoveryKey);
  if (req.NewRecoveryKey && !keyText.empty())
    return invalid("a new recovery key replaces the current one; leave the current key empty");
  if (!req.NewRecoveryKey && keyText.empty())
    return invalid("enter the current recovery key, or choose a new one");
  if (!req.NewRecoveryKey && !req.KitPath.empty())
    return invalid("a kit file is written only with a new recovery key");
  secretsync::RotateDeviceOptions ro;
  WipeKeyOnExit keyWiped{ro.RecoveryKey};
  if (!req.NewRecoveryKey) {
    auto key = DecodeRecoveryKeyText(kDeviceRotateName, keyText);
    if (!key.ok()) return fail(key.error());
    ro.RecoveryKey = std::move(key).value();
  }
  ro.Password = req.Password;
  zvv1::WipeOnExit passwordWiped{ro.Password};
  ro.NewRecoveryKey = req.NewRecoveryKey;
  // Resuming skips none of the checks above: password and key choice are required again, unlike in
  // RotateRecovery.
  ro.Resume = req.Resume;
  ro.LockWait = kDesktopLockWait;

  auto o = Open(ctx, kDeviceRotateName);
  if (!o.ok()) return fail(o.error());
  const secretsync::Config& cfg = o->sync.cfg;
  if (Error e = Ops().ensureRecoverySignIn(ctx, SignInRequest{}, cfg.RegistryURL)) return fail(e);
  std::optional<KitFile> kit;
  // A file is claimed only for a new key, since keeping the current one leaves no new kit to
  // deliver.
  if (req.NewRecoveryKey) {
    auto claimed = DesktopKit(kDeviceRotateName, req.KitPath);
    if (!claimed.ok()) return fail(claimed.error());
    kit = std::move(claimed).value();
    ro.WriteKit = DeliverDesktopKit(*kit);
  }
  auto staging = secretsync::OpenStagingKeystore(Ops().openKeystore, kDeviceRotateName, o->env, cfg);
  if (!staging.ok()) return fail(staging.error());
  ro.Staging = *staging;
  ro.NewTransport = Ops().vaultLink(cfg.RegistryURL, cfg.VaultOrigin).factory;
  secretsync::RotateDeviceResult res;
  // A stopped rotation keeps its staging keys for the resume.
  if (Error e = secretsync::RotateDevice(ctx, *o->sync.engine, ro, res)) return fail(e);
  // Reached only after a completed rotation, when the staging keys are no longer needed for a
  // resume.
  secretsync::RemoveUnusedStagingDir(ctx, o->env.dir, staging->get());
  DesktopRotatedDevice out;
  out.OldDeviceID = res.OldDeviceID;
  out.DeviceID = res.DeviceID;
  out.KeyEpoch = res.KeyEpoch;
  out.NeedsRotateCount = static_cast<int>(res.NeedsRotate.size());
  out.NeedsRotateRefs = res.NeedsRotateRefs;
  if (kit && kit->Written()) out.KitPath = kit->Path();
  return out;
}

// Two kit files can take part: RecoveryKitFile is an existing one that is read for the vault, its
// origin and perhaps its key, and KitPath is the new one written by this recovery.
Result<DesktopRecovered> DesktopSync::Recover(const ctx::Context& ctx,
                                              const DesktopRecoverRequest& req) {
  auto fail = [](const Error& e) { return DesktopError(kRecoverName, e); };
  if (Error e = CheckRecoverRequest(req)) return fail(e);
  auto env = Env(ctx, kRecoverName);
  if (!env.ok()) return fail(env.error());
  std::string kitFile(strutil::TrimSpace(req.RecoveryKitFile));
  std::string vaultID(strutil::TrimSpace(req.VaultID));
  // A relative path would depend on the working directory of this process.
  if (!kitFile.empty() && !std::filesystem::path(kitFile).is_absolute())
    return fail(DesktopInvalid(kRecoverName, "give the recovery kit file as a full path"));
  // Without a kit file this stays empty, so the origin is empty too and the target has to be found
  // by other means, such as the vault ID.
  ParsedKit named;
  if (!kitFile.empty()) {
    auto read = ReadRecoveryKitFile("recovery kit", kitFile);
    if (!read.ok()) return fail(read.error());
    named = std::move(read).value();
  }
  // The origin the kit names is the one asked for, as --vault-origin would
  // be for the command.
  std::string origin = named.origin;
  // The origin was copied out first because the parsed kit is moved away in this call.
  auto target = ResolveRecoverTarget(ctx, *env, std::move(named), vaultID, origin);
  if (!target.ok()) return fail(target.error());
  if (Error e = Ops().ensureRecoverySignIn(ctx, SignInRequest{}, target->registry)) return fail(e);
  // The sign-in comes first, so a failure there ends the recovery before a kit file is claimed.
  auto kit = DesktopKit(kRecoverName, req.KitPath);
  if (!kit.ok()) return fail(kit.error());

  secretsync::RecoverOptions ro;
  WipeKeyOnExit keyWiped{ro.RecoveryKey};
  zvv1::WipeOnExit passwordWiped{ro.Password}, newPasswordWiped{ro.NewPassword};
  if (req.Use == "recovery-key") {
    std::string_view keyText = strutil::TrimSpace(req.RecoveryKey);
    // A typed key wins over the one in the kit file. The view may now point into the target, which
    // lives until the function returns.
    if (keyText.empty()) keyText = target->kit.key;
    if (keyText.empty())
      return fail(DesktopInvalid(kRecoverName,
                                 "enter the recovery key, or choose a kit file that holds it"));
    auto key = DecodeRecoveryKeyText(kRecoverName, keyText);
    if (!key.ok()) return fail(key.error());
    ro.RecoveryKey = std::move(key).value();
  } else {
    ro.Password = req.Password;
  }
  // May be empty only when recovering by password; the request check has already insisted on it
  // for a recovery key.
  ro.NewPassword = req.NewPassword;
  ro.RemoveOthers = req.RemoveOthers;
  ro.Keep = req.Keep;
  ro.WriteKit = DeliverDesktopKit(*kit);
  secretsync::RecoverResult res;
  Error err = RecoverOnto(ctx, SilentSyncRequest(ctx, kRecoverName), *env, *target, ro, res);
  // Once the recovery itself completed, a failure of the first sync after
  // it does not undo it: the page learns of it from ChangesSent.
  if (err && !res.Completed) return fail(err);
  // An error may still be set at this point, so the fields come from the completed recovery, and
  // the error goes only into ChangesSent.
  DesktopRecovered out;
  out.VaultID = res.VaultID;
  out.DeviceID = res.DeviceID;
  out.RemovedDevices = res.Removed;
  out.KeyEpoch = res.KeyEpoch;
  out.ItemsRestored = res.Restored;
  out.NeedsRotateCount = static_cast<int>(res.NeedsRotate.size());
  out.NeedsRotateRefs = res.NeedsRotateRefs;
  if (kit->Written()) out.KitPath = kit->Path();
  out.ChangesSent = RecoveryChangesSent(static_cast<bool>(err), res);
  return out;
}

}  // namespace zv::secretscmd
