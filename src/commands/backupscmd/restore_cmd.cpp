/*
 * Puts the files of a snapshot back on the host, as the restore command and its recover variant.
 * RunRestore settles on one snapshot id, hands a checkpoint id to RunCheckpointRestore, and
 * otherwise prepares the restore and turns the prepared effects into a RestorePlan. That plan
 * feeds the preview, the confirmation question and the JSON result, while the restore itself is
 * applied from the prepared object. The order matters: the plan is built before anything is
 * applied, and applying comes after the dry-run exit and the confirmation.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/backupscmd/internal.h"

namespace zv::backupscmd {

using cmdtree::Command;

// Sorts the prepared effects into one list per action and keeps their order within each list. An
// action without a branch of its own lands in Skip, so a new kind of effect is shown to the user
// as skipped until it is given a branch here.
RestorePlan BuildRestorePlan(const backups::PreparedRestore& prepared) {
  RestorePlan plan;
  plan.BackupID = prepared.ID();
  plan.AuthorizedRoots = prepared.BundleRoots();
  for (const backups::PreparedRestoreEffect& e : prepared.Effects()) {
    // An effect without a relative path is shown by its Path. The reference points into prepared,
    // but push_back copies the string, so the plan does not depend on prepared staying unchanged.
    const std::string& item = e.RelPath.empty() ? e.Path : e.RelPath;
    if (e.Action == "restore")
      plan.Restore.push_back(item);
    else if (e.Action == "remove")
      plan.Remove.push_back(item);
    else if (e.Action == "remove-tree")
      plan.RemoveTrees.push_back(item);
    else if (e.Action == "keep")
      plan.Keep.push_back(item);
    else
      plan.Skip.push_back(item);
  }
  return plan;
}

// Builds the question from the sizes of the three lists that change files; Keep and Skip are not
// mentioned. With one file to restore, two paths to remove and no trees it reads "1 captured
// file", "2 exact paths" and "0 plugin directories", since just the number 1 takes the singular.
std::string RestoreConfirmation(const RestorePlan& plan) {
  auto count = [](size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string where = plan.AuthorizedRoots.empty() ? std::string("standard Zolvane restore scope")
                                                   : "authorized project roots: " +
                                                         strutil::Join(plan.AuthorizedRoots, ", ");
  return fmt::format(
      "Restore snapshot {}? This will restore or overwrite {}, remove {}, and recursively remove "
      "{} in {}. [y/N]: ",
      plan.BackupID, count(plan.Restore.size(), "captured file", "captured files"),
      count(plan.Remove.size(), "exact path", "exact paths"),
      count(plan.RemoveTrees.size(), "plugin directory", "plugin directories"), where);
}

namespace {

// Owns a copy of the plan, so RunRestore can render it and still use its own plan for the question
// and the final envelope.
class RestorePlanVM : public render::ViewModel {
 public:
  explicit RestorePlanVM(RestorePlan plan) : plan_(std::move(plan)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("backups.restore_plan",
                            json::Value(json::Object{{"plan", plan_.ToJSON()}}))
        .ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(BackupsRenderer(PlainTheme()).RenderRestorePlan(plan_));
  }
  // The theme passed in is not used; the pretty form is drawn with the default theme.
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(BackupsRenderer(term::DefaultTheme()).RenderRestorePlan(plan_));
  }

 private:
  RestorePlan plan_;
};

// Wraps ErrUserCancelled so that the cause stays in the error chain, and sets exit code 3, the one
// the help text lists for a cancelled run.
Error UserCancelled() {
  return Error::Wrapping("user cancelled", {errors::ErrUserCancelled()}).WithExitCode(3);
}

// Goes from the cheapest checks to the destructive step: arguments, snapshot id, preparation,
// plan, approval, then the restore. Wrong arguments leave with code 2; failures around the
// snapshot take their code from backups::RestoreExitCode.
Error RunRestore(Command& cmd, const std::vector<std::string>& args) {
  Output out = SetUp(cmd);
  const cmdtree::FlagSet& fs = cmd.Flags();
  bool dry_run = fs.GetBool("dry-run").value_or(false);
  bool latest = fs.GetBool("latest").value_or(false);
  bool skip_secrets = fs.GetBool("skip-secrets").value_or(false);
  std::vector<std::string> allow = fs.GetStringArray("allow-root").value_or({});

  std::string id;
  if (!latest) {
    if (args.empty())
      return out.Fail(2, Error::New("restore: provide a snapshot <id> or use --latest"));
    id = args[0];
    // An id typed by the user is validated before it is used to look anything up. The id from
    // LatestID comes out of the store and skips this check.
    if (Error e = backups::Validate(id)) return out.Fail(2, e);
  } else {
    if (!args.empty())
      return out.Fail(2,
                      Error::New("restore: --latest and a positional <id> are mutually exclusive"));
    auto newest = backups::LatestID(cmd.Context());
    if (!newest.ok())
      return out.Fail(backups::RestoreExitCode(newest.error()), Errorf("restore: {}", newest.error()));
    id = *newest;
  }
  // Checkpoints leave here, so the dry-run and confirmation steps below do not cover them.
  // RunCheckpointRestore receives cmd as well as the options, because dry_run is not among the
  // values handed over.
  if (backups::IsCheckpoint(id)) {
    backups::CheckpointRestoreOptions opts;
    opts.SkipSecrets = skip_secrets;
    opts.AllowRoots = allow;
    return RunCheckpointRestore(cmd, out, id, std::move(opts));
  }
  // This has to wait until the id is known: with --latest, whether the snapshot is a checkpoint
  // shows only after the lookup.
  if (skip_secrets)
    return out.Fail(2, Error::New("restore: --skip-secrets applies only to checkpoints"));
  auto prepared = backups::PrepareRestore(cmd.Context(), id, allow);
  if (!prepared.ok())
    return out.Fail(backups::RestoreExitCode(prepared.error()), Errorf("restore: {}", prepared.error()));
  // Built before the restore runs, so that the envelope at the end can report the same plan the
  // user was shown.
  RestorePlan plan = BuildRestorePlan(*prepared);
  // Leaves before the approval step, so a dry run neither asks a question nor needs --yes.
  if (dry_run) return out.r->Render(RestorePlanVM(plan));
  if (out.uf.ShouldPromptConfirm()) {
    // The plan is printed before the question that refers to it. If printing fails, the function
    // returns here, and nobody is asked to approve a plan they did not see.
    ZV_TRY_STATUS(out.r->Render(RestorePlanVM(plan)));
    if (!backups::Confirm(cmd.ErrOrStderr(), STDIN_FILENO, RestoreConfirmation(plan))) {
      (void)cmd.ErrOrStderr().Write("[i] cancelled\n");
      return UserCancelled();
    }
  } else if (!out.uf.Yes) {
    // A destructive restore never runs unasked: without a terminal to ask
    // on, only --yes approves it.
    return out.Fail(3, Error::New("restore: not confirmed; nothing was restored. Review the plan "
                                  "with --dry-run, then re-run with --yes to apply it"));
  }
  // Reached in two ways: the prompt was answered with yes, or no prompt was due and --yes was
  // given.
  if (Error e = backups::RestorePrepared(cmd.Context(), &*prepared))
    return out.Fail(backups::RestoreExitCode(e), Errorf("restore: {}", e));
  // In text mode the result is a status line on stderr. With --json the envelope goes to stdout
  // and repeats the plan, so a script gets the applied effects without parsing text.
  if (!out.uf.JSON) return cmd.ErrOrStderr().Write(fmt::format("[OK] restored {}\n", id));
  return render::WriteJSONEnvelope(
      cmd.OutOrStdout(), "backups.restore",
      json::Value(json::Object{{"id", id}, {"restored", true}, {"plan", plan.ToJSON()}}));
}

help::AgentContract RestoreContract() {
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Preview = "flag";
  c.Confirmation = "prompt";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  // The first two kinds must stay equal to the strings used by RestorePlanVM::ToJSON and at the
  // end of RunRestore; the other two belong to the checkpoint path.
  c.OutputKinds = {"backups.restore_plan", "backups.restore", "backups.checkpoint_restore_plan",
                   "backups.checkpoint_restore"};
  return c;
}

// Shared by both commands, which differ in details and examples alone; effects, output, exit codes
// and the agent contract are the same for both.
help::HelpSpec RestoreSpec(std::string details, std::vector<std::string> examples) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects =
      "Overwrites captured files, removes exact files recorded absent, and recursively removes "
      "only the Zolvane plugin directories explicitly listed in the confirmed plan. Accepts "
      "persisted bundle roots via --allow-root.";
  spec.Output =
      "With --json, --dry-run prints one backups.restore_plan envelope and an applied restore "
      "prints one backups.restore envelope (snapshot id and the applied plan).";
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                               {1, "command failure"},
                                               {2, "invalid flags or arguments"},
                                               {3, "user cancelled"},
                                               {4, "lock held by another operation"},
                                               {5, "snapshot not found"}};
  spec.Agent = RestoreContract();
  return spec;
}

}  // namespace

std::unique_ptr<Command> NewRestoreCmd(const cmdtree::Metadata&) {
  auto cmd = std::make_unique<Command>("restore [id]", "Restore Zolvane state from a snapshot");
  // No argument at all is accepted here because --latest needs none. RunRestore then insists on
  // exactly one of the two.
  cmd->Args = cmdtree::MaximumNArgs(1);
  Silence(*cmd);
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.Bool("dry-run", "", false, "Print the restore plan without modifying live files");
  fs.Bool("latest", "", false,
          "Restore the most recently created snapshot (mutually exclusive with positional <id>)");
  fs.StringArray("allow-root", "", {},
                 "Explicitly authorize one absolute project bundle root, or for a checkpoint one "
                 "root key whose recorded path differs from the current one (repeatable)");
  fs.Bool("skip-secrets", "", false,
          "For a checkpoint whose key is missing, restore everything except sealed secret files");
  cmd->Run = RunRestore;
  help::ConfigureHelp(
      cmd.get(),
      RestoreSpec("Replay files from a rollback snapshot back to their original on-host paths. "
                  "Top-level alias for `zv backups restore`. Prompts for confirmation on TTY "
                  "unless --yes or --dry-run is passed.",
                  {"zv backups restore <id>", "zv backups restore --latest",
                   "zv backups restore --latest --yes",
                   "zv backups restore <id> --allow-root /absolute/project --yes"}));
  return cmd;
}

// Starts from the finished restore command and replaces its name, summary and help. Flags and Run
// are shared, so a change to either in NewRestoreCmd reaches this command too.
std::unique_ptr<Command> NewRecoverCmd(const cmdtree::Metadata& meta) {
  auto cmd = NewRestoreCmd(meta);
  cmd->Use = "recover [id]";
  cmd->Short = "Recover Zolvane state from a snapshot";
  help::ConfigureHelp(
      cmd.get(),
      RestoreSpec("Replay files from a rollback snapshot back to their original on-host paths. "
                  "Top-level alias for `zv backups restore`. Manifest authority is verified "
                  "against persisted bundle roots.",
                  {"zv recover --latest", "zv recover --latest --yes", "zv recover <id> --dry-run",
                   "zv recover <id> --allow-root /absolute/project --yes"}));
  return cmd;
}

}  // namespace zv::backupscmd
