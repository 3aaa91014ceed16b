// The resumable rollback to the v2 state: the plan, the seven steps, and
// the lines that tell the user what happens and what to do next.
#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/rollback_journal.h"

namespace zv::backups {

namespace {

// Trims the text and drops one leading "v", so " v2.3.1 " and "2.3.1" both become "2.3.1". Callers
// can then add their own "v", as SourceNotV2 does, without printing it twice.
std::string WithoutV(std::string_view v) {
  v = strutil::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

// The text becomes the journal detail of the revert-kits and restore steps, for example "12
// written, 3 removed".
std::string CountsDetail(const CheckpointRestoreResult& r) {
  return fmt::format("{} written, {} removed", r.Written, r.Removed);
}

// Returns null both for an error that is no checkpoint error and for a checkpoint error with an
// empty code, so StepFailed wraps either kind.
const CheckpointError* CodedCheckpointError(const Error& e) {
  const CheckpointError* ce = AsCheckpointError(e);
  return ce != nullptr && !ce->Code.empty() ? ce : nullptr;
}

// A step's failure: a coded checkpoint error passes, anything else becomes
// "rollback.step_failed" so the user learns a re-run resumes.
Error StepFailed(std::string_view step, Error err) {
  // A coded error already carries its own code and remedy lines; wrapping it would hide them
  // behind the general advice to re-run.
  if (CodedCheckpointError(err) != nullptr) return err;
  return NewCheckpointError(
      "rollback.step_failed", Errorf("rollback step {}: {}", step, err),
      {"Fix the reported problem, then re-run `zv rollback --to v2`; completed steps are not "
       "repeated."});
}

// The recorded layout names the captured state when there is one; the CLI version is the fallback.
// A layout "x" prints "layout x", while a blank layout with CLI version "v3.0.1" prints "state
// v3.0.1".
Error SourceNotV2(const CheckpointManifest& m) {
  const std::string layout(strutil::TrimSpace(m.Restoration.Layout));
  const std::string state =
      !layout.empty() ? "layout " + layout : "state v" + WithoutV(m.Restoration.CLIVersion);
  return NewCheckpointError(
      "rollback.source_not_v2",
      Error::New(fmt::format("backups: checkpoint {} captured a non-legacy state ({}), not v2",
                             m.ID, state)),
      {"Pick a pre-upgrade checkpoint of the legacy (v2) state (`zv backups list`), then pass "
       "--checkpoint <id>."});
}

// The id in both texts is the one from the journal, the rollback that has to be resumed, not the
// checkpoint the user just asked for.
Error InProgressOther(const RollbackJournal& j) {
  return NewCheckpointError(
      "rollback.in_progress_other",
      Error::New(fmt::format("backups: rollback to {} is still in progress", j.CheckpointID)),
      {fmt::format("Resume it with `zv rollback --to v2 --checkpoint {}`.", j.CheckpointID)});
}

// Words the refusal by how the install step ended. With the step done, or with no install command
// in the journal, nothing is left to do. With the step skipped and a command recorded, the user
// still has to install the v2 CLI and gets that command again. The journal is taken by mutable
// reference because Step is a non-const member.
Error AlreadyDone(RollbackJournal& j) {
  const RollbackStepState* install = j.Step("install-v2");
  std::string line;
  if ((install != nullptr && install->Status == "done") || j.InstallCommand.empty())
    line = "Nothing to do. Upgrade again explicitly with `zv update` when ready.";
  else
    line = fmt::format(
        "The state is restored, but the v2 CLI {} was not installed; install it with `{}`. "
        "Upgrade again explicitly with `zv update` when ready.",
        j.TargetCLIVersion, j.InstallCommand);
  return NewCheckpointError(
      "rollback.already_done",
      Error::New(fmt::format("backups: this home was already rolled back to checkpoint {}",
                             j.CheckpointID)),
      {line});
}

// The first source that names a checkpoint wins: the id the user gave, then the id of a rollback
// in progress, then the latest pre-upgrade checkpoint. A finished journal is not a source, so a
// new run without an id does not go back to its checkpoint by way of the journal.
Result<CheckpointManifest> ChooseCheckpoint(const RollbackOptions& opts,
                                            const std::optional<RollbackJournal>& journal) {
  std::string id = opts.CheckpointID;
  if (id.empty() && journal && journal->Status == "in_progress") id = journal->CheckpointID;
  if (!id.empty()) return ReadCheckpointManifest(id);
  return LatestPreUpgradeCheckpoint();
}

void AddWarnings(RollbackReport& rep, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) rep.Warn(w);
}

// The dry run: verifies the checkpoint, then lets RestoreCheckpoint work out its result with
// DryRun set, and puts both into the report. It touches no journal and calls none of the update or
// install hooks.
Error Plan(const ctx::Context& ctx, const RollbackOptions& opts, const CheckpointManifest& m,
           RollbackReport& rep) {
  ZV_ASSIGN_OR_RETURN(json::Value verification, VerifyCheckpoint(ctx, m.ID));
  // A missing or non-array "warnings" value gives an empty list. The json::Array{} operand makes
  // the whole conditional a temporary, which the range-for keeps alive until the loop ends.
  for (const json::Value& w : verification.Get("warnings") != nullptr &&
                                      verification.Get("warnings")->is_array()
                                  ? verification.Get("warnings")->as_array()
                                  : json::Array{})
    if (w.is_string()) rep.Warn(w.as_string());
  // Has to be read before the next line moves the verification into the report.
  const bool key_missing = verification.GetString("key_status") == "missing";
  rep.Verification = std::move(verification);
  CheckpointRestoreOptions dry;
  dry.DryRun = true;
  // The real restore removes extras once a pre-rollback checkpoint is on record, so the preview
  // asks for the same in order to show those removals.
  dry.RemoveExtras = true;
  // A missing key switches secrets off for the preview alone. RealRestore passes on the user's own
  // choice, which is why the warning at the end says that the real run needs the flag.
  dry.SkipSecrets = opts.SkipSecrets || key_missing;
  dry.AllowRoots = opts.AllowRoots;
  CheckpointRestoreResult result;
  ZV_TRY_STATUS(RestoreCheckpoint(ctx, m.ID, dry, &result));
  AddWarnings(rep, result.Warnings);
  rep.Restore = std::move(result);
  if (key_missing && !opts.SkipSecrets)
    rep.Warn("The checkpoint key is missing: the real run needs --skip-secrets.");
  return {};
}

// Builds the journal in memory with each step pending, in the order of kRollbackSteps. RunRollback
// writes it to disk before the first step runs.
RollbackJournal NewJournal(const RollbackOptions& opts, const CheckpointManifest& m,
                           const CheckpointRestoration& r) {
  RollbackJournal j;
  j.Version = 1;
  j.CheckpointID = m.ID;
  j.FromVersion = opts.FromVersion;
  j.TargetCLIVersion = r.CLIVersion;
  j.Status = "in_progress";
  j.StartedAt = std::chrono::system_clock::now();
  // Without a recorded CLI version the command stays empty, and AlreadyDone reads an empty command
  // as "there is no install left to offer".
  if (!r.CLIVersion.empty()) j.InstallCommand = r.InstallCommand;
  for (std::string_view name : kRollbackSteps)
    j.Steps.push_back(RollbackStepState{std::string(name), "pending", "", Time{}});
  return j;
}

// The options shared by the revert-kits and restore steps. They depend on the journal as well as
// on the user's flags, so this must be called after the pre-rollback checkpoint step has stored
// its id, either in this run or in an earlier one that the journal remembers.
CheckpointRestoreOptions RealRestore(const RollbackOptions& opts, const RollbackJournal& j) {
  CheckpointRestoreOptions o;
  o.SkipSecrets = opts.SkipSecrets;
  o.AllowRoots = opts.AllowRoots;
  o.Confirmed = opts.Confirmed;
  o.ConfirmedDiskSpace = opts.ConfirmedDiskSpace;
  // Extras are removed only when a pre-rollback checkpoint is on record, because that checkpoint
  // is what `zv recover` uses to undo the rollback.
  o.RemoveExtras = !j.PreRollbackID.empty();
  o.SafetyCheckpoint = j.PreRollbackID;
  return o;
}

// One step's work; the journal has the step's outcome written when it
// returns without error.
class Run {
 public:
  // Keeps references, no copies, so all six arguments must outlive the object. RunSteps holds it
  // on the stack for one pass over the steps.
  Run(const ctx::Context& ctx, const RollbackOptions& opts, const CheckpointManifest& m,
      const CheckpointRestoration& r, RollbackJournal& j, RollbackReport& rep)
      : ctx_(ctx), opts_(opts), m_(m), r_(r), j_(j), rep_(rep) {}

