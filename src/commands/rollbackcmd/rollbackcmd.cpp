/*
 * Returns a Zolvane home to the v2 state kept in a checkpoint. RunCommand checks the flags, has
 * backups::RunRollback produce a dry-run plan, gets it confirmed, takes two locks and calls
 * RunRollback again with callbacks that freeze updates, pin the update source, install the older
 * CLI and run doctor. The second call names the checkpoint the plan found, so the one confirmed is
 * the one restored. RenderReport words both reports as text, and ReportVM wraps them for JSON.
 * Command-level refusals leave through Output::Refuse with a given exit code, failures of the
 * rollback through Output::Fail, which derives the code from the error.
 */
#include "commands/rollbackcmd/rollbackcmd.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/flags/universal.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "state/backups/outcome.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstore/mode.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "state/autoupdate/runlock.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/client.h"
#include "state/binaryupdate/target.h"
#include "state/config/config.h"

namespace zv::rollbackcmd {

using cmdtree::Command;

namespace {

// The release a home that never had a recorded v2 CLI goes back to.
constexpr std::string_view kFallbackV2 = "2.19.0";

// Trims, then drops a single lowercase v: ` v3.1.0 ` becomes `3.1.0`, while `V3.1.0` keeps its
// letter. RunCommand lowercases --to by itself for that reason.
std::string WithoutV(std::string_view v) {
  v = strutil::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

// The flag values as typed. RunCommand normalises `to` and validates `checkpoint` before using
// them; an empty checkpoint means that the plan chooses one.
struct Options {
  std::string to;
  std::string checkpoint;
  bool dryRun = false;
  bool skipSecrets = false;
  std::vector<std::string> allowRoots;
  bool installV2 = false;
  bool withDesktop = false;
};

// RunCommand must set uf first and then r, which is built from it; both methods dereference r.
struct Output {
  flags::UniversalFlags uf;
  std::unique_ptr<render::Renderer> r;
  // A command-level refusal with the frame's default JSON classification.
  Error Refuse(int code, Error cause) const {
    // The cause stays in the chain under the new exit code, and its message is repeated without a
    // prefix.
    return render::EmitError(r.get(), uf.JSON, Error::Wrapping(cause.Message(), {cause})
                                                    .WithExitCode(code));
  }
  // A failure of the rollback: the checkpoint exit and JSON mappings.
  Error Fail(Error cause) const {
    // The code is taken from the bare cause, before the `rollback:` prefix is wrapped around it.
    const int code = backups::CheckpointExitCode(cause);
    return render::EmitError(r.get(), uf.JSON,
                             backups::CommandError(code, Errorf("rollback: {}", cause)));
  }
};

// Gives one report three forms: a JSON envelope labelled with the kind, and the same RenderReport
// text for plain and pretty output, so the theme has no effect.
class ReportVM : public render::ViewModel {
 public:
  ReportVM(std::string kind, const backups::RollbackReport& rep) : kind_(std::move(kind)), rep_(rep) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(kind_, rep_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(RenderReport(rep_)); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(RenderReport(rep_));
  }

 private:
  std::string kind_;
  // Not owned, so the report must outlive the view. RunCommand keeps to this by passing a
  // temporary view of one of its own locals to Render.
  const backups::RollbackReport& rep_;
};

// A home whose upgrade committed a scope without a checkpoint had no prior
// state: there is no v2 state to return to.
Error NothingToRestore(const std::string& home) {
  // A mode document that is absent or cannot be read proves nothing about the home, so an empty
  // Error lets the caller fall back to its general guidance.
  auto doc = skillstore::ReadMode(home);
  if (!doc.ok() || !doc->has_value()) return {};
  for (const skillstore::ModeScope& s : (*doc)->Scopes) {
    // A scope with a checkpoint id is passed over; the first one without an id decides, and its
    // receipt is the one quoted.
    if (!s.CheckpointID.empty()) continue;
    return Error::New(fmt::format(
                          "rollback: nothing to restore: `zv update --ssot` committed the skill "
                          "store on a home with no prior Zolvane state (receipt {}), so it took "
                          "no checkpoint and there is no v2 state to return to. To run v2 anyway, "
                          "install it with `{}`",
                          s.Receipt,
                          backups::InstallerCommand(backups::CheckpointGOOS(), kFallbackV2)))
        .WithExitCode(5);
  }
  return {};
}

// Lists ids for a hint only, so a failing listing gives an empty list rather than an error that
// would hide the original one.
std::vector<std::string> V2Candidates() {
  std::vector<std::string> ids;
  auto list = backups::ListCheckpoints();
  if (!list.ok()) return ids;
  for (const backups::CheckpointManifest& m : *list) {
    // A pre-rollback checkpoint captures what a rollback is about to overwrite, not the state from
    // before the upgrade.
    if (m.Purpose == "pre-rollback") continue;
    // Dropped only when the layout was determined and is not legacy. Undetermined ones stay in,
    // which is why the hint says that they may hold a v2 state.
    if (auto [legacy, determined] = backups::CapturedLegacy(m); determined && !legacy) continue;
    ids.push_back(m.ID);
  }
  return ids;
}

// Replaces the bare not-found error with advice that fits the home. If a rollback journal exists
// or cannot be read, err goes back unchanged, because an earlier rollback may have begun and
// advice for an untouched home could mislead.
Error NoCheckpointGuidance(Error err) {
  auto journal = backups::ReadRollbackJournal();
  if (!journal.ok() || journal->has_value()) return err;
  const std::string cmd = backups::InstallerCommand(backups::CheckpointGOOS(), kFallbackV2);
  // Only a layout positively read as legacy supports the claim that the upgrade never ran. A
  // failed detection takes the general wording instead.
  auto layout = backups::DetectStateLayout();
  std::vector<std::string> lines;
  if (layout.ok() && *layout == "legacy")
    lines.push_back("`zv update --ssot` never ran on this home, so its skill store was not "
                    "migrated and is still in the v2 layout: install v2 with `" +
                    cmd + "`, and make sure that zv comes first on PATH.");
  else
    lines.push_back("No pre-upgrade checkpoint holds a v2 state. To run v2 anyway, install it "
                    "with `" +
                    cmd + "`; the current state is left as it is.");
  if (std::vector<std::string> ids = V2Candidates(); !ids.empty())
    lines.push_back("These checkpoints may hold a v2 state: " + strutil::Join(ids, ", ") +
                    "; review `zv backups show <id>`, then pass --checkpoint <id>.");
  // The new error keeps the code checkpoint.not_found, so it is still recognised as the same
  // failure, with err and the advice lines attached.
  return backups::NewCheckpointError("checkpoint.not_found", err, std::move(lines));
}

// The kit lifecycle lock, then the auto-update run lock; the release lets
// them go in the reverse order.
Result<std::function<void()>> HoldLocks(Command& cmd, const std::string& home) {
  // Notices go to the error output, which keeps them out of a JSON envelope on standard output.
  io::Writer& errw = cmd.ErrOrStderr();
  auto lifecycle = installtxn::AcquireKitLifecycleLock(
      cmd.Context(), home, [&errw](const std::string& m) { (void)errw.Write("[!] " + m + "\n"); });
  if (!lifecycle.ok())
    return Errorf("rollback: {}", lifecycle.error()).WithExitCode(4);
  // The release is a plain function and nothing calls it on scope exit, so each early return from
  // here on has to call it by hand or the lifecycle lock stays held.
  installtxn::ReleaseFunc release_lifecycle = *lifecycle;
  auto paths = autoupdate::ResolvePaths(home);
  if (!paths.ok()) {
    release_lifecycle();
    return paths.error();
  }
  auto run = autoupdate::AcquireRunLock(cmd.Context(), *paths);
  // Starts as a no-op, so the combined release can call it whether or not the run lock was taken.
  autoupdate::Release release_run = [] {};
  // Only a lock held by a running update stops the rollback, with exit code 4. Any other failure
  // to take it is reported as a warning, and the rollback goes on under the lifecycle lock alone.
  if (!run.ok()) {
    if (errors::Is(run.error(), autoupdate::ErrRunLockHeld())) {
      release_lifecycle();
      return Error::New("rollback: an automatic update is running; wait for it to finish (or "
                        "close Zolvane Desktop), then retry")
          .WithExitCode(4);
    }
    (void)errw.Write("[!] could not take the auto-update lock: " + run.error().Message() + "\n");
  } else {
    release_run = *run;
  }
  // Both functions are captured by value, since the locals end here. The caller has to invoke the
  // result itself; destroying it releases nothing.
  return std::function<void()>([release_run, release_lifecycle] {
    release_run();
    release_lifecycle();
  });
}

// A missing key changes what the rollback can do, so the question spells out the consequences.
// Without verification data, or with any other key status, the short question is asked.
std::string ConfirmQuestion(const backups::RollbackReport& plan) {
  const std::string id = plan.Checkpoint.GetString("id");
  if (plan.Verification && plan.Verification->GetString("key_status") == "missing")
    return fmt::format(
        "The key of checkpoint {} is missing, so its manifest cannot be authenticated; only "
        "roots matching this environment are restored and secrets are skipped. Roll back "
        "anyway? [y/N]: ",
        id);
  return fmt::format("Roll back to checkpoint {}? [y/N]: ", id);
}

// The order keeps the work cheap to abandon: flags are checked before a plan is made, and the plan
// is confirmed before the locks are taken, so a prompt left open blocks no other zv process.
Error RunCommand(Command& cmd, const std::string& version, const Deps& deps) {
  Output out;
  out.uf = flags::FromCmd(cmd).Normalize();
  out.r = render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(),
                             out.uf);
  const cmdtree::FlagSet& fs = cmd.Flags();
  Options o;
  o.to = fs.GetString("to").value_or("");
  o.checkpoint = fs.GetString("checkpoint").value_or("");
  o.dryRun = fs.GetBool("dry-run").value_or(false);
  o.skipSecrets = fs.GetBool("skip-secrets").value_or(false);
  o.allowRoots = fs.GetStringArray("allow-root").value_or({});
  o.installV2 = fs.GetBool("install-v2").value_or(false);
  o.withDesktop = fs.GetBool("with-desktop").value_or(false);

  // Lowercasing comes before the prefix is removed, so ` V2 ` ends as `2` and passes. `v2.19.0`
  // ends as `2.19.0` and is refused, as is a missing flag, which stays empty.
  std::string to = strutil::ToLower(strutil::TrimSpace(o.to));
  if (!to.empty() && to[0] == 'v') to.erase(0, 1);
  if (to != "2")
    return out.Refuse(2, Error::New("rollback: --to v2 is required (only v2 is supported)"));
  if (o.withDesktop && !o.installV2)
    return out.Refuse(2, Error::New("rollback: --with-desktop requires --install-v2"));
  // An Error tests true when it holds a failure. Only an id the user typed is checked; empty is
  // valid and leaves the choice to RunRollback.
  if (!o.checkpoint.empty()) {
    if (Error e = backups::Validate(o.checkpoint)) return out.Refuse(2, e);
  }
  const std::string from = WithoutV(version);
  const std::string home = env::ProductHome();

  backups::RollbackOptions plan_opts;
  // The plan is made without locks, callbacks or confirmation, all of which only the real run
  // below gets.
  plan_opts.DryRun = true;
  plan_opts.CheckpointID = o.checkpoint;
  plan_opts.SkipSecrets = o.skipSecrets;
  plan_opts.AllowRoots = o.allowRoots;
  plan_opts.InstallV2 = o.installV2;
  plan_opts.FromVersion = from;
  backups::RollbackReport plan;
  if (Error e = backups::RunRollback(cmd.Context(), plan_opts, &plan)) {
    const backups::CheckpointError* ce = backups::AsCheckpointError(e);
    // The advice applies only when the checkpoint was left to zv to choose. With an explicit id,
    // not found means that this id is wrong, and the error is reported as it came.
    if (o.checkpoint.empty() && ce != nullptr && ce->Code == "checkpoint.not_found") {
      if (Error nothing = NothingToRestore(home)) return out.Refuse(5, nothing);
      e = NoCheckpointGuidance(e);
    }
    return out.Fail(e);
  }
  // Returns ahead of the prompt and the locks, so a dry run needs no approval and does not wait
  // for another process.
  if (o.dryRun) return out.r->Render(ReportVM("rollback.plan", plan));

  // Three cases follow: where a prompt is possible the answer decides, otherwise --yes approves,
  // and with neither the command refuses with exit code 3.
  bool confirmed = out.uf.Yes;
  if (out.uf.ShouldPromptConfirm()) {
    // Shown before the question, so the user sees the steps being approved. If it cannot be
    // rendered, the command stops instead of asking blind.
    ZV_TRY_STATUS(out.r->Render(ReportVM("rollback.plan", plan)));
    if (!backups::Confirm(cmd.ErrOrStderr(), STDIN_FILENO, ConfirmQuestion(plan))) {
      (void)cmd.ErrOrStderr().Write("[i] cancelled\n");
      // Returned directly, not through Refuse, with the cancellation sentinel in the chain so that
      // callers can recognise it.
      return Error::Wrapping("user cancelled", {errors::ErrUserCancelled()}).WithExitCode(3);
    }
    confirmed = true;
  } else if (!confirmed) {
    // Rewriting the home is never done unasked: without a terminal to ask
    // on, only --yes approves it.
    if (!out.uf.JSON) ZV_TRY_STATUS(out.r->Render(ReportVM("rollback.plan", plan)));
    // In JSON mode the plan above is left out, so that this refusal is the only envelope printed.
    return out.Refuse(3, Error::New("rollback: not confirmed; re-run with --yes"));
  }

  // From here until the release is called, a new early return would leave both locks held.
  auto release = HoldLocks(cmd, home);
  // The code comes from the error itself: HoldLocks sets 4 for a lock conflict, while other errors
  // keep their own.
  if (!release.ok()) return out.Refuse(errors::ExitCodeFor(release.error()), release.error());

  backups::RollbackOptions run_opts;
  // Taken from the plan, not from the flag. Without --checkpoint this fixes the choice, so a
  // checkpoint created while the prompt was open cannot replace the one the user agreed to.
  run_opts.CheckpointID = plan.Checkpoint.GetString("id");
  run_opts.SkipSecrets = o.skipSecrets;
  run_opts.AllowRoots = o.allowRoots;
  run_opts.InstallV2 = o.installV2;
  run_opts.Confirmed = confirmed;
  // The one approval, by prompt or --yes, also covers the disk space confirmation.
  run_opts.ConfirmedDiskSpace = confirmed;
  run_opts.FromVersion = from;
  // This callback and the next three capture home, deps and from by reference. That holds because
  // RunRollback is called within this function, so run_opts must not be kept beyond it.
  run_opts.FreezeUpdates = [&home](const ctx::Context&) { return FreezeUpdates(home); };
  run_opts.PinUpdates = [&home](const ctx::Context&, const backups::CheckpointRestoration& r) {
    return PinUpdates(home, r);
  };
  run_opts.InstallPinned = [&](const ctx::Context& c, const backups::CheckpointRestoration& r) {
    return InstallPinned(c, deps, home, from, r);
  };
  run_opts.RunDoctor = [&deps](const ctx::Context& c) { return RunDoctor(c, deps); };
  backups::RollbackReport rep;
  Error e = backups::RunRollback(cmd.Context(), run_opts, &rep);
  // The locks are let go before the failure is reported.
  if (e) {
    (*release)();
    return out.Fail(e);
  }
  // The render error is kept in a variable instead of being returned at once, so that the locks
  // are released even when output fails.
  Error rendered = out.r->Render(ReportVM("rollback.result", rep));
  (*release)();
  return rendered;
}

help::HelpSpec Spec() {
  help::HelpSpec spec;
  spec.Details =
      "Rolls back to the newest pre-upgrade checkpoint (or `--checkpoint <id>`) in recorded, "
      "resumable steps: freeze automatic updates; capture a pre-rollback checkpoint of every "
      "path the rollback overwrites or deletes; revert Zolvane's kit projections while the v3 "
      "CLI still runs; restore the Zolvane home exactly with the sign-in state kept; restore "
      "runtime homes and projects as overlays, removing the project skill state v3 added; "
      "restore operational.db at its captured schema; re-freeze updates; optionally install "
      "the pinned, signature-verified v2 CLI (--install-v2); run `zv doctor`, skipped with a "
      "restart notice when the v2 binary is staged. The command refuses while a background "
      "update, the desktop app or another `zv` holds Zolvane's state. An interrupted rollback "
      "resumes at the first unfinished step when re-run. Automatic updates stay off, so "
      "nothing re-upgrades on its own.";
  spec.Examples = {"zv rollback --to v2 --dry-run", "zv rollback --to v2",
                   "zv rollback --to v2 --install-v2 --yes",
                   "zv rollback --to v2 --checkpoint 20261019T080000Z-1a2b3c4d --skip-secrets "
                   "--json"};
  spec.Effects =
      "Writes the pre-rollback checkpoint, rewrites the Zolvane home and captured runtime and "
      "project files, sets auto_update.schedule: off and updates.enabled: false, and with "
      "--install-v2 replaces the zv binary (and Desktop with --with-desktop). Journal: "
      "~/.zolvane/backups/rollback/journal.json.";
  spec.Output =
      "With --json, --dry-run prints one rollback.plan envelope and a run prints one "
      "rollback.result envelope. Failures print the standard error envelope with a remediation "
      "{reason, steps} object.";
  // These must match what the code returns: 2 comes from the flag checks, 3 from a declined or
  // missing confirmation, 4 from HoldLocks and 5 from NothingToRestore. Failures inside the
  // rollback get theirs from CheckpointExitCode.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "rolled back (or plan printed)"},
      {1, "a step failed or was refused; re-run to resume"},
      {2, "invalid flags or arguments"},
      {3, "user cancelled"},
      {4, "another checkpoint operation holds the lock"},
      {5, "no usable pre-upgrade checkpoint"}};
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  // The preview flag is --dry-run, and the confirmation is the prompt that --yes replaces.
  c.Preview = "flag";
  c.Confirmation = "prompt";
  c.LongRunning = true;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  // The same strings RunCommand passes to ReportVM; a kind renamed in one place has to be renamed
  // in the other.
  c.OutputKinds = {"rollback.plan", "rollback.result"};
  spec.Agent = c;
  return spec;
}

// Shows the capture time in the local zone with its abbreviation. A timestamp that does not parse
// is shown as recorded, so a damaged one does not spoil the plan.
std::string CaptureTime(const json::Value& receipt) {
  auto t = timefmt::ParseRFC3339(receipt.GetString("created_at"));
  if (!t.ok()) return receipt.GetString("created_at");
  const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  // localtime_r fills this local value, where localtime would return a buffer shared across the
  // process.
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return buf;
}

// Four spaces set these lines below the two-space `files:` line they usually follow.
void WriteRemovals(std::string& text, const backups::CheckpointRestoreResult& r) {
  for (const std::string& line : r.RemovalLines()) text += "    " + line + "\n";
}

}  // namespace

