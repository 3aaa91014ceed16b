/*
 * Lets a person at a terminal admit a joining device: the join code goes in, an offer code comes
 * out, and one question about matching 6-digit codes decides the rest. RunDevicesApprove refuses
 * unattended runs, reads its input and opens the engine, then PrepareApproval builds the approval
 * that WriteOffer prints and Approve commits. The offer has to be printed before the question,
 * because the other device shows its code only after it was given the offer. Failures come back as
 * an Error, which the Run handler passes to EmitSyncError.
 */
#include "commands/secretscmd/devices_approve.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/approve.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kApproveName = "secrets devices approve";

// Everything that would let the approval run without a person comparing
// the codes is refused before the join code is read.
Error RefuseUnattended(const flags::UniversalFlags& uf) {
  // Tested first, so --json together with --yes gets this message; both refusals use exit code 2.
  if (uf.JSON)
    return SyncErrorText(kApproveName, 2, "",
                         "approval is interactive only and --json never prompts; run it on a "
                         "terminal without --json");
  // --yes is refused instead of being taken as the answer, since a flag cannot compare two codes.
  if (uf.Yes || uf.NoInteractive || !Ops().interactiveTerminal())
    return SyncErrorText(kApproveName, 2, "",
                         "approval needs you at a terminal to compare the 6-digit codes; there is "
                         "no scripted approval");
  return {};
}

// The description is the joining device's own claim, so it is escaped before it reaches the
// terminal. The text goes out in one write, and a failed write ends the approval before the
// question is asked.
Error WriteOffer(io::Writer& out, const secretsync::Approval& a) {
  std::string text = fmt::format("Device {}, {}, asks to join this vault.\n",
                                 a.DeviceID().substr(0, 8),
                                 secrets::EscapeDisplayText(a.Describe()));
  if (a.SaysBrowser())
    text +=
        "Nothing verifies that claim. Approve it only if you started the join in a browser "
        "yourself.\n";
  text += fmt::format("Give it this offer code (not secret):\n{}\n", a.OfferCode());
  text += "It runs `zv secrets devices add --offer <offer code>` and then shows a 6-digit code.\n";
  return out.Write(text);
}

Error RunDevicesApprove(Command& cmd, const flags::UniversalFlags& uf, const std::string& arg) {
  ZV_TRY_STATUS(RefuseAgent(cmd, kApproveName));
  ZV_TRY_STATUS(RefuseUnattended(uf));
  // The flag is checked before ReadCodeArg, so a bad duration fails without consuming the code.
  ZV_ASSIGN_OR_RETURN(auto wait, SharingWaitLock(cmd, kApproveName));
  ZV_ASSIGN_OR_RETURN(std::string code, ReadCodeArg(cmd, kApproveName, arg));
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kApproveName), env));
  // The reference points into opened, which therefore has to live until Approve has returned.
  secretsync::Engine& e = *opened.engine;
  auto approval = secretsync::PrepareApproval(cmd.Context(), e, code, wait);
  if (!approval.ok()) return ClassifySyncError(kApproveName, approval.error());
  ZV_TRY_STATUS(WriteOffer(cmd.OutOrStdout(), *approval));
  // The code shown here is this device's half of the comparison. The prompt goes to stderr, the
  // offer and the result to stdout.
  ZV_TRY_STATUS(cmd.ErrOrStderr().Write(
      fmt::format("Does the other device show {}? [y/N] ", approval->SAS())));
  ZV_ASSIGN_OR_RETURN(bool yes, ReadConfirmation(cmd, kApproveName));
  // A no returns before Approve is called, so the membership change is never requested.
  if (!yes)
    return SyncErrorText(kApproveName, 2, "",
                         "not approved. If the codes differ, someone may be intercepting the "
                         "enrollment; start it again on the new device");
  // Approve gets the same approval whose code the person just compared. Preparing a new one here
  // would break the tie between the answer and what is committed.
  auto done = secretsync::Approve(cmd.Context(), e, &*approval, wait);
  if (!done.ok()) return ClassifySyncError(kApproveName, done.error());
  return cmd.OutOrStdout().Write(
      fmt::format("approved device {} at membership {}; it finishes joining on its own\n",
                  done->DeviceID.substr(0, 8), done->MembershipSeq));
}

}  // namespace

std::unique_ptr<Command> NewDevicesApproveCmd() {
  auto cmd = NewLeaf("approve <join-code|->", "Approve a device that is enrolling into this vault");
  // Run reads args[0] unchecked and relies on this exact count.
  cmd->Args = cmdtree::UsageError(cmdtree::ExactArgs(1));
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    flags::UniversalFlags uf = UniversalOf(c);
    auto r = RendererFor(c, uf);
    Error e = RunDevicesApprove(c, uf, args[0]);
    if (!e) return e;
    return EmitSyncError(*r, uf, kApproveName, e);
  };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Enroll a device. Both devices show a 6-digit code; continue only if they match. "
        "Approval must be done by you in a terminal, never by an agent. Give the printed offer "
        "code to the new device (`zv secrets devices add --offer <offer code>`); it then shows "
        "its 6-digit code. Answer y only if it is the same as the code shown here. Approving "
        "gives that device every vault key this device holds.";
    spec.Examples = {"zv secrets devices approve zvj1-..."};
    spec.Effects =
        "Runs a sync cycle, records a signed checkpoint, and on confirmation adds the device to "
        "the vault membership with the vault keys wrapped to it. Plain text output only.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "device approved"},
        {2, "no terminal, --json, a malformed join code, a join for another account, or "
            "declined"},
        {4, "that device is or was already a member"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy; retry"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    // SharingContract fills in JSON envelope framing and one output kind. This command prints
    // plain text, so the framing is replaced and the kind list goes from one entry to none.
    help::AgentContract a = SharingContract("destructive", "prompt", "always", "stdin", "");
    a.OutputFraming = "text";
    a.OutputKinds.clear();
    spec.Agent = a;
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    // RunDevicesApprove reads this flag through SharingWaitLock, so it must be registered here.
    RegisterSharingWaitLock(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