  // The names here must match those in kRollbackSteps letter for letter, since they are also the
  // keys under which the journal finds a step again on a resumed run.
  Error Do(std::string_view step) {
    if (step == "freeze-updater") return Freeze();
    if (step == "pre-rollback-checkpoint") return SafetyCheckpoint();
    if (step == "revert-kits") return RevertKits();
    if (step == "restore") return RestoreAll();
    if (step == "refreeze-updater") return Refreeze();
    if (step == "install-v2") return Install();
    if (step == "verify") return Verify();
    // A name with no branch above is recorded as skipped, which counts as finished, so the run
    // goes on and a resumed run does not stop at it.
    return j_.FinishStep(step, "skipped", "not a step of this rollback");
  }

  // The restore's follow-up, run whether the restore ran now or earlier.
  Error AfterRestore() {
    // Repeating this is harmless: once the record is gone the call returns an empty path and no
    // warning is added. It has to be repeated because a run can stop after the restore step is
    // journaled but before the record is removed.
    ZV_ASSIGN_OR_RETURN(std::string removed, RemoveSSOTPendingUpgrade());
    if (!removed.empty())
      rep_.Warn("abandoned the unfinished SSOT upgrade recorded at " + removed +
                "; run `zv update --ssot` to start a new one");
    return {};
  }

