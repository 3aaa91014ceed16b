/*
 * Turns one command's flags into a recovery-key rotation and its result lines.
 * RunRotateRecoveryCmd reads the flags and passes them to RunSyncRotateRecovery, which checks
 * them, opens the engine, asks for confirmation, ensures an email sign-in, claims the kit
 * destination, reads the passwords and calls RotateRecovery. Bad input is thus refused before any
 * prompt, and a place for the kit is settled before the rotation starts. With --resume the kit and
 * password steps are skipped. The view model carries the outcome to JSON or text.
 */
#include "commands/secretscmd/sync_rotaterecovery.h"

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"
#include "secrets/secretsync/recoveryrotate.h"

namespace zv::secretscmd {

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kRotateName = "secrets sync rotate-recovery";
constexpr minutes kMaxLockWait{10};

struct RotateFlags {
  std::string passwordFile, newPasswordFile, kitOut;
  bool changePassword = false, resume = false;
  nanoseconds waitLock{0};
};

// Exit code 2 is the invalid-invocation entry of the exit code table in the command's help.
Error Refuse(std::string text) { return SyncErrorText(kRotateName, 2, "", std::move(text)); }

// An empty string stands for a text flag that was not given; CheckRotateFlags relies on this when
// it looks for conflicting options.
Result<RotateFlags> ReadRotateFlags(Command& cmd) {
  RotateFlags o;
  if (Error e = ReadTextFlag(cmd, "password-file", o.passwordFile)) return e;
  if (Error e = ReadTextFlag(cmd, "new-password-file", o.newPasswordFile)) return e;
  if (Error e = ReadTextFlag(cmd, "recovery-kit-out", o.kitOut)) return e;
  if (Error e = ReadBoolFlag(cmd, "change-password", o.changePassword)) return e;
  if (Error e = ReadBoolFlag(cmd, "resume", o.resume)) return e;
  auto wait = cmd.Flags().GetDuration("wait-lock");
  if (!wait.ok()) return CommandError(wait.error(), 2);
  o.waitLock = *wait;
  return o;
}

// Every refusal that needs nothing opened.
Error CheckRotateFlags(const RotateFlags& o) {
  // A stopped rotation already has its password and kit settled, so these options would have
  // nothing to act on. --wait-lock is still honoured.
  if (o.resume && (!o.passwordFile.empty() || !o.newPasswordFile.empty() || !o.kitOut.empty() ||
                   o.changePassword))
    return Refuse("--resume sends the rotation already prepared; it takes no password or kit "
                  "options");
  if (!o.newPasswordFile.empty() && !o.changePassword)
    return Refuse("--new-password-file needs --change-password");
  // Exactly 10 minutes passes, while zero and negative waits are refused. The flag's default of 30
  // seconds lies inside the range.
  if (o.waitLock <= nanoseconds(0) || o.waitLock > kMaxLockWait)
    return Refuse(fmt::format("--wait-lock must be more than 0 and at most {}",
                              timefmt::FormatDuration(kMaxLockWait)));
  return RefuseSharedStdin(kRotateName, {{"--password-file", o.passwordFile},
                                         {"--new-password-file", o.newPasswordFile}});
}

// The destructor wipes on every way out, including an early return after a failed prompt. It does
// not reach the copies placed in RotateRecoveryOptions, which are wiped by hand.
struct RotatePasswords {
  std::string password, newPassword;
  ~RotatePasswords() {
    Wipe(password);
    Wipe(newPassword);
  }
};

// The passwords of a run: a first bundle is sealed under a chosen one.
Error ReadRotatePasswords(const Console& con, const RotateFlags& o, bool first,
                          RotatePasswords& out) {
  // Without a stored bundle there is no current password to check against, so with
  // --change-password the new password is the only one. It goes to out.password, and newPassword
  // stays empty.
  if (first && o.changePassword) {
    ZV_ASSIGN_OR_RETURN(out.password,
                        ReadSecretInput(con, kRotateName, o.newPasswordFile, NewPasswordInput()));
    return {};
  }
  // A first bundle takes a newly chosen password from the --password-file source, and an existing
  // bundle takes the current one from there. The second read below is reached only with an
  // existing bundle, because the branch above has already returned for a first one.
  SecretInputSpec current = first ? NewVaultPasswordInput() : CurrentVaultPasswordInput();
  ZV_ASSIGN_OR_RETURN(out.password, ReadSecretInput(con, kRotateName, o.passwordFile, current));
  if (o.changePassword) {
    ZV_ASSIGN_OR_RETURN(out.newPassword,
                        ReadSecretInput(con, kRotateName, o.newPasswordFile, NewPasswordInput()));
  }
  return {};
}

Result<SyncRotateRecoveryVM> RunSyncRotateRecovery(Command& cmd, const flags::UniversalFlags& uf,
                                                   const RotateFlags& o) {
  // The agent and flag refusals come before ResolveSyncEnv, so a rejected call opens no engine.
  if (Error e = RefuseAgent(cmd, kRotateName)) return e;
  if (Error e = CheckRotateFlags(o)) return e;
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kRotateName), env));
  Console con = ConsoleOf(cmd);
  std::string question =
      o.resume ? std::string("Finish the stopped recovery-key rotation?")
               : fmt::format("Replace the recovery key of vault {}? The current recovery kit "
                             "stops working.",
                             opened.cfg.VaultID);
  if (Error e = ConfirmOnTerminal(con, kRotateName, uf, question)) return e;
  // Comes after the confirmation because a sign-in can email a code; a declined question ends the
  // run before that.
  if (Error e = Ops().ensureRecoverySignIn(cmd.Context(), SignInFor(cmd), opened.cfg.RegistryURL))
    return ClassifySyncError(kRotateName, e);

  secretsync::RotateRecoveryOptions ro;
  ro.Resume = o.resume;
  ro.LockWait = o.waitLock;
  std::optional<KitDestination> dest;
  RotatePasswords pw;
  SyncRotateRecoveryVM vm;
  if (!o.resume) {
    // The kit destination is told when a password comes from stdin, since that stream is then
    // taken by the secret.
    bool readsStdin = o.passwordFile == "-" || o.newPasswordFile == "-";
    ZV_ASSIGN_OR_RETURN(dest, NewKitDestination(con, kRotateName, uf, o.kitOut, readsStdin));
    // Looked up before the prompts because it decides which password is asked for. A failed lookup
    // is returned as an error and not read as "no bundle", which would ask for a newly chosen
    // password on a vault that already has one.
    auto stored = secretsync::RecoveryBundleStored(cmd.Context(), *opened.engine);
    if (!stored.ok()) return ClassifySyncError(kRotateName, stored.error());
    vm.firstBundle = !*stored;
    // A failed read drops dest, which removes the claimed kit file.
    if (Error e = ReadRotatePasswords(con, o, vm.firstBundle, pw)) return e;
    ro.Password = pw.password;
    ro.NewPassword = pw.newPassword;
    ro.FirstBundle = vm.firstBundle;
    // Captures locals by reference, which holds because RotateRecovery is called within this
    // function. A delivery error is returned to RotateRecovery through the callback's result.
    ro.WriteKit = [&](const secretsync::RecoveryKit& k) {
      return dest->kit.Deliver(con, dest->show, uf.JSON, k);
    };
  }
  secretsync::RotateRecoveryResult res;
  // On a resumed run ro carries only Resume and LockWait; the passwords are empty and no kit
  // writer is set.
  Error err = secretsync::RotateRecovery(cmd.Context(), *opened.engine, ro, res);
  // Wiped before err is looked at, so a failed rotation clears these copies too.
  Wipe(ro.Password);
  Wipe(ro.NewPassword);
  if (err) return ClassifySyncError(kRotateName, err);
  vm.bundleSeq = res.BundleSeq;
  vm.membershipSeq = res.MembershipSeq;
  // dest is empty on a resumed run. Otherwise the path is reported only if the kit was written to
  // its file, so the result never names a file without a kit.
  if (dest && dest->kit.Written()) vm.recoveryKitPath = dest->kit.Path();
  return vm;
}