// Words a plan and a finished rollback differently but ends both with the warnings and next steps.
// Optional parts of the report are left out when absent, so a report with only a checkpoint id
// still renders.
std::string RenderReport(const backups::RollbackReport& rep) {
  std::string text;
  const std::string id = rep.Checkpoint.GetString("id");
  if (rep.DryRun) {
    text += fmt::format("Rollback plan (checkpoint {}, captured {}):\n", id,
                        CaptureTime(rep.Checkpoint));
    // The install command is shown only together with a known version.
    if (!rep.TargetCLIVersion.empty())
      text += fmt::format("  target v2 CLI: {} ({})\n", rep.TargetCLIVersion, rep.InstallCommand);
    for (size_t i = 0; i < rep.Plan.size(); ++i)
      text += fmt::format("  {}. {}\n", i + 1, rep.Plan[i]);
    // The same counters serve both branches: in a plan they tell what would happen, in the result
    // what did.
    if (rep.Restore) {
      text += fmt::format("  files: {} to write, {} unchanged, {} to remove, {} secret(s) skipped\n",
                          rep.Restore->Written, rep.Restore->Unchanged, rep.Restore->Removed,
                          rep.Restore->SecretsSkipped);
      WriteRemovals(text, *rep.Restore);
    }
  } else {
    text += fmt::format("[OK] rolled back to checkpoint {}\n", id);
    if (rep.Journal) {
      // Names are padded to 24 columns and statuses to 8. A longer value is not cut; it pushes the
      // rest of its line to the right.
      for (const backups::RollbackStepState& s : rep.Journal->Steps)
        text += fmt::format("  {:<24} {:<8} {}\n", s.Name, s.Status, s.Detail);
      // Removals from reverting the kits are recorded in the journal, apart from those of the file
      // restore below, so both have to be printed.
      if (rep.Journal->KitsReverted) WriteRemovals(text, *rep.Journal->KitsReverted);
    }
    if (rep.Restore) {
      text += fmt::format("  files: {} written, {} unchanged, {} removed, {} secret(s) skipped\n",
                          rep.Restore->Written, rep.Restore->Unchanged, rep.Restore->Removed,
                          rep.Restore->SecretsSkipped);
      WriteRemovals(text, *rep.Restore);
    }
  }
  for (const std::string& w : rep.Warnings) text += "[!] " + w + "\n";
  for (const std::string& n : rep.NextSteps) text += "  next: " + n + "\n";
  return text;
}