  // Tells Verify whether the v2 CLI was installed. Install sets it in the same run; on a resumed
  // run RunSteps sets it from the journal instead.
  bool installed = false;

 private:
  // The hook is optional; without one the step is still recorded as done.
  Error Freeze() {
    if (opts_.FreezeUpdates) ZV_TRY_STATUS(opts_.FreezeUpdates(ctx_));
    return j_.FinishStep("freeze-updater", "done", "");
  }

  // Captures what the coming restore would change, so the user's restore options go along with the
  // capture options. If the run stops after the capture but before FinishStep has written the
  // journal, the step is still pending on disk and the next run captures again.
  Error SafetyCheckpoint() {
    CheckpointRestoreOptions restore;
    restore.SkipSecrets = opts_.SkipSecrets;
    restore.AllowRoots = opts_.AllowRoots;
    restore.Confirmed = opts_.Confirmed;
    restore.ConfirmedDiskSpace = opts_.ConfirmedDiskSpace;
    CheckpointOptions safety;
    safety.Label = "before rollback to " + m_.ID;
    safety.Purpose = "pre-rollback";
    safety.StateVersion = opts_.FromVersion;
    safety.CLIVersion = opts_.FromVersion;
    safety.TargetVersion = r_.CLIVersion;
    safety.Yes = opts_.ConfirmedDiskSpace;
    // A full checkpoint asks for a full pre-rollback capture too, so undoing the rollback covers
    // the same scope.
    safety.Full = m_.Scope == "full";
    ZV_ASSIGN_OR_RETURN(json::Value receipt,
                        CaptureRestoreSafetyCheckpoint(ctx_, m_.ID, restore, safety));
    // Stored before FinishStep, so that one journal write holds both the id and the "done" status.
    // A resumed run then passes the id on through RealRestore.
    j_.PreRollbackID = receipt.GetString("id");
    return j_.FinishStep("pre-rollback-checkpoint", "done", j_.PreRollbackID);
  }

  // Runs the same restore as RestoreAll with the same options, narrowed by KitsOnly. Its result
  // goes to its own journal field, so the later full restore does not overwrite these counts.
  Error RevertKits() {
    CheckpointRestoreOptions o = RealRestore(opts_, j_);
    o.KitsOnly = true;
    CheckpointRestoreResult result;
    ZV_TRY_STATUS(RestoreCheckpoint(ctx_, m_.ID, o, &result));
    AddWarnings(rep_, result.Warnings);
    // Built before the result is moved into the journal on the next line.
    const std::string detail = CountsDetail(result);
    j_.KitsReverted = std::move(result);
    return j_.FinishStep("revert-kits", "done", detail);
  }

  Error RestoreAll() {
    CheckpointRestoreResult result;
    ZV_TRY_STATUS(RestoreCheckpoint(ctx_, m_.ID, RealRestore(opts_, j_), &result));
    AddWarnings(rep_, result.Warnings);
    const std::string detail = CountsDetail(result);
    // Copied here and moved into the report below: the journal's copy is what a later, resumed run
    // reports when this step is already finished.
    j_.Restore = result;
    rep_.Restore = std::move(result);
    return j_.FinishStep("restore", "done", detail);
  }

