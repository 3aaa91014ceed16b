/*
 * Restores a synced vault onto this device, or cancels a recovery that stopped part way.
 * RunRecoverCmd reads the flags once and hands them to CancelSyncRecover or RunSyncRecover. The
 * latter settles the vault, the confirmation, the sign-in, the kit's destination and the secrets,
 * in that order, before RecoverOnto opens the store and keystore and calls secretsync::Recover.
 * The engine hands the new kit back through the WriteKit callback while it runs. What it did is
 * copied into SyncRecoverVM and rendered first; an error or an item needing attention then sets
 * the exit code.
 */
#include "commands/secretscmd/sync_recover.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_enable.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/remediation.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kRecoverName = "secrets sync recover";

struct RecoverFlags {
  std::string kitFile, vaultID, use, passwordFile, recoveryKeyFile, newPasswordFile, kitOut,
      vaultOrigin;
  // These defaults match the registered flags: the other devices are removed unless the user says
  // otherwise.
  bool removeOthers = true, cancel = false;
  std::vector<std::string> keep;
};

Error Refuse(int code, std::string text) {
  return SyncErrorText(kRecoverName, code, "", std::move(text));
}

// For display only. An ID shorter than eight characters comes back whole.
std::string Short(const std::string& id) { return id.substr(0, 8); }

Result<RecoverFlags> ReadRecoverFlags(Command& cmd) {
  RecoverFlags o;
  // Pairs each text flag with the field it fills; reading stops at the first flag that fails.
  for (auto [name, to] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"recovery-kit", &o.kitFile},
           {"vault-id", &o.vaultID},
           {"use", &o.use},
           {"password-file", &o.passwordFile},
           {"recovery-key-file", &o.recoveryKeyFile},
           {"new-password-file", &o.newPasswordFile},
           {"recovery-kit-out", &o.kitOut},
           {"vault-origin", &o.vaultOrigin}})
    if (Error e = ReadTextFlag(cmd, name, *to)) return e;
  if (Error e = ReadBoolFlag(cmd, "remove-others", o.removeOthers)) return e;
  if (Error e = ReadBoolFlag(cmd, "cancel", o.cancel)) return e;
  auto keep = cmd.Flags().GetStringArray("keep");
  if (!keep.ok()) return CommandError(keep.error(), 2);
  o.keep = *keep;
  return o;
}

// Rejects contradictory options before anything is looked up or asked. Since --use defaults to
// password, --recovery-key-file given alone is refused with code 2 rather than quietly ignored.
Error CheckRecoverFlags(const RecoverFlags& o) {
  if (o.use != "password" && o.use != "recovery-key")
    return Refuse(2, "--use must be password or recovery-key");
  if (o.use == "password" && !o.recoveryKeyFile.empty())
    return Refuse(2, "--recovery-key-file needs --use recovery-key");
  if (o.use == "recovery-key" && !o.passwordFile.empty())
    return Refuse(2, "--password-file needs --use password");
  if (!o.keep.empty() && !o.removeOthers) return Refuse(2, "--keep needs --remove-others");
  for (const std::string& id : o.keep)
    if (zvv1::ValidateID(id)) return Refuse(2, "--keep takes full device IDs");
  // Each of these options accepts - for standard input, so they are checked together: the stream
  // can supply only one secret.
  return RefuseSharedStdin(kRecoverName, {{"--password-file", o.passwordFile},
                                          {"--recovery-key-file", o.recoveryKeyFile},
                                          {"--new-password-file", o.newPasswordFile}});
}

Result<RecoverTarget> ResolveCommandTarget(Command& cmd, const SyncEnv& env,
                                           const RecoverFlags& o) {
  // Stays empty without --recovery-kit; ResolveRecoverTarget then depends on --vault-id for the
  // vault.
  ParsedKit kit;
  if (!o.kitFile.empty()) {
    ZV_ASSIGN_OR_RETURN(kit, ReadRecoveryKitFile("--recovery-kit", o.kitFile));
  }
  return ResolveRecoverTarget(cmd.Context(), env, std::move(kit), o.vaultID, o.vaultOrigin);
}