Error RunRotateRecoveryCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto o = ReadRotateFlags(cmd);
  if (!o.ok()) return EmitSyncError(*r, uf, kRotateName, o.error());
  auto vm = RunSyncRotateRecovery(cmd, uf, *o);
  if (!vm.ok()) return EmitSyncError(*r, uf, kRotateName, vm.error());
  return r->Render(*vm);
}

}  // namespace

json::Value SyncRotateRecoveryVM::Data() const {
  json::Object o;
  o.Set("bundle_seq", bundleSeq);
  o.Set("membership_seq", membershipSeq);
  o.Set("first_bundle", firstBundle);
  // The key is absent, not empty, when this run wrote no kit file. The other keys are set on every
  // run, zero and false included.
  if (!recoveryKitPath.empty()) o.Set("recovery_kit_path", recoveryKitPath);
  return o;
}

std::vector<std::string> SyncRotateRecoveryVM::Lines() const {
  std::vector<std::string> out;
  // With bundle 3 and membership 7 a normal rotation reads "recovery key replaced (bundle 3,
  // membership 7)". The first-bundle wording leaves out the old kit, as there was no bundle for
  // one to open.
  if (firstBundle)
    out.push_back(fmt::format("recovery bundle sealed for the first time (bundle {}, membership "
                              "{}); the vault can now be recovered with the new kit",
                              bundleSeq, membershipSeq));
  else
    out.push_back(fmt::format("recovery key replaced (bundle {}, membership {}); the old recovery "
                              "kit no longer works",
                              bundleSeq, membershipSeq));
  if (!recoveryKitPath.empty()) out.push_back("new recovery kit: " + recoveryKitPath);
  return out;
}

