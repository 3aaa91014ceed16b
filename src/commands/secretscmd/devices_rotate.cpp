/*
 * Replaces this device's keys and rotates the vault key. RunRotateCmd calls RunDevicesRotate,
 * which refuses agents, reads the flags, opens the engine, asks for the confirmation and the rekey
 * secrets, and opens a staging keystore before it hands over to secretsync::RotateDevice. The
 * staging folder is cleaned up after success and kept after a failure, so that --resume can go on
 * from it. ViewOf turns the result into a DevicesRotateVM for the JSON and the text, and
 * RunRotateCmd renders either that or the error.
 */
#include "commands/secretscmd/devices_rotate.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/rekey_inputs.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/secretsync/rotatestaging.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kRotateName = "secrets devices rotate";

// Unlike a removal, a rotation has no flag or argument that conflicts with --resume, so there is
// no combination to refuse here.
Result<RekeyFlags> ReadRotateFlags(Command& cmd) {
  RekeyFlags o;
  ZV_ASSIGN_OR_RETURN(o.resume, SharingBool(cmd, kRotateName, "resume"));
  ZV_TRY_STATUS(ReadRekeyLockAndSecrets(cmd, kRotateName, o));
  return o;
}

// Takes res by value so that the names can be moved into the view. The count is taken from
// NeedsRotate, not from the names, because the two lists are separate and may differ in length.
// The secrets are needed for the path of a recovery kit the run may have written.
DevicesRotateVM ViewOf(secretsync::RotateDeviceResult res, const BundleSecrets& secrets) {
  DevicesRotateVM vm;
  vm.result.oldDeviceID = res.OldDeviceID;
  vm.result.deviceID = res.DeviceID;
  vm.result.keyEpoch = res.KeyEpoch;
  vm.result.needsRotateCount = static_cast<int64_t>(res.NeedsRotate.size());
  vm.result.recoveryKitPath = WrittenKitPath(secrets);
  vm.refs = std::move(res.NeedsRotateRefs);
  return vm;
}

// The agent check and the flags come before the engine is opened, and the confirmation before the
// staging keystore, so a refused or declined run opens no staging keystore.
Result<DevicesRotateVM> RunDevicesRotate(Command& cmd, const flags::UniversalFlags& uf) {
  ZV_TRY_STATUS(RefuseAgent(cmd, kRotateName));
  ZV_ASSIGN_OR_RETURN(RekeyFlags o, ReadRotateFlags(cmd));
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  // Opening mends a rotation stopped between the keystore and config.json.
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kRotateName), env));
  secretsync::Engine& e = *opened.engine;
  // A copy taken as the engine was opened, so the question, the staging keystore and the transport
  // all work from the same device ID and addresses whatever happens to the engine's own config.
  const secretsync::Config cfg = e.cfg;
  const std::string question =
      o.resume ? std::string("Finish the stopped key rotation?")
               : fmt::format("Replace this device's keys (device {}) and rotate the vault key?",
                             cfg.DeviceID.substr(0, 8));
  ZV_ASSIGN_OR_RETURN(BundleSecrets secrets,
                      ConfirmForRekey(cmd, kRotateName, uf, o.secrets, cfg.RegistryURL, question));
  ZV_ASSIGN_OR_RETURN(auto staging, secretsync::OpenStagingKeystore(Ops().openKeystore, kRotateName, env, cfg));
  // Staging is handed over while the local pointer is kept, because the cleanup after RotateDevice
  // needs it again. NewTransport receives a factory, not a ready transport, so the connection is
  // left for RotateDevice to make.
  secretsync::RotateDeviceOptions ro;
  ro.Staging = staging;
  ro.NewTransport = Ops().vaultLink(cfg.RegistryURL, cfg.VaultOrigin).factory;
  ro.Resume = o.resume;
  ro.LockWait = o.waitLock;
  // Has to be a named local like the options themselves: it ties the secrets and the console to ro
  // and must outlive the RotateDevice call below.
  RekeySecretsIn<secretsync::RotateDeviceOptions> held(ro, secrets, ConsoleOf(cmd));
  secretsync::RotateDeviceResult res;
  // After a failure the staging folder stays: --resume needs its keys.
  if (Error err = secretsync::RotateDevice(cmd.Context(), e, ro, res))
    return ClassifySyncError(kRotateName, err);
  // Reached after success alone, since the error return above skips it. It takes the still open
  // staging keystore along with the home folder, so staging must not be released earlier.
  secretsync::RemoveUnusedStagingDir(cmd.Context(), env.dir, staging.get());
  return ViewOf(std::move(res), secrets);
}