// Turns off both the update schedule and updates as such. It sets fixed values rather than
// toggling, so repeating it is harmless; that matters because restoring the home can bring back an
// older config, after which updates are frozen again.
Error FreezeUpdates(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
  auto r = config::MutateConfig(path, [](config::Config& c) -> Error {
    c.AutoUpdate.Schedule = "off";
    c.Updates.Enabled = false;
    return {};
  });
  return r.ok() ? Error() : r.error();
}

// Points the update source at the manifest of the restored CLI version and returns what was
// changed, including the earlier address. An empty optional with no error means that the config
// was left alone on purpose.
Result<std::optional<backups::RollbackUpdatePin>> PinUpdates(
    const std::string& home, const backups::CheckpointRestoration& r) {
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
  ZV_ASSIGN_OR_RETURN(config::Config cfg, config::LoadConfig(path));
  std::string root(strutil::TrimSpace(cfg.Updates.RegistryURL));
  // An address already pinned by an earlier rollback is first reduced to its root. Otherwise a
  // second rollback would record the old pin as the user's previous setting and build the new pin
  // on top of it.
  if (auto [pinned_root, ok] = backups::RollbackPinRoot(root); ok) {
    root = pinned_root;
  } else if (strutil::HasSuffix(root, ".json")) {
    // A manifest URL the user set is theirs: no pin over it.
    return std::optional<backups::RollbackUpdatePin>();
  }
  backups::RollbackUpdatePin pin;
  pin.Version = r.CLIVersion;
  pin.RegistryURL =
      binaryupdate::PinnedManifestURL(backups::BinaryUpdateRoot(root), r.CLIVersion);
  // Records root before BinaryUpdateRoot is applied, so a config with no address set is recorded
  // as empty.
  pin.PreviousRegistryURL = root;
  // The pin is returned only once the config has been saved, so a reported pin is one that was
  // written.
  auto saved = config::MutateConfig(path, [&](config::Config& c) -> Error {
    c.Updates.RegistryURL = pin.RegistryURL;
    return {};
  });
  if (!saved.ok()) return saved.error();
  return std::optional<backups::RollbackUpdatePin>(std::move(pin));
}