std::unique_ptr<Command> NewSyncRotateRecoveryCmd() {
  auto cmd = NewLeaf("rotate-recovery", "Replace the recovery key, and optionally the vault password");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunRotateRecoveryCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Replace the recovery key, and optionally the password. The old recovery kit stops "
        "working. Use it when the recovery key or password may have leaked, or when a recovery "
        "enrollment appeared that you did not perform. --resume finishes a rotation that stopped "
        "after the new kit was handed out. Needs an email sign-in; an API-key sign-in asks for an "
        "emailed code in a terminal. On a vault an API-key sign-in created, which has no recovery "
        "bundle yet, it seals the first one: --password-file (or --new-password-file with "
        "--change-password) is the password the bundle is sealed under, prompted twice on a "
        "terminal. Refused when an AI agent runs it.";
    spec.Examples = {"zv secrets sync rotate-recovery --recovery-kit-out ./vault-recovery-kit-2.txt",
                     "zv secrets sync rotate-recovery --change-password",
                     "zv secrets sync rotate-recovery --resume"};
    spec.Effects =
        "Appends a signed recovery-key rotation to the vault membership and uploads the recovery "
        "bundle resealed under the new recovery key. The new kit is shown once on the terminal "
        "(stderr), or written only to --recovery-kit-out with mode 0600, before anything is sent.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "recovery key replaced, or the first recovery bundle sealed"},
        {1, "wrong password, a stale stopped rotation (run again), or the server refused"},
        {2, "invalid invocation, no kit destination, a short new password, no confirmation, or "
            "the store moved"},
        {3, "--resume with nothing to resume, or no recovery bundle on the server"},
        {4, "a rotation stopped earlier, or the kit file exists"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy; retry, or use --resume"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    spec.Agent =
        SharingContract("destructive", "yes", "always", "stdin", "secrets.sync.rotate_recovery");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    // ReadRotateFlags looks these flags up by name and CheckRotateFlags quotes them in its
    // messages, so a rename has to be made in all three places.
    auto& f = c.Flags();
    f.String("password-file", "", "",
             "Read the current vault password (for a first bundle, the password to seal it under) "
             "from this file, or - for stdin (default: hidden prompt)");
    f.Bool("change-password", "", false, "Also choose a new vault password");
    f.String("new-password-file", "", "",
             "With --change-password, read the new password from this file, or - for stdin "
             "(default: prompt twice)");
    RegisterNewKitOutFlag(c);
    f.Bool("resume", "", false, "Finish a rotation that stopped");
    f.Duration("wait-lock", "", seconds(30), "How long to wait for another sync cycle to finish");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