// Fills ro with one way to open the vault, plus a new password where one is needed. For the
// recovery key, a named file wins over the kit's key, and the prompt is used only when neither
// exists: with --use recovery-key and a kit that holds a key, nothing is asked for the key and the
// kit's text is decoded. On an error ro may be partly filled, so the caller must have its wiping
// in place before calling.
Error ReadRecoverSecrets(const Console& con, const RecoverTarget& t, const RecoverFlags& o,
                         secretsync::RecoverOptions& ro) {
  if (o.use == "password") {
    ZV_ASSIGN_OR_RETURN(ro.Password, ReadSecretInput(con, kRecoverName, o.passwordFile,
                                                     CurrentVaultPasswordInput()));
  } else if (!o.recoveryKeyFile.empty() || t.kit.key.empty()) {
    ZV_ASSIGN_OR_RETURN(ro.RecoveryKey, ReadRecoveryKey(con, kRecoverName, o.recoveryKeyFile));
  } else {
    ZV_ASSIGN_OR_RETURN(ro.RecoveryKey, DecodeRecoveryKeyText(kRecoverName, t.kit.key));
  }
  // Opening with the recovery key always sets a new password; opening with the password sets one
  // only when --new-password-file is given.
  if (o.use == "recovery-key" || !o.newPasswordFile.empty()) {
    ZV_ASSIGN_OR_RETURN(ro.NewPassword,
                        ReadSecretInput(con, kRecoverName, o.newPasswordFile, NewPasswordInput()));
  }
  return {};
}

void WipeRecoverSecrets(secretsync::RecoverOptions& ro) {
  Wipe(ro.Password);
  Wipe(ro.NewPassword);
  if (ro.RecoveryKey) Wipe(*ro.RecoveryKey);
}

// Takes failed apart from res because a recovery can complete and still return an error, and
// changes_sent must be false in that case.
SyncRecoverVM NewSyncRecoverVM(const KitFile& kit, bool failed,
                               const secretsync::RecoverResult& res) {
  SyncRecoverVM vm;
  vm.vaultID = res.VaultID;
  vm.deviceID = res.DeviceID;
  vm.removed = res.Removed;
  vm.keyEpoch = res.KeyEpoch;
  vm.restored = res.Restored;
  // The count covers every affected secret, while refs may name fewer; NeedsRotateLines prints the
  // difference.
  vm.needsRotate = res.NeedsRotate.size();
  vm.refs = res.NeedsRotateRefs;
  for (const auto& a : res.Report_.Attention) vm.attention.push_back(SyncItem::From(a));
  // The path is set only when this run wrote the file. Together with kitShown it lets Lines tell a
  // written kit, a shown kit and one handed out by an earlier run apart.
  if (kit.Written()) vm.recoveryKitPath = kit.Path();
  vm.kitShown = kit.Shown();
  vm.completed = res.Completed;
  vm.changesSent = RecoveryChangesSent(failed, res);
  return vm;
}

// A resumed run given the same --recovery-kit-out as the run that wrote
// the kit: the file is kept, not claimed again. Should the recovery still
// have a kit to hand out, its writer refuses rather than lose it.
std::optional<Result<KitDestination>> ResumedKitDestination(const RecoverTarget& t,
                                                            const RecoverFlags& o) {
  // No value means the usual NewKitDestination route applies, not that something failed. It is
  // returned for a fresh recovery, for no --recovery-kit-out, and for a path that does not exist
  // or cannot be examined.
  if (!t.resumed || o.kitOut.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(o.kitOut, ec)) return std::nullopt;
  KitDestination d;
  d.kit = KitFile(kRecoverName);
  // An unclaimed kit with show off is the combination WriteKit checks for before it refuses to
  // deliver.
  d.show = false;
  return Result<KitDestination>(std::move(d));
}