// Installs the CLI version recorded in the checkpoint over the running binary. A result means that
// the version was applied or staged for a restart; an Error covers the rest, including an
// installation run by a package manager.
Result<backups::RollbackInstall> InstallPinned(const ctx::Context& ctx, const Deps& deps,
                                               const std::string& home,
                                               const std::string& running,
                                               const backups::CheckpointRestoration& r) {
  // An unset hook in deps means the real thing: here the path of the running binary, further down
  // binaryupdate::Apply.
  ZV_ASSIGN_OR_RETURN(std::string exe, deps.executable ? deps.executable()
                                                       : binaryupdate::RunningExecutable());
  if (home.empty()) return Error::New("the Zolvane home cannot be resolved");
  // Best effort: if the config cannot be read, base stays empty and the install still goes ahead.
  // The address is unpinned first because the config may hold the manifest address that PinUpdates
  // wrote, not a root.
  std::string base;
  if (auto path = config::ConfigPathForZolvaneHome(home); path.ok()) {
    if (auto cfg = config::LoadConfig(*path); cfg.ok())
      base = backups::UnpinnedRegistryURL(cfg->Updates.RegistryURL);
  }
  binaryupdate::ApplyOptions a;
  a.CurrentVersion = WithoutV(running);
  a.Version = r.CLIVersion;
  // Derived from the version being installed, not from the channel the config follows.
  a.Channel = binaryupdate::BinaryReleaseChannel(r.CLIVersion);
  a.BaseURL = base;
  a.ZolvaneHome = home;
  a.ExecutablePath = exe;
  // Needed because the target is older than the running CLI.
  a.AllowDowngrade = true;
  a.AllowInPlaceWindows = true;
  a.IncludeDesktop = false;  // never on this platform
  ZV_ASSIGN_OR_RETURN(binaryupdate::ApplyResult res,
                      deps.apply ? deps.apply(ctx, a) : binaryupdate::Apply(ctx, a));
  // Tested before the general failure below, because here a retry cannot help and the user needs
  // the other install command.
  if (res.Status == "managed-install")
    return Error::New(fmt::format(
        "install {}: this zv binary is managed by {}, which cannot install an older release; "
        "install v2 with `{}` instead, and make sure that zv comes first on PATH",
        r.CLIVersion, res.Manager.Name, r.InstallCommand));
  // A pending path means that the new binary has been put in place for a later restart. That
  // counts as success although Applied may be false, so only the lack of both is an error.
  const bool staged = !res.PendingPath.empty();
  if (!res.Applied && !staged)
    return Error::New(fmt::format("install {}: {}", r.CLIVersion, res.Message));
  const bool restart = res.RestartRequired || staged;
  backups::RollbackInstall got;
  // Falls back to the requested version when the result names none. A staged install of 2.19.0
  // without Desktop reads `installed zv 2.19.0 (restart required)`.
  got.Detail = "installed zv " + (res.Version.empty() ? r.CLIVersion : res.Version);
  if (res.IncludesDesktop) got.Detail += " and Desktop";
  if (restart) got.Detail += " (restart required)";
  got.RestartRequired = restart;
  got.PendingPath = res.PendingPath;
  return got;
}

