/*
 * Removes a member account from a shared vault and reports what was removed and which secrets
 * still need rotating. RunRemoveCmd hands over to RunMembersRemove, which reads the flags, opens
 * the sync engine, builds a question from the current member list, confirms it, and only then
 * calls RemoveMember. ViewOf turns the result into the view model whose Data and Lines give the
 * JSON and text forms. The order matters: the refusals that need only flags or the member list
 * come before the user is asked for confirmation or rekey secrets. A stopped removal takes the
 * same path with --resume, but skips the member list.
 */
#include "commands/secretscmd/members_remove.h"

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
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/members.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kRemoveName = "secrets members remove";

// Code 2 is the one the command's help lists for an invalid invocation; the flag checks below use
// it.
Error Refuse(std::string text) { return SyncErrorText(kRemoveName, 2, "", std::move(text)); }

// Exactly one of an account and --resume has to be given. `remove acct_123` and `remove --resume`
// pass; `remove` alone and `remove acct_123 --resume` are refused.
Result<RekeyFlags> ReadRemoveFlags(Command& cmd, const std::string& account) {
  RekeyFlags o;
  ZV_ASSIGN_OR_RETURN(o.resume, SharingBool(cmd, kRemoveName, "resume"));
  // An empty string argument counts as no account here, because the caller passes on an empty
  // string in both cases.
  if (!o.resume && account.empty()) return Refuse("name the member account to remove");
  if (o.resume && !account.empty()) return Refuse("--resume takes no account");
  // Fills in the remaining fields of o, among them the lock wait and the secrets that
  // RunMembersRemove uses. It comes after the pairing checks, so a wrong combination is refused
  // first.
  ZV_TRY_STATUS(ReadRekeyLockAndSecrets(cmd, kRemoveName, o));
  return o;
}

// What can be refused before anything is signed, and the question to ask.
// An account that is no member any more may be one whose removal waits
// for its key rotation: naming it again finishes that.
Result<std::string> RemovalQuestion(Command& cmd, secretsync::Engine& e,
                                    const std::string& account) {
  auto view = secretsync::Members(cmd.Context(), e);
  if (!view.ok()) return ClassifySyncError(kRemoveName, view.error());
  // The kind is checked before the list is searched, so a vault that is not shared gets that
  // answer rather than "not a member".
  if (view->VaultKind != "shared") return ClassifySyncError(kRemoveName, secretsync::ErrNotShared());
  // The escaped form is for the questions only. The comparison below uses the account exactly as
  // typed, since an escaped name might no longer equal the stored one.
  const std::string shown = secrets::EscapeDisplayText(account);
  for (const secretsync::MemberInfo& m : view->Members) {
    if (m.Account != account) continue;
    // A device may not remove the account it belongs to, so the match ends in a refusal before any
    // question is asked.
    if (m.ThisAccount)
      return ClassifySyncError(kRemoveName, secretsync::ErrCannotRemoveOwnAccount());
    return fmt::format("Remove account {} ({}, {} device(s)) from vault {} and rotate the vault "
                       "key?",
                       shown, m.Role, m.Devices.size(), e.cfg.VaultID);
  }
  // Reached only when no current member matched. A pending rekey then means that some removal may
  // be half done, so the question offers to finish it instead of reporting an unknown account.
  if (view->RekeyRequired)
    return fmt::format("Finish removing account {} from vault {} and rotate the vault key?", shown,
                       e.cfg.VaultID);
  return ClassifySyncError(
      kRemoveName,
      Errorf("{}; if a removal of it stopped, finish it with `zv secrets members remove --resume`",
             secretsync::ErrNotMember()));
}

// Takes the result by value so that the references can be moved out of it. The kit path is the one
// field that comes from the confirmed secrets and not from the removal result.
MembersRemoveVM ViewOf(secretsync::RemoveMemberResult res, const BundleSecrets& secrets) {
  MembersRemoveVM vm;
  vm.result.account = res.Account;
  // Shortens each id to its first eight characters for display: "a1b2c3d4e5f6" becomes "a1b2c3d4".
  // An id with fewer characters is kept whole, since substr stops at the end of the string.
  for (const std::string& id : res.DeviceIDs) vm.result.deviceIDs.push_back(id.substr(0, 8));
  vm.result.keyEpoch = res.KeyEpoch;
  vm.result.needsRotateCount = static_cast<int64_t>(res.NeedsRotate.size());
  vm.result.bundleSeq = res.BundleSeq;
  vm.result.recoveryKitPath = WrittenKitPath(secrets);
  vm.refs = std::move(res.NeedsRotateRefs);
  return vm;
}

Result<MembersRemoveVM> RunMembersRemove(Command& cmd, const flags::UniversalFlags& uf,
                                         const std::vector<std::string>& args) {
  // The agent check comes first, before flags are read or the engine is opened.
  ZV_TRY_STATUS(RefuseAgent(cmd, kRemoveName));
  // The command accepts at most one argument, so args[0] is the only one there can be.
  // ReadRemoveFlags decides whether a missing one is allowed.
  const std::string account = args.empty() ? std::string() : args[0];
  ZV_ASSIGN_OR_RETURN(RekeyFlags o, ReadRemoveFlags(cmd, account));
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kRemoveName), env));
  // A reference into opened, which therefore has to stay in scope until RemoveMember has returned.
  secretsync::Engine& e = *opened.engine;
  // Used as it stands for --resume, where no account was typed that the question could name.
  // Otherwise RemovalQuestion replaces it or ends the command.
  std::string question = "Finish the stopped removal?";
  if (!o.resume) {
    ZV_ASSIGN_OR_RETURN(question, RemovalQuestion(cmd, e, account));
  }
  ZV_ASSIGN_OR_RETURN(BundleSecrets secrets,
                      ConfirmForRekey(cmd, kRemoveName, uf, o.secrets, e.cfg.RegistryURL, question));
  secretsync::RemoveMemberOptions ro;
  ro.Account = account;
  ro.Resume = o.resume;
  ro.LockWait = o.waitLock;
  // Built from ro and secrets and declared after both, so it is destroyed before either of them
  // and not until RemoveMember has returned. Keep that order when adding options.
  RekeySecretsIn<secretsync::RemoveMemberOptions> held(ro, secrets, ConsoleOf(cmd));
  secretsync::RemoveMemberResult res;
  if (Error err = secretsync::RemoveMember(cmd.Context(), e, ro, res))
    return ClassifySyncError(kRemoveName, err);
  return ViewOf(std::move(res), secrets);
}

