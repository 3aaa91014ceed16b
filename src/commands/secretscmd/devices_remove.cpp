/*
 * Removes another device from the vault and reports what has to be rotated afterwards.
 * RunRemoveCmd calls RunDevicesRemove, which refuses agents, reads the flags, opens the engine,
 * settles the device and the question, and collects the confirmation and the rekey secrets before
 * secretsync::RemoveDevice changes anything. The order puts refusals that need nothing opened
 * ahead of the engine and the prompts. The result is copied into a DevicesRemoveVM, whose Data and
 * Lines give the JSON and the text; an error goes back to RunRemoveCmd, which renders it under the
 * command's name.
 */
#include "commands/secretscmd/devices_remove.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/rekey_inputs.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/members.h"
#include "secrets/secretsync/removal.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kRemoveName = "secrets devices remove";
// Shared by the refusal of a missing prefix and by DashPrefixFlagError, since a prefix such as
// -a2b3c4d can run into either one, depending on how the flag parser reads it.
constexpr const char* kDashHint =
    "a device ID prefix that starts with '-' goes after --, as in `zv secrets devices remove "
    "--reason lost -- -a2b3c4d`";

Error Refuse(std::string text) { return SyncErrorText(kRemoveName, 2, "", std::move(text)); }

// Deriving from RekeyFlags keeps resume, waitLock and secrets in the fields that
// ReadRekeyLockAndSecrets fills for devices rotate too.
struct RemoveFlags : RekeyFlags {
  std::string reason;
};

// The match is exact and case-sensitive, so "Lost" is not taken for "lost".
bool KnownReason(const std::string& reason) {
  return std::find(std::begin(secretsync::kRemovalReasons), std::end(secretsync::kRemovalReasons),
                   reason) != std::end(secretsync::kRemovalReasons);
}

// The refusals that need nothing opened, in the order a user meets them.
Result<RemoveFlags> ReadRemoveFlags(Command& cmd, bool prefix_given) {
  // A resume works on the removal that was stopped, so it conflicts with a prefix or a reason; a
  // new removal needs both. With neither --resume nor a prefix, the missing device is reported
  // before the missing reason. ReadRekeyLockAndSecrets comes last, so a bad combination is refused
  // before the rekey inputs are looked at.
  RemoveFlags o;
  auto reason = cmd.Flags().GetString("reason");
  if (!reason.ok()) return SyncError(kRemoveName, 2, "", reason.error());
  o.reason = *reason;
  ZV_ASSIGN_OR_RETURN(o.resume, SharingBool(cmd, kRemoveName, "resume"));
  if (o.resume && (prefix_given || !o.reason.empty()))
    return Refuse("--resume takes no device or --reason");
  if (!o.resume && !prefix_given)
    return Refuse(std::string("name the device to remove by its ID prefix; ") + kDashHint);
  if (!o.resume && !KnownReason(o.reason))
    return Refuse("--reason must be lost, stolen, retired or compromised");
  ZV_TRY_STATUS(ReadRekeyLockAndSecrets(cmd, kRemoveName, o));
  return o;
}

// The device the prefix names, never this one, and the question to ask.
Result<std::string> RemovalQuestion(Command& cmd, secretsync::Engine& e, const RemoveFlags& o,
                                    const std::string& prefix, std::string& device_id) {
  // Returns before any lookup, so device_id stays empty and RemoveDevice gets Resume without a
  // DeviceID.
  if (o.resume) return std::string("Finish the stopped device removal?");
  auto id = secretsync::ResolveDevice(cmd.Context(), e, prefix);
  if (!id.ok()) return ClassifySyncError(kRemoveName, id.error());
  // Compares the full resolved ID, not the typed prefix, so a short prefix that resolves to this
  // device is caught as well. device_id is set after this test and therefore never names this
  // device.
  if (*id == e.cfg.DeviceID)
    return ClassifySyncError(kRemoveName, secretsync::ErrCannotRemoveSelf());
  device_id = *id;
  // The question shows the first 8 characters of the resolved ID, not the prefix: a user who typed
  // 1a2b sees 1a2b3c4d and can tell which device was matched.
  return fmt::format("Remove device {} ({}) from vault {} and rotate the vault key?",
                     device_id.substr(0, 8), o.reason, e.cfg.VaultID);
}