  // The restore has just put the captured configuration back, which can undo the first freeze, so
  // the freeze hook is called a second time. The pin also has to come after the restore, or the
  // restored configuration could replace it.
  Error Refreeze() {
    if (opts_.FreezeUpdates) ZV_TRY_STATUS(opts_.FreezeUpdates(ctx_));
    std::string detail;
    // A pin needs a release to point at, so a checkpoint without a CLI version gets none. The hook
    // may also return no pin; the step is then done with an empty detail, and RollbackNextSteps
    // words its last line for a rollback without a pin.
    if (opts_.PinUpdates && !r_.CLIVersion.empty()) {
      ZV_ASSIGN_OR_RETURN(std::optional<RollbackUpdatePin> pin, opts_.PinUpdates(ctx_, r_));
      if (pin) {
        // Reads the version before the pin is moved into the journal.
        detail = "binary updates pinned to " + pin->Version;
        j_.UpdatePin = std::move(pin);
      }
    }
    return j_.FinishStep("refreeze-updater", "done", detail);
  }

  // Installs only with the user's consent, an install hook and a recorded CLI version all present.
  // Otherwise the manual steps go into the journal and the step is skipped. Skipped counts as
  // finished, so resuming the same rollback later with consent does not run the install.
  Error Install() {
    if (opts_.InstallV2 && opts_.InstallPinned && !r_.CLIVersion.empty()) {
      ZV_ASSIGN_OR_RETURN(RollbackInstall got, opts_.InstallPinned(ctx_, r_));
      // Both values are kept in the journal, so Verify and RollbackNextSteps still know about a
      // pending restart after a resume.
      j_.RestartRequired = got.RestartRequired;
      j_.PendingPath = got.PendingPath;
      installed = true;
      return j_.FinishStep("install-v2", "done", got.Detail);
    }
    j_.ManualInstallSteps = ManualInstallStepsFor(m_);
    installed = false;
    return j_.FinishStep("install-v2", "skipped",
                     !r_.CLIVersion.empty() ? "no install consent"
                                            : "the checkpoint does not record a v2 CLI version");
  }

  // Runs the health check only when the v2 CLI was installed and takes effect without a restart.
  // In the other cases the step is skipped with a detail that tells the user when to run `zv
  // doctor` by hand, or with no detail when there is no doctor hook.
  Error Verify() {
    if (!installed)
      return j_.FinishStep("verify", "skipped", "run `zv doctor` after installing the v2 CLI");
    if (j_.RestartRequired)
      return j_.FinishStep("verify", "skipped", "restart required: run `zv doctor` after restarting");
    if (!opts_.RunDoctor) return j_.FinishStep("verify", "skipped", "");
    RollbackVerifyResult v;
    // A doctor that cannot run does not fail the rollback: the state is already restored by now.
    // The error is kept as a result that is not OK, and the step is still done.
    auto doctor = opts_.RunDoctor(ctx_);
    if (doctor.ok()) {
      v = RollbackVerifyResult{doctor->OK, doctor->Summary, doctor->Issues};
    } else {
      // Said even when it repeats: each failed health check is news.
      rep_.Warnings.push_back("zv doctor could not run: " + doctor.error().Message());
      v = RollbackVerifyResult{false, doctor.error().Message(), {}};
    }
    // Copied first, because the next line moves the result into the journal.
    const std::string summary = v.Summary;
    j_.Verify = std::move(v);
    return j_.FinishStep("verify", "done", summary);
  }