// Without vm there is nothing to render and err holds the reason. With vm the recovery completed,
// and err may still hold a later failure to report after the result.
struct RecoverRun {
  std::optional<SyncRecoverVM> vm;
  secretsync::Report report;
  Error err;
};

// --- --cancel ---

class SyncRecoverCancelVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.sync.recover"; }
  json::Value Data() const override {
    json::Object o;
    o.Set("status", "cancelled");
    o.Set("vault_id", cancelled.VaultID);
    o.Set("device_id", cancelled.DeviceID);
    o.Set("device_added", cancelled.Added);
    return o;
  }
  std::vector<std::string> Lines() const override {
    std::vector<std::string> out = {fmt::format(
        "recovery of vault {} cancelled; this device's new keys and sync state were deleted",
        cancelled.VaultID)};
    // The server side may already know this device even though its local keys are gone. The text
    // gives the full ID in the command to run, because the short form is only for reading.
    if (cancelled.Added)
      out.push_back(fmt::format(
          "device {} had already been added to the vault: the next `zv secrets sync recover` "
          "removes it with the other devices, or remove it with `zv secrets devices remove {}` "
          "on a device that syncs",
          Short(cancelled.DeviceID), cancelled.DeviceID));
    return out;
  }
  secretsync::PendingRecovery cancelled;
};

// Throws away the recovery pending here, so that another one (or a join, or
// a new vault) can start; it never touches a home that already syncs.
Result<secretsync::PendingRecovery> CancelSyncRecover(Command& cmd, const RecoverFlags& o) {
  ZV_TRY_STATUS(RefuseAgent(cmd, kRecoverName));
  if (!o.kitFile.empty() || !o.passwordFile.empty() || !o.recoveryKeyFile.empty() ||
      !o.newPasswordFile.empty() || !o.kitOut.empty() || !o.keep.empty())
    return Refuse(2, "--cancel takes no other option but --vault-id");
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  // The pending record decides whether there is anything to cancel, and it also supplies the vault
  // and install IDs used below.
  auto pending = secretsync::ReadPendingRecovery(cmd.Context(), env.dir, Ops().now());
  if (!pending.ok()) return SyncError(kRecoverName, 5, "", pending.error());
  if (!*pending) {
    auto join = secretsync::ReadPendingJoin(cmd.Context(), env.dir, Ops().now());
    // Only improves the message: a failure to read the join is not reported and falls through to
    // the plain refusal.
    if (join.ok() && *join)
      return Refuse(3, "there is no recovery in progress on this device; a join is, and `zv secrets "
                       "devices add --cancel` cancels it");
    return Refuse(3, "there is no recovery in progress on this device");
  }
  // With --cancel, --vault-id selects nothing; it is a guard, and a vault other than the pending
  // one is refused before any key is touched.
  if (!o.vaultID.empty() && o.vaultID != (*pending)->VaultID)
    return Refuse(2, fmt::format("the recovery in progress on this device is of vault {}, not of "
                                 "--vault-id {}",
                                 (*pending)->VaultID, secrets::EscapeDisplayText(o.vaultID)));
  // The file keystore is sealed to the store's file vault, opened here.
  auto store = OpenSyncStore(cmd.Context(), SyncRequest(cmd, kRecoverName), env);
  if (!store.ok()) return store.error();
  // Opened with the install ID of the pending recovery, so that the keys being cancelled are the
  // ones that attempt made.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<keystore::Keystore> keys,
                      OpenInstallKeystore(Ops().openKeystore, kRecoverName, env, env.target.KeystoreBackend,
                                          (*pending)->InstallID, env.dir));
  secretsync::PendingRecovery cancelled;
  if (Error e = secretsync::CancelRecovery(cmd.Context(), env.dir, *keys, Ops().now(), cancelled))
    return ClassifySyncError(kRecoverName, e);
  return cancelled;
}