// Keeps two outcomes apart: an Error means that the check could not be carried out, while a result
// without OK means that it ran and found problems.
Result<backups::RollbackDoctor> RunDoctor(const ctx::Context& ctx, const Deps& deps) {
  ZV_ASSIGN_OR_RETURN(std::string exe, deps.executable ? deps.executable()
                                                       : binaryupdate::RunningExecutable());
  procx::RunSpec spec;
  spec.program = exe;
  spec.args = {"doctor", "--json"};
  spec.timeout = deps.doctorBudget;
  spec.end_group = true;
  ZV_ASSIGN_OR_RETURN(procx::RunOutput res, procx::Run(ctx, spec));
  if (res.timed_out || res.signal != 0)
    return Error::New(res.timed_out ? "zv doctor did not finish in time"
                                    : fmt::format("zv doctor ended by signal {}", res.signal));
  // A CLI without the health check cannot judge the restored state: that
  // is a check that could not run, not a failed one.
  if (res.exit_code != 0 && res.err.find("not available in this build") != std::string::npos)
    return Error::New("zv doctor is not available in this build");
  backups::RollbackDoctor d;
  if (res.exit_code == 0) {
    d.OK = true;
    d.Summary = "zv doctor passed";
    return d;
  }
  d.Summary = fmt::format(
      "zv doctor reported problems (exit {}); run `zv doctor` for details", res.exit_code);
  // Only the first line of the output is kept as an issue. Without a newline find gives npos and
  // the whole output is taken; a blank first line adds nothing.
  const std::string first(strutil::TrimSpace(res.out.substr(0, res.out.find('\n'))));
  if (!first.empty()) d.Issues.push_back(first);
  return d;
}