// RefuseAgent comes first, so an agent is turned away before flags, store or prompts are touched.
// The question needs the opened engine for the resolved ID and the vault ID, and ConfirmForRekey
// needs the question, so these steps cannot change places.
Result<DevicesRemoveVM> RunDevicesRemove(Command& cmd, const flags::UniversalFlags& uf,
                                         const std::vector<std::string>& args) {
  ZV_TRY_STATUS(RefuseAgent(cmd, kRemoveName));
  const std::string prefix = args.empty() ? std::string() : args[0];
  ZV_ASSIGN_OR_RETURN(RemoveFlags o, ReadRemoveFlags(cmd, !args.empty()));
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kRemoveName), env));
  secretsync::Engine& e = *opened.engine;
  std::string device;
  ZV_ASSIGN_OR_RETURN(std::string question, RemovalQuestion(cmd, e, o, prefix, device));
  ZV_ASSIGN_OR_RETURN(BundleSecrets secrets,
                      ConfirmForRekey(cmd, kRemoveName, uf, o.secrets, e.cfg.RegistryURL, question));
  secretsync::RemoveOptions ro;
  ro.DeviceID = device;
  ro.Reason = o.reason;
  ro.Resume = o.resume;
  ro.LockWait = o.waitLock;
  // held is built once ro has its plain fields, and as a named local it lives past the
  // RemoveDevice call; a temporary would be gone before the options are used.
  RekeySecretsIn<secretsync::RemoveOptions> held(ro, secrets, ConsoleOf(cmd));
  secretsync::RemoveResult res;
  if (Error err = secretsync::RemoveDevice(cmd.Context(), e, ro, res))
    return ClassifySyncError(kRemoveName, err);
  DevicesRemoveVM vm;
  vm.result.deviceID = res.DeviceID;
  vm.result.account = res.Account;
  vm.result.keyEpoch = res.KeyEpoch;
  // The count comes from NeedsRotate and the names from NeedsRotateRefs, two separate lists.
  // NeedsRotateLines gets both, so that secrets without a stored name here still show up in the
  // total.
  vm.result.needsRotateCount = static_cast<int64_t>(res.NeedsRotate.size());
  vm.result.bundleSeq = res.BundleSeq;
  // Read after RemoveDevice has succeeded, so a failed run reports no kit path.
  vm.result.recoveryKitPath = WrittenKitPath(secrets);
  vm.refs = std::move(res.NeedsRotateRefs);
  return vm;
}

// The sign-out reminder goes to standard error, apart from the rendered result. Under --json it is
// left out, and so it is when the result names no device, as when a resume removed none.
Error RunRemoveCmd(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vm = RunDevicesRemove(cmd, uf, args);
  if (!vm.ok()) return EmitSyncError(*r, uf, kRemoveName, vm.error());
  // Leaving the vault does not end the device's web sign-in.
  if (!uf.JSON && !vm->result.deviceID.empty())
    (void)cmd.ErrOrStderr().Write(
        "Also sign that device out of zv-web, so it cannot mint new vault tokens.\n");
  return r->Render(*vm);
}

}  // namespace

// Typing -a2b3c4d without -- makes the parser read it as flags, and its error then gets the hint
// added after a semicolon. The three texts are matched against the start of the message, so they
// have to follow the parser's wording; other flag errors pass on unchanged.
Error DashPrefixFlagError(Command& cmd, const Error& err) {
  Error out = err;
  const std::string text = err.Message();
  if (strutil::HasPrefix(text, "unknown flag") ||
      strutil::HasPrefix(text, "unknown shorthand flag") ||
      strutil::HasPrefix(text, "bad flag syntax"))
    out = Errorf("{}; {}", err, kDashHint);
  if (cmd.Parent() == nullptr) return out;
  // Asks the parent for its hook because this command's own hook is this function, and calling
  // that would recurse.
  return cmd.Parent()->GetFlagErrorFunc()(cmd, out);
}