RecoverRun RunSyncRecover(Command& cmd, const flags::UniversalFlags& uf, const RecoverFlags& o) {
  RecoverRun out;
  // Moves out into the return value, so each use must return at once; out is not to be read
  // afterwards.
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return std::move(out);
  };
  if (Error e = RefuseAgent(cmd, kRecoverName)) return fail(e);
  if (Error e = CheckRecoverFlags(o)) return fail(e);
  auto env = ResolveSyncEnv(cmd);
  if (!env.ok()) return fail(env.error());
  auto target = ResolveCommandTarget(cmd, *env, o);
  if (!target.ok()) return fail(target.error());
  Console con = ConsoleOf(cmd);
  std::string question =
      o.removeOthers
          ? fmt::format("Recover vault {} onto this device and remove its other devices?",
                        target->vaultID)
          : fmt::format("Recover vault {} onto this device?", target->vaultID);
  // Asked once the vault is known, so the question can name it, and ahead of the sign-in and the
  // secret prompts, so declining costs neither.
  if (Error e = ConfirmOnTerminal(con, kRecoverName, uf, question)) return fail(e);
  if (Error e = Ops().ensureRecoverySignIn(cmd.Context(), SignInFor(cmd), target->registry))
    return fail(ClassifySyncError(kRecoverName, e));
  // Tells NewKitDestination that one of the secrets will be taken from standard input.
  bool readsStdin = o.passwordFile == "-" || o.recoveryKeyFile == "-" || o.newPasswordFile == "-";
  auto dest = ResumedKitDestination(*target, o);
  if (!dest) dest = NewKitDestination(con, kRecoverName, uf, o.kitOut, readsStdin);
  // The destination is settled before any secret is read, so a bad --recovery-kit-out stops the
  // run before a password is typed.
  if (!dest->ok()) return fail(dest->error());

  secretsync::RecoverOptions ro;
  ro.RemoveOthers = o.removeOthers;
  ro.Keep = o.keep;
  // Called from inside the recovery with the new kit. It refers to con, dest, uf and o in this
  // frame, so ro must not be used after this function returns. An error returned here goes back to
  // the engine.
  ro.WriteKit = [&](const secretsync::RecoveryKit& k) -> Error {
    if (!(*dest)->kit.Claimed() && !(*dest)->show)
      return Refuse(4, fmt::format("--recovery-kit-out {} already exists and this run has a new "
                                   "kit to hand out; name a new file",
                                   o.kitOut));
    return (*dest)->kit.Deliver(con, (*dest)->show, uf.JSON, k);
  };
  // Declared after ro and before the secrets are read, so its destructor wipes them on every later
  // return, including when the second of two secrets cannot be read.
  struct Wiped {
    secretsync::RecoverOptions& o;
    ~Wiped() { WipeRecoverSecrets(o); }
  } wiped{ro};
  if (Error e = ReadRecoverSecrets(con, *target, o, ro)) return fail(e);
  secretsync::RecoverResult res;
  Error err = RecoverOnto(cmd.Context(), SyncRequest(cmd, kRecoverName), *env, *target, ro, res);
  Error classified = ClassifySyncError(kRecoverName, err);
  // A failure after the recovery completed still shows what it did.
  if (err && !res.Completed) return fail(classified);
  // Receives the raw error as a flag: a completed recovery with a later failure is still shown,
  // but with changes_sent false.
  out.vm = NewSyncRecoverVM((*dest)->kit, static_cast<bool>(err), res);
  out.report = res.Report_;
  if (Error e = HoldAttention(classified, out.err)) out.err = e;
  return out;
}