std::unique_ptr<Command> NewCmdWithDeps(const std::string& version, Deps deps) {
  auto cmd = std::make_unique<Command>(
      "rollback", "Return Zolvane to the v2 state captured before the v3 upgrade");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  // The flag layer accepts a missing --to; RunCommand is what makes it mandatory, with exit code
  // 2.
  fs.String("to", "", "", "Target major version (only v2 is supported)");
  fs.String("checkpoint", "", "",
            "Checkpoint id to roll back to (default: newest pre-upgrade checkpoint)");
  fs.Bool("dry-run", "", false,
          "Verify the checkpoint and print the rollback plan without changing anything");
  fs.Bool("skip-secrets", "", false,
          "Restore everything except sealed secret files (when the checkpoint key is missing)");
  fs.StringArray("allow-root", "", {},
                 "Restore this root key into its recorded path although the current environment "
                 "resolves it elsewhere (repeatable)");
  fs.Bool("install-v2", "", false,
          "Consent to installing the pinned, signature-verified v2 CLI recorded in the "
          "checkpoint");
  fs.Bool("with-desktop", "", false,
          "With --install-v2, also install the recorded Zolvane Desktop version where supported");
  // version and deps are copied into the closure. RunCommand and its callbacks refer to these
  // copies, so the command must stay alive while it runs.
  cmd->Run = [version, deps](Command& self, const std::vector<std::string>&) {
    return RunCommand(self, version, deps);
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

// Default Deps leave the hooks unset, which selects the running executable and the real installer.
std::unique_ptr<Command> NewCmd(const cmdtree::Metadata& meta) {
  return NewCmdWithDeps(meta.Version, Deps{});
}

}  // namespace zv::rollbackcmd