// device_id is written even when it is empty, while account and recovery_kit_path are left out
// when they have no value. The refs stay out of the JSON, which carries their count alone.
json::Value DevicesRemoveVM::Data() const {
  json::Object o;
  o.Set("device_id", result.deviceID);
  if (!result.account.empty()) o.Set("account", result.account);
  o.Set("key_epoch", result.keyEpoch);
  o.Set("needs_rotate_count", result.needsRotateCount);
  o.Set("bundle_seq", result.bundleSeq);
  if (!result.recoveryKitPath.empty()) o.Set("recovery_kit_path", result.recoveryKitPath);
  return o;
}

// One of three headlines is chosen. An account comes first, so a resume that finished a member's
// removal is told as that; then a device by its 8-character ID; with neither, the run removed
// nothing and the text speaks of the resealed bundle.
std::vector<std::string> DevicesRemoveVM::Lines() const {
  std::vector<std::string> out;
  if (!result.account.empty())
    out.push_back(fmt::format("removed account {}; vault key rotated to epoch {}",
                              secrets::EscapeDisplayText(result.account), result.keyEpoch));
  else if (!result.deviceID.empty())
    out.push_back(fmt::format("removed device {}; vault key rotated to epoch {}",
                              result.deviceID.substr(0, 8), result.keyEpoch));
  else
    out.push_back(fmt::format(
        "no removal was stopped; recovery bundle resealed at vault key epoch {}", result.keyEpoch));
  // The loop variable is a mutable reference into the temporary vector, which lives until the loop
  // ends, so the lines can be moved out.
  for (std::string& line : NeedsRotateLines(result.needsRotateCount, refs))
    out.push_back(std::move(line));
  if (!result.recoveryKitPath.empty()) out.push_back(KitLine(result.recoveryKitPath));
  return out;
}

std::unique_ptr<Command> NewDevicesRemoveCmd() {
  auto cmd = NewLeaf("remove <device-prefix>", "Remove a device and rotate the vault key");
  // At most one argument, not exactly one, because --resume takes none; ReadRemoveFlags then
  // decides whether a missing prefix is an error.
  cmd->Args = cmdtree::UsageError(cmdtree::MaximumNArgs(1));
  cmd->Run = RunRemoveCmd;
  cmd->SetFlagErrorFunc(DashPrefixFlagError);
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Remove a device from the vault and rotate the vault key so it cannot read new writes. "
        "Rotate every listed secret at its provider: anything that device could read before the "
        "removal is exposed, and `zv secrets list` keeps flagging them (needsRotation, "
        "exposedAt) on each device, from its next sync, until each is rotated. A device ID "
        "prefix that starts with '-' goes after --. Needs the vault password and the current "
        "recovery key (or --new-recovery-key for a new kit) to reseal the recovery bundle, and "
        "an email sign-in; an API-key sign-in asks for an emailed code in a terminal. --resume "
        "finishes a removal that stopped. Refused when an AI agent runs it.";
    spec.Examples = {"zv secrets devices remove 1a2b3c4d --reason lost",
                     "zv secrets devices remove --reason retired --password-file ./pw.txt "
                     "--recovery-key-file ./rk.txt --yes -- -a2b3c4d",
                     "zv secrets devices remove --resume"};
    spec.Effects =
        "Appends a signed device removal and a fence checkpoint, rotates the vault key with wraps "
        "for the remaining devices, and uploads a resealed recovery bundle. With "
        "--new-recovery-key the old recovery kit stops working; the new one is shown once on the "
        "terminal (stderr), or written only to --recovery-kit-out with mode 0600.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "device removed and vault key rotated"},
        {1, "wrong password or recovery key, or the server refused"},
        {2, "invalid invocation, an ambiguous prefix, this device, no confirmation, or the store "
            "moved"},
        {3, "no current device matches, --resume with nothing to resume, or no recovery bundle "
            "on the server"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy, or another device replaced the recovery "
             "bundle; run again"},
        {12, "something needs attention before the removal can finish"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    spec.Agent = SharingContract("destructive", "yes", "always", "stdin", "secrets.devices.remove");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    // The default is empty so that ReadRemoveFlags can tell a given reason from none: beside
    // --resume a given one is refused, and without --resume a missing one is.
    c.Flags().String("reason", "", "", "Why: lost, stolen, retired or compromised");
    RegisterRekeyFlags(c, "Finish a removal that stopped");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