Error RunRecoverCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto o = ReadRecoverFlags(cmd);
  if (!o.ok()) return EmitSyncError(*r, uf, kRecoverName, o.error());
  if (o->cancel) {
    auto cancelled = CancelSyncRecover(cmd, *o);
    if (!cancelled.ok()) return EmitSyncError(*r, uf, kRecoverName, cancelled.error());
    SyncRecoverCancelVM vm;
    vm.cancelled = *cancelled;
    return r->Render(vm);
  }
  RecoverRun run = RunSyncRecover(cmd, uf, *o);
  // No view model means the recovery did not complete, so only the error is emitted and none of
  // the advice below applies.
  if (!run.vm) return EmitSyncError(*r, uf, kRecoverName, run.err);
  if (!uf.JSON) {
    int code = run.err ? SyncExitCode(run.err) : 0;
    // Limited to the outcomes where running sync again is the next step: success, an unavailable
    // server (11) and items needing attention (12). With another code, such as 13 for an integrity
    // alarm, the error speaks for itself.
    if (run.vm->completed && !run.vm->changesSent && (code == 0 || code == 11 || code == 12))
      (void)cmd.ErrOrStderr().Write(
          "The recovery finished, but this device's own changes were not all sent; resolve what "
          "is listed below, then run `zv secrets sync now`.\n");
    if (o->removeOthers)
      (void)cmd.ErrOrStderr().Write(
          "Sign out every other zv-web session of this account, so removed devices cannot mint "
          "new vault tokens.\n");
  }
  // The result comes before the error, since it may hold the new kit's path and the removed
  // devices, which the user needs even when a later step failed.
  if (Error e = r->Render(*run.vm)) return e;
  if (run.err) return EmitSyncError(*r, uf, kRecoverName, run.err);
  return AttentionExit(kRecoverName, run.report);
}

}  // namespace

// Reads and parses a kit file. The raw text holds the recovery key, so it is wiped both when it is
// over the limit and after parsing, before the caller learns whether the parse succeeded.
Result<ParsedKit> ReadRecoveryKitFile(std::string_view flag, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string text, ReadSmallSecretFile(kRecoverName, flag, path));
  if (text.size() > kSecretInputLimit) {
    Wipe(text);
    return Refuse(2, "the recovery kit file is too large");
  }
  auto kit = ParseRecoveryKit(kRecoverName, text);
  Wipe(text);
  return kit;
}

// Works out which vault, install ID, registry and origin the recovery uses, from one of three
// states. A home with a sync config is accepted only if a recovery is pending and the config names
// the same vault; one with just a pending recovery continues it; a fresh one gets a new install
// ID. For example, a config for vault V with nothing pending is refused with code 4, while the
// same config with a pending recovery is resumed.
Result<RecoverTarget> ResolveRecoverTarget(const ctx::Context& ctx, const SyncEnv& env,
                                           ParsedKit kit, const std::string& vault_id,
                                           const std::string& vault_origin) {
  RecoverTarget t;
  t.kit = std::move(kit);
  // The kit and the flag may both name the vault, but they must agree; after this either can
  // supply it.
  if (!vault_id.empty() && !t.kit.vaultID.empty() && vault_id != t.kit.vaultID)
    return Refuse(2, "--vault-id differs from the vault the recovery kit names");
  t.vaultID = vault_id.empty() ? t.kit.vaultID : vault_id;
  if (t.vaultID.empty() || zvv1::ValidateID(t.vaultID))
    return Refuse(2, "name the vault with --recovery-kit <file> or --vault-id <id>");
  auto cfg = secretsync::ReadConfig(env.dir);
  if (!cfg.ok()) return SyncError(kRecoverName, 5, "", cfg.error());
  auto pending = secretsync::ReadPendingRecovery(ctx, env.dir, Ops().now());
  if (!pending.ok()) return SyncError(kRecoverName, 5, "", pending.error());
  // Tells ResumedKitDestination that an existing kit file may come from the earlier run.
  t.resumed = *pending && (*pending)->VaultID == t.vaultID;
  if (*cfg) {
    bool resumed = *pending && (*cfg)->VaultID == t.vaultID;
    if (!resumed)
      return Refuse(4, "sync is already set up on this device; recover onto a fresh device or "
                       "Zolvane home");
    // A resumed run keeps the saved registry and origin; the vault_origin argument is not
    // consulted here.
    t.installID = (*cfg)->InstallID;
    t.registry = (*cfg)->RegistryURL;
    t.vaultOrigin = (*cfg)->VaultOrigin;
  } else {
    t.registry = registryurl::Resolve("");
    ZV_ASSIGN_OR_RETURN(t.vaultOrigin, SyncVaultOrigin(kRecoverName, t.registry, vault_origin));
    // One recovery at a time: a pending one for another vault has to be finished or cancelled
    // first.
    if (*pending && (*pending)->VaultID != t.vaultID)
      return Refuse(2, fmt::format("a recovery of vault {} is in progress on this device; finish it "
                                   "with `zv secrets sync recover --vault-id {}`, or cancel it with "
                                   "`zv secrets sync recover --cancel`",
                                   (*pending)->VaultID, (*pending)->VaultID));
    if (*pending) {
      // Reusing the install ID opens the same keystore the stopped attempt used, instead of
      // starting a second set of keys.
      t.installID = (*pending)->InstallID;
    } else {
      auto id = keystore::NewInstallID();
      if (!id.ok()) return SyncError(kRecoverName, 5, "", id.error());
      t.installID = *id;
    }
  }
  // Checked after all branches, because the origin may come from the config or the environment. A
  // kit without an origin line skips the check.
  if (!t.kit.origin.empty() && t.kit.origin != t.vaultOrigin)
    return Refuse(2, "the recovery kit names another vault origin than this environment's; run "
                     "from the environment it was made in");
  return t;
}