  // Of these, the steps change only the journal and the report; the options, the manifest and the
  // restoration are read-only.
  const ctx::Context& ctx_;
  const RollbackOptions& opts_;
  const CheckpointManifest& m_;
  const CheckpointRestoration& r_;
  RollbackJournal& j_;
  RollbackReport& rep_;
};

// Walks kRollbackSteps in order and runs each step that the journal does not show as done or
// skipped. If a step fails before it is recorded, its status stays pending, so the next run begins
// with that step. For example, with freeze-updater and pre-rollback-checkpoint done, a resumed run
// starts at revert-kits.
Error RunSteps(const ctx::Context& ctx, const RollbackOptions& opts, const CheckpointManifest& m,
               const CheckpointRestoration& r, RollbackJournal& j, RollbackReport& rep) {
  Run run(ctx, opts, m, r, j, rep);
  for (std::string_view name : kRollbackSteps) {
    // Cancellation is looked at between steps, before the next one starts, so the journal stays in
    // line with the work done so far.
    ZV_TRY_STATUS(ctx.Err());
    // A journal read from disk may lack a step; adding it as pending keeps the lookup below from
    // returning null.
    if (j.Step(name) == nullptr)
      j.Steps.push_back(RollbackStepState{std::string(name), "pending", "", Time{}});
    const std::string status = j.Step(name)->Status;
    // A resumed run starts with a fresh Run whose flag is false. Without this, a run that stopped
    // right after a successful install would skip the health check as if nothing had been
    // installed.
    if (name == "install-v2" && (status == "done" || status == "skipped"))
      run.installed = status == "done";
    if (status != "done" && status != "skipped") {
      if (Error e = run.Do(name)) return StepFailed(name, std::move(e));
      // Crash tests stop the run here, with the step written.
      if (Error e = fault::Hit("backups.rollback." + std::string(name)))
        return StepFailed(name, std::move(e));
    }
    // Stands outside the status check on purpose: the follow-up runs on each pass, also when the
    // restore step was finished by an earlier run.
    if (name == "restore") {
      if (Error e = run.AfterRestore()) return StepFailed(name, std::move(e));
    }
  }
  return {};
}

}  // namespace

// Describes the steps without looking at the journal or the disk, so the text has to be kept in
// line with what Run does. A checkpoint with a CLI version gives eight lines: five fixed ones, the
// pin, the install or its replacement, and the doctor. Without a version there is no pin line and
// the total is seven.
std::vector<std::string> RollbackPlan(const CheckpointManifest& m, bool install_v2) {
  const std::string v2 = RollbackRestoration(m).CLIVersion;
  std::vector<std::string> lines = {
      "Freeze automatic updates (auto_update.schedule: off, updates.enabled: false).",
      "Capture a pre-rollback checkpoint of every path the rollback overwrites or deletes "
      "(sessions too for a full checkpoint), so it can be undone.",
      "Revert Zolvane-owned kit projections (Claude Code plugin cache for Zolvane marketplaces) "
      "to the checkpoint while the v3 CLI still runs.",
      fmt::format("Restore checkpoint {}: Zolvane home exactly (sign-in state kept), runtime "
                  "homes and projects as overlays (project skill state v3 added is removed), "
                  "operational.db at its captured schema.",
                  m.ID),
      "Re-apply the update freeze over the restored configuration."};
  if (!v2.empty())
    lines.push_back(fmt::format(
        "Pin binary updates (updates.registry_url) to the signed {} release manifest, so the v2 "
        "CLI cannot self-update back to v3 until `zv update --ssot` (a manifest URL you set "
        "yourself is kept).",
        v2));
  // Consent counts only when there is a version to install; without one, install_v2 makes no
  // difference and the last branch applies.
  if (!v2.empty() && install_v2)
    lines.push_back(fmt::format("Install the pinned, signature-verified Zolvane CLI {}.", v2));
  else if (!v2.empty())
    lines.push_back(fmt::format(
        "Skip binary install (no --install-v2 consent); print the pinned install command for "
        "Zolvane CLI {} instead.",
        v2));
  else
    lines.push_back(
        "Skip binary install (the checkpoint records no v2 CLI); print manual install steps "
        "instead.");
  lines.push_back(
      "Run `zv doctor` checks with the restored state (after a restart when the v2 install needs "
      "one).");
  return lines;
}

// Gives two lines, or three when the checkpoint recorded a Desktop version. The install step
// stores them in the journal, and RollbackNextSteps shows them from there.
std::vector<std::string> ManualInstallStepsFor(const CheckpointManifest& m) {
  const CheckpointRestoration r = RollbackRestoration(m);
  std::vector<std::string> lines;
  if (!r.CLIVersion.empty())
    lines.push_back(fmt::format(
        "Install the v2 CLI with the official installer (it verifies the signed {} release): "
        "`{}`.",
        r.CLIVersion, r.InstallCommand));
  else
    lines.push_back(
        "Install your previous v2 CLI release; the checkpoint did not record its version.");
  if (!m.Restoration.DesktopVersion.empty())
    lines.push_back(fmt::format("Install Zolvane Desktop {} from the release page for {}/{}.",
                                m.Restoration.DesktopVersion, m.Restoration.GOOS,
                                m.Restoration.GOARCH));
  lines.push_back(
      "Until then, avoid running other v3 `zv` commands: they may migrate the restored state "
      "forward again.");
  return lines;
}

// Returns the command with its backticks, ready to stand in a sentence. The registry is the one in
// use before the pin; with no pin, or an empty previous URL, BinaryUpdateRoot picks the
// environment's or the default root.
std::string ReturnToV3Command(const RollbackJournal& j) {
  std::string cmd = "`zv self-update --registry-url " +
                    BinaryUpdateRoot(j.UpdatePin ? j.UpdatePin->PreviousRegistryURL : "");
  const std::string from = WithoutV(j.FromVersion);
  // The version is named only when it leads back to v3: "v3.1.0" adds "--version 3.1.0", while a
  // 2.x version or text that is no valid version adds nothing.
  if (versioncmp::IsValid(from) && !strutil::HasPrefix(from, "2.")) cmd += " --version " + from;
  return cmd + " --yes`";
}

// Puts the advice in the order the user should follow it: install, restart, review skipped files,
// then how to undo and how to upgrade again. It reads only the journal, so a resumed run gives the
// same advice for steps that an earlier run finished.
std::vector<std::string> RollbackNextSteps(const RollbackJournal& j) {
  std::vector<std::string> next;
  // Step is a non-const member, so the lookup needs a copy it may touch.
  RollbackJournal copy = j;
  const RollbackStepState* install = copy.Step("install-v2");
  // Both conditions matter: the manual steps are shown only while the journal says that the
  // install was skipped.
  if (!j.ManualInstallSteps.empty() && install != nullptr && install->Status == "skipped") {
    next = j.ManualInstallSteps;
    next.push_back("Then run `zv doctor` to verify the restored state.");
  }
  if (j.RestartRequired) {
    std::string line =
        "Restart required: close this terminal and every running zv or Zolvane Desktop so the v2 "
        "binary";
    if (!j.PendingPath.empty()) line += " (staged at " + j.PendingPath + ")";
    next.push_back(line + " takes over.");
    next.push_back("Then verify with `zv doctor` and `zv version`.");
  }
  // Skipped secrets lead to two lines: one to review the files that kept their v3 contents, and
  // one to project the v2 hooks and config again, which can happen only once the v2 CLI is there.
  if (j.Restore && j.Restore->SecretsSkipped > 0) {
    next.push_back(fmt::format(
        "{} sealed file(s) kept their v3 contents because the checkpoint key was missing (listed "
        "under skipped_secret_paths): review them, for example hooks in Claude settings.json, "
        "~/.claude.json and Codex config.toml.",
        j.Restore->SecretsSkipped));
    next.push_back(
        "After the v2 CLI is installed, run `zv kit refresh <kit> --yes` for each installed kit "
        "(add --global for global installs) so its v2 hooks and config are projected again.");
  }
  if (!j.PreRollbackID.empty())
    next.push_back(fmt::format("Undo this rollback with `zv recover {}` (the pre-rollback "
                               "checkpoint).",
                               j.PreRollbackID));
  // The two endings exclude each other. With a pin, the way back to v3 is an explicit install from
  // the earlier registry, followed by the update that removes the pin; without one, `zv update` is
  // enough.
  if (j.UpdatePin) {
    next.push_back(fmt::format("Binary updates stay pinned to {}, so `zv update` and auto-update "
                               "of the v2 CLI stay on that release.",
                               j.UpdatePin->Version));
    next.push_back("To return to v3 later, install it explicitly with " + ReturnToV3Command(j) +
                   ", then run `zv update --ssot`, which removes the pin.");
  } else {
    next.push_back("Automatic updates stay off; upgrade again explicitly with `zv update` when "
                   "ready.");
  }
  return next;
}

// Returns the path of the removed record, or an empty string when there was none. A missing home
// folder, a missing state folder and a missing file all mean "nothing to remove"; other failures
// are errors, and so is a home that cannot be resolved.
Result<std::string> RemoveSSOTPendingUpgrade() {
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("backups: the Zolvane home cannot be resolved");
  auto root = fsutil::Root::Open(home);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) return std::string();
    return Errorf("backups: open the Zolvane home: {}", root.error());
  }
  // The record lives below state/; the anchored root keeps a planted link
  // from leading the removal out of the home.
  auto state = root->OpenRoot("state");
  if (!state.ok()) {
    if (fsutil::IsNotExist(state.error())) return std::string();
    return Errorf("backups: remove the unfinished ssot upgrade record: {}", state.error());
  }
  Error e = state->Remove("ssot-upgrade.pending.json");
  if (e) {
    if (fsutil::IsNotExist(e)) return std::string();
    return Errorf("backups: remove the unfinished ssot upgrade record: {}", e);
  }
  // Built only for the caller's message; the removal itself went through the opened state folder.
  return pathx::Join({home, "state", "ssot-upgrade.pending.json"});
}