// A failure from any step of RunDevicesRotate is rendered here, once, so the steps themselves
// return errors and print none.
Error RunRotateCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vm = RunDevicesRotate(cmd, uf);
  if (!vm.ok()) return EmitSyncError(*r, uf, kRotateName, vm.error());
  return r->Render(*vm);
}

}  // namespace

// Both IDs are always written, since a finished rotation has an old and a new one; a script that
// stored the old ID can replace it from this object. The kit path appears when a kit file was
// written, and the names of secrets to rotate are left to the text form.
json::Value DevicesRotateVM::Data() const {
  json::Object o;
  o.Set("old_device_id", result.oldDeviceID);
  o.Set("device_id", result.deviceID);
  o.Set("key_epoch", result.keyEpoch);
  o.Set("needs_rotate_count", result.needsRotateCount);
  if (!result.recoveryKitPath.empty()) o.Set("recovery_kit_path", result.recoveryKitPath);
  return o;
}

std::vector<std::string> DevicesRotateVM::Lines() const {
  // IDs are cut to 8 characters for reading, as in "device 1a2b3c4d is now 9f8e7d6c"; the full
  // ones are in Data.
  std::vector<std::string> out = {fmt::format(
      "this device's keys were replaced: device {} is now {}; vault key rotated to epoch {}",
      result.oldDeviceID.substr(0, 8), result.deviceID.substr(0, 8), result.keyEpoch)};
  // These lines matter when the rekey also finished a stopped removal of another device, whose
  // readable secrets then have to be rotated.
  for (std::string& line : NeedsRotateLines(result.needsRotateCount, refs))
    out.push_back(std::move(line));
  if (!result.recoveryKitPath.empty()) out.push_back(KitLine(result.recoveryKitPath));
  return out;
}

std::unique_ptr<Command> NewDevicesRotateCmd() {
  auto cmd = NewLeaf("rotate", "Replace this device's keys");
  // No argument is taken because the command acts on this device alone.
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunRotateCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Replace this device's signing and key-exchange keys, then rotate the vault key. The old "
        "keys never left this device, so no secret needs rotating at its provider, unless the "
        "rekey also finishes a stopped removal of another device: the secrets that device could "
        "read are listed. Needs the vault password and the current recovery key (or "
        "--new-recovery-key for a new kit) to reseal the recovery bundle, and an email sign-in; "
        "an API-key sign-in asks for an emailed code in a terminal. Send pending changes first "
        "(`zv secrets sync now`). --resume finishes a rotation that stopped. Refused when an AI "
        "agent runs it.";
    spec.Examples = {"zv secrets devices rotate",
                     "zv secrets devices rotate --password-file ./pw.txt --recovery-key-file "
                     "./rk.txt --yes --json",
                     "zv secrets devices rotate --resume"};
    spec.Effects =
        "Generates new device keys, adds them to the vault signed by the old keys, switches the "
        "keystore and sync config to them, removes the old device, rotates the vault key, "
        "uploads a resealed recovery bundle, and deletes the old keys. This device gets a new ID.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "keys rotated"},
        {1, "wrong password or recovery key, changes not yet sent, or the server refused"},
        {2, "invalid invocation, no confirmation, or the store moved"},
        {3, "--resume with nothing to resume, or no recovery bundle on the server"},
        {4, "a rotation stopped earlier; finish it with --resume"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy, or another device replaced the recovery "
             "bundle; run again"},
        {12, "something needs attention before the rotation can finish"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    // The last argument has to equal DevicesRotateVM::Kind, which names the same output at run
    // time.
    spec.Agent = SharingContract("destructive", "yes", "always", "stdin", "secrets.devices.rotate");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterRekeyFlags(c, "Finish a rotation that stopped");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
