/*
 * Gathers what a key-rotating command needs in two stages: flags are registered and read up front,
 * then the question, the sign-in and the secrets follow once the work is about to begin.
 */
#include "commands/secretscmd/rekey_inputs.h"

#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"

namespace zv::secretscmd {

Error ReadRekeyLockAndSecrets(cmdtree::Command& cmd, std::string_view command, RekeyFlags& o) {
  // A failed step returns at once and leaves o partly filled, so use o only on success. o.resume
  // is not set here.
  ZV_ASSIGN_OR_RETURN(o.waitLock, SharingWaitLock(cmd, command));
  ZV_ASSIGN_OR_RETURN(o.secrets, ReadBundleSecretFlags(cmd));
  return CheckBundleSecretFlags(command, o.secrets);
}

void RegisterRekeyFlags(cmdtree::Command& cmd, const char* resume_help) {
  RegisterBundleSecretFlags(cmd);
  cmd.Flags().Bool("resume", "", false, resume_help);
  RegisterSharingWaitLock(cmd);
}

Result<BundleSecrets> ConfirmForRekey(cmdtree::Command& cmd, std::string_view command,
                                      const flags::UniversalFlags& uf, const BundleSecretFlags& f,
                                      const std::string& registry, const std::string& question) {
  // A declined question ends here, before any sign-in or secret is asked for. Secrets come last,
  // so a failed sign-in leaves no kit file claimed.
  ZV_TRY_STATUS(ConfirmOnTerminal(cmd, command, uf, question));
  if (Error e = Ops().ensureRecoverySignIn(cmd.Context(), SignInFor(cmd), registry)) return ClassifySyncError(command, e);
  return ReadBundleSecrets(ConsoleOf(cmd), command, uf, f);
}

std::string WrittenKitPath(const BundleSecrets& s) {
  return s.kit && s.kit->Written() ? s.kit->Path() : std::string();
}

std::string KitLine(const std::string& path) {
  return "new recovery kit: " + path + "; the old kit no longer works";
}

}  // namespace zv::secretscmd