// Drives one rollback: read the journal, choose the checkpoint, refuse what must not run, then
// either preview or run the steps and close the journal. The report pointer must not be null. It
// is filled along the way, so after an error it still holds whatever was known by then.
Error RunRollback(const ctx::Context& ctx, const RollbackOptions& opts, RollbackReport* report) {
  RollbackReport& rep = *report;
  rep.DryRun = opts.DryRun;
  // Comes before the choice of the checkpoint, because a rollback in progress supplies the default
  // id.
  ZV_ASSIGN_OR_RETURN(std::optional<RollbackJournal> journal, ReadRollbackJournal());
  ZV_ASSIGN_OR_RETURN(CheckpointManifest m, ChooseCheckpoint(opts, journal));
  ZV_ASSIGN_OR_RETURN(std::string dir, CheckpointDir(m.ID));
  const CheckpointRestoration r = RollbackRestoration(m);
  rep.Checkpoint = Receipt(m, dir);
  rep.Plan = RollbackPlan(m, opts.InstallV2);
  if (!r.CLIVersion.empty()) {
    rep.TargetCLIVersion = r.CLIVersion;
    rep.InstallCommand = r.InstallCommand;
  }
  // Refuses only a checkpoint that is known not to be legacy; when the captured state cannot be
  // determined, the rollback goes on.
  if (auto [legacy, determined] = CapturedLegacy(m); determined && !legacy) return SourceNotV2(m);
  // One journal serves one rollback at a time. Starting on another checkpoint would replace the
  // progress and the pre-rollback id of the unfinished one. A dry run is refused here as well.
  if (journal && journal->Status == "in_progress" && journal->CheckpointID != m.ID)
    return InProgressOther(*journal);
  // A finished rollback to the same checkpoint may still be previewed. A finished journal for a
  // different checkpoint does not stop the run and is replaced by a new one below.
  if (journal && journal->Status == "done" && journal->CheckpointID == m.ID && !opts.DryRun)
    return AlreadyDone(*journal);

  // Must stay above the journal code, so that a dry run neither creates nor changes a journal.
  if (opts.DryRun) return Plan(ctx, opts, m, rep);

  RollbackJournal j;
  if (journal && journal->Status == "in_progress") {
    j = std::move(*journal);
    rep.Resumed = true;
    // Takes the command from the checkpoint again instead of trusting the text an earlier run
    // stored.
    if (!j.TargetCLIVersion.empty()) j.InstallCommand = r.InstallCommand;
  } else {
    j = NewJournal(opts, m, r);
    // Written before the first step, so that a run which stops during that step already leaves a
    // journal to resume.
    ZV_TRY_STATUS(WriteRollbackJournal(j));
  }
  Error e = RunSteps(ctx, opts, m, r, j, rep);
  // Set before the error is returned, so the report of a failed run shows which steps were
  // finished.
  rep.Journal = j;
  if (e) return e;
  // If the write below fails, the file still says "in_progress" with its steps finished. A re-run
  // then repeats just the restore's follow-up and this closing write.
  j.Status = "done";
  j.FinishedAt = std::chrono::system_clock::now();
  ZV_TRY_STATUS(WriteRollbackJournal(j));
  // Covers a resumed run whose restore step was finished earlier: RestoreAll did not run this
  // time, so the counts come from the journal.
  if (!rep.Restore && j.Restore) rep.Restore = j.Restore;
  rep.NextSteps = RollbackNextSteps(j);
  rep.Journal = std::move(j);
  return {};
}

}  // namespace zv::backups