Error RunRemoveCmd(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  // The renderer is made before the work starts, so a failure is emitted through the same one as a
  // success.
  auto r = RendererFor(cmd, uf);
  auto vm = RunMembersRemove(cmd, uf, args);
  if (!vm.ok()) return EmitSyncError(*r, uf, kRemoveName, vm.error());
  return r->Render(*vm);
}

}  // namespace

// The account and the kit path are left out when empty, while device_ids is present even as an
// empty array. The secret references are not included; JSON readers get only their count.
json::Value MembersRemoveVM::Data() const {
  json::Object o;
  if (!result.account.empty()) o.Set("account", result.account);
  json::Array devices;
  for (const std::string& d : result.deviceIDs) devices.push_back(d);
  o.Set("device_ids", std::move(devices));
  o.Set("key_epoch", result.keyEpoch);
  o.Set("needs_rotate_count", result.needsRotateCount);
  o.Set("bundle_seq", result.bundleSeq);
  if (!result.recoveryKitPath.empty()) o.Set("recovery_kit_path", result.recoveryKitPath);
  return o;
}

// Tells three outcomes apart by what the result carries: an account, device ids without an
// account, or neither. The first two continue to the rotation advice; the third returns early.
std::vector<std::string> MembersRemoveVM::Lines() const {
  std::vector<std::string> out;
  if (!result.account.empty()) {
    out.push_back(fmt::format("removed account {} and its {} device(s); vault key rotated to "
                              "epoch {}",
                              secrets::EscapeDisplayText(result.account), result.deviceIDs.size(),
                              result.keyEpoch));
  } else if (!result.deviceIDs.empty()) {
    out.push_back(fmt::format("removed device {}; vault key rotated to epoch {}",
                              result.deviceIDs.front(), result.keyEpoch));
  } else {
    // With neither an account nor a device there was nothing to finish, so the line speaks only of
    // the resealed bundle. The rotation lines are skipped, but a new kit's path is still shown.
    out.push_back(fmt::format(
        "no removal was stopped; recovery bundle resealed at vault key epoch {}", result.keyEpoch));
    if (!result.recoveryKitPath.empty()) out.push_back(KitLine(result.recoveryKitPath));
    return out;
  }
  for (std::string& line : NeedsRotateLines(result.needsRotateCount, refs))
    out.push_back(std::move(line));
  // Printed only when at least one secret is listed, because it explains why the listed ones need
  // work at the provider as well.
  if (result.needsRotateCount > 0)
    out.push_back(
        "rotating the vault key does not revoke a provider key the removed member already read; "
        "only rotating it at the provider does");
  if (!result.recoveryKitPath.empty()) out.push_back(KitLine(result.recoveryKitPath));
  return out;
}

std::unique_ptr<Command> NewMembersRemoveCmd() {
  auto cmd = NewLeaf("remove <account>", "Remove a member account and rotate the vault key");
  // The argument is optional at this level because --resume takes none; ReadRemoveFlags enforces
  // the pairing afterwards.
  cmd->Args = cmdtree::UsageError(cmdtree::MaximumNArgs(1));
  cmd->Run = RunRemoveCmd;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Remove a member account and every device it holds from a shared vault, and rotate the "
        "vault key so those devices cannot read new writes. Rotate every listed secret at its "
        "provider: rotating the vault key does not revoke a provider key the removed member "
        "already read; only rotating it at the provider does. `zv secrets list` keeps flagging "
        "those secrets (needsRotation, exposedAt) on each device from its next sync until each "
        "is rotated. A device cannot remove its own account. Needs the vault password and the "
        "current recovery key (or --new-recovery-key for a new kit) to reseal the recovery "
        "bundle, and an e-mail sign-in; an API-key sign-in asks for an e-mailed code in a "
        "terminal. --resume finishes a removal that stopped. Refused when an AI agent runs it.";
    spec.Examples = {"zv secrets members remove acct_123",
                     "zv secrets members remove acct_123 --password-file ./pw.txt "
                     "--recovery-key-file ./rk.txt --yes",
                     "zv secrets members remove --resume"};
    spec.Effects =
        "Appends a signed member removal and a fence checkpoint, rotates the vault key with "
        "wraps for the remaining devices, and uploads a resealed recovery bundle. With "
        "--new-recovery-key the old recovery kit stops working; the new one is shown once on the "
        "terminal (stderr), or written only to --recovery-kit-out with mode 0600.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "member removed and vault key rotated"},
        {1, "wrong password or recovery key, or the server refused"},
        {2, "invalid invocation, not a shared vault, not an owner device, this device's account, "
            "no confirmation, or the store moved"},
        {3, "that account is not a member, --resume with nothing to resume, or no recovery "
            "bundle on the server"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy, or another device replaced the recovery "
             "bundle; run again"},
        {12, "something needs attention before the removal can finish"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    spec.Agent = SharingContract("destructive", "yes", "always", "stdin", "secrets.members.remove");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterRekeyFlags(c, "Finish a removal that stopped");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