// Opens the store and keystore, completes ro from the target and runs the recovery. The caller
// sets the secrets, the kit writer and the removal choice in ro beforehand and wipes the secrets
// afterwards. res may describe a completed recovery even when an error is returned.
Error RecoverOnto(const ctx::Context& ctx, const OpenRequest& req, SyncEnv& env,
                  const RecoverTarget& t, secretsync::RecoverOptions& ro,
                  secretsync::RecoverResult& res) {
  // Opened before the keystore, because a file keystore is sealed to this store's vault.
  auto store = OpenSyncStore(ctx, req, env);
  if (!store.ok()) return store.error();
  auto keys =
      OpenInstallKeystore(Ops().openKeystore, kRecoverName, env, env.target.KeystoreBackend, t.installID, env.dir);
  if (!keys.ok()) return keys.error();
  VaultLink link = Ops().vaultLink(t.registry, t.vaultOrigin);
  ro.InstallID = t.installID;
  ro.VaultOrigin = t.vaultOrigin;
  ro.RegistryURL = t.registry;
  ro.VaultID = t.vaultID;
  ro.Dir = env.dir;
  // A borrowed pointer: the store is destroyed when this function returns, so ro.Store is valid
  // only until then.
  ro.Store = store->get();
  ro.Target = env.target;
  ro.Keys = *keys;
  ro.NewTransport = link.factory;
  ro.ResolveAccount = link.account;
  std::unique_ptr<secretsync::Engine> engine;
  Error err = secretsync::Recover(ctx, ro, engine, res);
  // Closed while the store and keystore are still open. The result of Close is dropped so that the
  // caller sees the recovery's own error.
  if (engine) (void)engine->Close();
  return err;
}

// Only two attention codes count as unsent changes. A completed run listing push_refused gives
// false; one whose items all carry other codes gives true, though they are still listed for the
// user.
bool RecoveryChangesSent(bool failed, const secretsync::RecoverResult& res) {
  if (!res.Completed || failed) return false;
  for (const auto& a : res.Report_.Attention)
    if (a.Code == "rekey_pending" || a.Code == "push_refused") return false;
  return true;
}

// Reads the lines that start with a known label and skips all other text. Labels are matched
// exactly, lower case included, after trimming: "  vault id:  X " yields X. A repeated label
// overwrites the earlier value. Only the vault ID is required; origin and key may be left empty
// for the callers to handle.
Result<ParsedKit> ParseRecoveryKit(std::string_view label, std::string_view text) {
  ParsedKit k;
  for (std::string_view line : strutil::Split(text, "\n")) {
    line = strutil::TrimSpace(line);
    auto value = [&](std::string_view prefix, std::string& to) {
      if (line.substr(0, prefix.size()) != prefix) return false;
      to = std::string(strutil::TrimSpace(line.substr(prefix.size())));
      return true;
    };
    if (value("vault origin:", k.origin)) continue;
    if (value("vault id:", k.vaultID)) continue;
    value("recovery key:", k.key);
  }
  if (k.vaultID.empty() || zvv1::ValidateID(k.vaultID))
    return SyncErrorText(label, 2, "", "the recovery kit file names no valid vault id");
  return k;
}

// count is the total and names the part known on this device: 5 with 3 names lists three and ends
// with "and 2 not stored on this device".
std::vector<std::string> NeedsRotateLines(size_t count, const std::vector<std::string>& names) {
  if (count == 0) return {"no synced secret needs rotating at its provider"};
  std::vector<std::string> out = {fmt::format(
      "rotate these {} secret(s) at their provider; the removed device could read them:", count)};
  for (const std::string& n : names) out.push_back("  " + secrets::EscapeDisplayText(n));
  // Also guards the subtraction, which is unsigned and would wrap if there were more names than
  // the count.
  if (names.size() < count)
    out.push_back(fmt::format("  and {} not stored on this device", count - names.size()));
  return out;
}

json::Value SyncRecoverVM::Data() const {
  json::Object o;
  o.Set("vault_id", vaultID);
  o.Set("device_id", deviceID);
  json::Array rm;
  for (const std::string& id : removed) rm.push_back(json::Value(id));
  // Present even when empty, unlike recovery_kit_path and attention, which are left out when there
  // is nothing to report. IDs are given in full here, while Lines shortens them.
  o.Set("removed_devices", std::move(rm));
  o.Set("key_epoch", keyEpoch);
  o.Set("items_restored", restored);
  o.Set("needs_rotate_count", static_cast<int64_t>(needsRotate));
  if (!recoveryKitPath.empty()) o.Set("recovery_kit_path", recoveryKitPath);
  if (!attention.empty()) {
    json::Array items;
    for (const SyncItem& i : attention) items.push_back(i.ToJSON());
    o.Set("attention", std::move(items));
  }
  o.Set("changes_sent", changesSent);
  return o;
}

std::vector<std::string> SyncRecoverVM::Lines() const {
  std::vector<std::string> out = {fmt::format("recovered vault {} as device {}; {} secret(s) restored",
                                              vaultID, Short(deviceID), restored)};
  for (const std::string& id : removed) out.push_back("removed device " + Short(id));
  // The epoch and rotation lines are printed only if a device was removed or a secret needs
  // rotating, so a plain restore stays short.
  if (!removed.empty() || needsRotate > 0) {
    out.push_back(fmt::format("vault key rotated to epoch {}", keyEpoch));
    for (std::string& l : NeedsRotateLines(needsRotate, refs)) out.push_back(std::move(l));
  }
  if (!recoveryKitPath.empty())
    out.push_back("new recovery kit: " + recoveryKitPath + "; the old kit no longer works");
  else if (kitShown)
    out.push_back("the old recovery kit no longer works; keep the new one shown above");
  else
    out.push_back("the old recovery kit no longer works; keep the new one an earlier run handed out");
  for (const SyncItem& i : attention)
    out.push_back("needs attention: " + secrets::EscapeDisplayText(i.code) + " " + i.Label());
  return out;
}

// Builds the command; its flags and help are added in the prepare callback, which has to run
// before RunRecoverCmd reads a flag.
std::unique_ptr<Command> NewSyncRecoverCmd() {
  auto cmd = NewLeaf("recover", "Restore the vault on this device with the vault password or recovery key");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunRecoverCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Restore the vault on a fresh device with the vault password or recovery key, remove lost "
        "devices, rotate the vault key and issue a new recovery key. Revoke your other zv-web "
        "sessions first. The vault comes from --recovery-kit or --vault-id; its origin must be "
        "this environment's vault origin. --use recovery-key opens the vault with the recovery key "
        "(from --recovery-key-file, the kit, or a prompt) and then needs a new password. Every "
        "other device is removed unless --remove-others=false or --keep names it. Run again after "
        "it stopped to resume. A bundle behind the vault key is refused: finish the stopped "
        "removal with `zv secrets devices remove --resume` on a device that still syncs, then "
        "recover again. Needs an email sign-in; an API-key sign-in asks for an emailed code in a "
        "terminal. A first attempt that stops before this device was added to the vault (a vault id "
        "that holds no recovery bundle, a server that cannot be reached) leaves nothing behind. "
        "--cancel throws away a recovery that stopped later, before it turned sync on: this "
        "device's new keys and sync state. Refused when an AI agent runs it.";
    spec.Examples = {
        "zv secrets sync recover --recovery-kit ./vault-recovery-kit.txt --recovery-kit-out "
        "./new-kit.txt",
        "zv secrets sync recover --recovery-kit ./kit.txt --use recovery-key --new-password-file "
        "./pw.txt --recovery-kit-out ./new-kit.txt --yes",
        "zv secrets sync recover --cancel"};
    spec.Effects =
        "Creates this device's keys, enrolls it with the recovery signing key, downloads and "
        "applies the vault to the local store, removes the other devices, rotates the vault key "
        "and the recovery key, and uploads a resealed recovery bundle. The new kit is shown once "
        "on the terminal (stderr), or written only to --recovery-kit-out with mode 0600, before "
        "it is used.";
    // Keep in step with the codes passed to Refuse and SyncError above, which use 2, 3, 4 and 5
    // directly.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "vault recovered"},
        {1, "wrong password or recovery key, a recovery bundle behind the vault key, or the "
            "server refused"},
        {2, "invalid invocation, a malformed kit or key, another vault origin, no kit "
            "destination, or no confirmation"},
        {3, "the vault or its recovery bundle does not exist, or no recovery to cancel"},
        {4, "sync is already enabled on this device (also when a recovery to cancel already "
            "turned it on), or the kit file exists"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {7, "the file-backend passphrase is unavailable"},
        {11, "the vault server is unavailable or busy; run again to resume"},
        {12, "recovered, but something needs attention"},
        {13, "integrity alarm: the vault failed verification"},
        {14, "not logged in, or the session cannot mint vault tokens"}};
    spec.Agent = SharingContract("destructive", "yes", "always", "stdin", "secrets.sync.recover");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    auto& f = c.Flags();
    f.String("recovery-kit", "", "",
             "The recovery kit file, which names the vault and holds the recovery key");
    f.String("vault-id", "", "", "The vault to recover, when no kit file is given");
    // The default has to be one of the two accepted words, since CheckRecoverFlags refuses an
    // empty value.
    f.String("use", "", "password", "Open the vault with: password or recovery-key");
    f.String("password-file", "", "",
             "With --use password, read the vault password from this file, or - for stdin "
             "(default: hidden prompt)");
    f.String("recovery-key-file", "", "",
             "With --use recovery-key, read the recovery key from this file, or - for stdin "
             "(default: the kit, else a prompt)");
    f.String("new-password-file", "", "",
             "Read a new vault password from this file, or - for stdin; required with --use "
             "recovery-key (default: prompt twice)");
    RegisterNewKitOutFlag(c);
    f.Bool("remove-others", "", true, "Remove every other device of the vault");
    f.StringArray("keep", "", {}, "A device ID to keep when removing the others (repeatable)");
    f.Bool("cancel", "", false,
           "Throw away the recovery in progress on this device (its new keys and sync state)");
    // Used only when no sync config is saved yet; a resumed run with a config takes its origin
    // from there.
    f.String("vault-origin", "", "", "Override the vault server origin (test/dev only)").Hidden =
        true;
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
