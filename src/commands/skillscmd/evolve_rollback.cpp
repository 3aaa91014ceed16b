/*
 * Puts a personal kit back to the state recorded before a candidate was applied, and builds the
 * apply and rollback commands. A rollback loads the candidate and its record, compares each
 * recorded file with the kit and plans the restore steps; unless it is a preview, it then commits
 * the files, marks the record and updates the candidate's apply slot, in that order, so that a run
 * stopped partway can be repeated. Both commands resolve the home and the ID before planning and
 * print the same plan type, but apply previews unless --yes is given, while rollback writes unless
 * --dry-run is given.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/evolution_cmd.h"
#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/improve_errors.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/publish_cmd.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/personalkit/manifest.h"
#include "core/skillevolve/errors.h"
#include "install/skillstate/document.h"

namespace zv::skillscmd {

namespace se = skillevolve;

namespace {

using cmdtree::Command;

// A kit folder that does not exist counts as a kit with no files, so a rollback can recreate files
// in a folder that was deleted or that the apply emptied. Other Lstat failures fall through to
// ReadKitFiles, which meets the same folder and reports its own error.
Result<personalkitengine::kitFiles> ReadKitOrEmpty(const std::string& dir) {
  if (auto st = fsutil::Lstat(dir); !st.ok() && fsutil::IsNotExist(st.error()))
    return personalkitengine::kitFiles{};
  return personalkitengine::ReadKitFiles(dir);
}

// One file to restore, held twice: Change is what the store commits, Shown is the path and verb
// the plan prints. Keeping them in one struct keeps the pair together through the sort.
struct RestoreStep {
  skillstore::Change Change;
  skillevolution::EvolutionChange Shown;
};

}  // namespace

// Decides everything from the record and the files on disk before it writes, so a conflict or a
// bad record leaves the kit's files as they were. The caller passes a resolved candidate ID; warn
// is handed to the commit and used for nothing else.
Result<skillevolution::EvolutionPlanData> EvolveRollback(const ctx::Context& ctx, const std::string& home, const std::string& id,
                                         bool dryRun, const std::function<void(const std::string&)>& warn) {
  ZV_ASSIGN_OR_RETURN(se::Candidate cand, se::LoadCandidate(home, id));
  ZV_ASSIGN_OR_RETURN(se::RollbackRecord rec, se::LoadRollback(home, id));
  // The slot is re-encoded and parsed into its typed form. parsed is false when that fails, and
  // the slot is then rebuilt from the rollback record near the end instead of being carried over.
  auto [slot, parsed] = se::ParseApplySlot(json::Encode(cand.Apply));
  // The record is marked before the slot is updated, so a marked record beside a slot that still
  // says applied means an earlier rollback stopped between the two writes. The files are already
  // restored in that case and just the slot is left to finish.
  const bool resuming = rec.RolledBack && parsed && slot.State == "applied";
  if (rec.RolledBack && !resuming)
    return se::MakeError(se::kCodeApplyConflict, "candidate " + id + " is already rolled back");
  // The name becomes a path component on the next lines, so it is validated before any path is
  // built from it. ValidateName returns an error for a bad name, which is why a true result is the
  // failing case.
  if (personalkit::ValidateName(rec.PersonalKit))
    return se::MakeError(se::kCodeStoreCorrupt, "the rollback record of " + id + " names no personal kit");
  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  const std::string kitDir = pathx::Join({root, rec.PersonalKit});
  // A killed apply or rollback can leave the kit mid-transaction: the plan
  // below must see the folder the store's recovery leaves, or it restores
  // against files that recovery then moves (and marks the record done
  // while recovery puts the apply's files back).
  if (!dryRun && !personalkitengine::RequireKitStore(ctx))
    ZV_TRY_STATUS(personalkitengine::RecoverPersonalKit(ctx, kitDir));
  // Read after the recovery, so the comparison below works on the recovered files. A preview skips
  // recovery and compares with whatever is on disk.
  ZV_ASSIGN_OR_RETURN(personalkitengine::kitFiles now, ReadKitOrEmpty(kitDir));

  std::vector<RestoreStep> steps;
  std::vector<std::string> conflicts;
  // A resumed rollback plans no steps. Its files were restored before the record was marked, and
  // edits made since then must be neither overwritten nor reported as conflicts.
  if (!resuming)
    for (const se::RollbackChange& c : rec.Changes) {
      // Each file is in one of three states. Say the apply turned content A into B: a file holding
      // A is already restored and is skipped, one holding B gets a restore step, and one holding
      // anything else was edited and is a conflict. Skipping A also lets a run that stopped after
      // the commit, but before the record was marked, go through again.
      skillevolution::RollbackStateOf st = skillevolution::RollbackState(now, c);
      if (st.AtBefore) continue;
      if (!st.AtAfter) {
        // Conflicts are collected instead of returned at once, so the message can name every
        // edited file together.
        conflicts.push_back(c.Path);
        continue;
      }
      RestoreStep s;
      s.Change.Path = c.Path;
      // The recorded absences choose the verb: absent before means the apply created the file, so
      // it is removed; absent after means the apply removed it, so it is created; present at both
      // ends means it is written back. An empty Content stands for removal.
      if (c.BeforeAbsent) {
        s.Change.Content = std::nullopt;
        // The expected hash is what the apply left in the file, so the commit is given the same
        // condition that was just compared here. The create case expects absence instead.
        s.Change.ExpectSha256 = c.AfterSha256;
        s.Shown = {c.Path, "remove"};
      } else {
        s.Change.Content = c.Before;
        // The record keeps just an executable bit, so the restored mode is one of these two values
        // and not the file's earlier exact mode.
        s.Change.Perm = c.BeforeExecutable ? 0755 : 0644;
        if (c.AfterAbsent) {
          s.Change.ExpectAbsent = true;
          s.Shown = {c.Path, "create"};
        } else {
          s.Change.ExpectSha256 = c.AfterSha256;
          s.Shown = {c.Path, "write"};
        }
      }
      steps.push_back(std::move(s));
    }
  if (!conflicts.empty()) {
    std::sort(conflicts.begin(), conflicts.end());
    return se::MakeError(se::kCodeApplyConflict,
                         fmt::format("the personal kit {} changed since the apply ({}); nothing was rolled back",
                                     rec.PersonalKit, strutil::Join(conflicts, ", ")));
  }
  // Sorted by path before the steps are split into the shown list and the committed list, so both
  // have the same order whatever order the record uses.
  std::sort(steps.begin(), steps.end(),
            [](const RestoreStep& a, const RestoreStep& b) { return a.Change.Path < b.Change.Path; });

  skillevolution::EvolutionPlanData d;
  d.Action = "rollback";
  d.CandidateID = id;
  d.PersonalKit = "local/" + rec.PersonalKit;
  d.Identity = rec.Identity;
  d.Kind = rec.Kind;
  d.OverlayDir = rec.OverlayDir;
  for (const RestoreStep& s : steps) d.Changes.push_back(s.Shown);
  // For a preview the next step is the real rollback. A completed run replaces this hint at the
  // end.
  d.Next = {"zv skills evolution rollback " + skillevolution::ShortCandidateID(id)};
  // Previews leave before the store requirement, so a rollback can be previewed on a host where
  // the kit store is not enabled.
  if (dryRun) return d;

  if (Error e = personalkitengine::RequireKitStore(ctx)) return e;
  std::string snapshot;
  // With nothing to restore there is no commit and the snapshot stays empty. That happens when
  // resuming, or when each recorded file already holds its earlier content.
  if (!steps.empty()) {
    std::vector<skillstore::Change> changes;
    for (const RestoreStep& s : steps) changes.push_back(s.Change);
    ZV_ASSIGN_OR_RETURN(snapshot,
                        personalkitengine::CommitKitFiles(ctx, rec.PersonalKit, kitDir,
                                                          std::move(changes), warn, nullptr));
  }
  // The commit that made the snapshot belongs to the interrupted run, so its backup is taken from
  // the record. Otherwise the record is marked now, after the files are in place: marking it first
  // would make a failed commit look like a finished rollback on the next run.
  if (resuming) {
    snapshot = rec.RollbackBackup;
  } else {
    se::RollbackRecord marked = rec;
    marked.RolledBack = true;
    marked.RollbackBackup = snapshot;
    ZV_TRY_STATUS(se::WriteRollback(ctx, home, false, std::move(marked)));
  }
  se::ApplySlot next = slot;
  // Without a readable slot, a new one is filled from the record, so the candidate still ends up
  // naming its kit, identity and kind. Changes counts the recorded files, not the steps of this
  // run.
  if (!parsed) {
    next = se::ApplySlot{};
    next.PersonalKit = "local/" + rec.PersonalKit;
    next.Identity = rec.Identity;
    next.Kind = rec.Kind;
    next.OverlayDir = rec.OverlayDir;
    next.Changes = static_cast<int64_t>(rec.Changes.size());
  }
  next.State = "rolled_back";
  next.RollbackBackup = snapshot;
  ZV_TRY_STATUS(se::UpdateApplySlot(ctx, home, id, next));

  d.Status = "rolled_back";
  d.Backup = snapshot;
  // The extra 2 stands for the rollback record and the candidate's apply slot, so three restored
  // files report 5. Removed files count as steps too.
  d.SideEffects.FilesWritten = static_cast<int64_t>(steps.size()) + 2;
  // Stays false when the kit already matched the earlier state, even though the bookkeeping was
  // still updated.
  d.SideEffects.SkillChanged = !steps.empty();
  d.Next = {skillevolution::KitHint("zv skills kit apply " + rec.PersonalKit + " --dry-run",
                    "re-project the personal kit if it was applied", {"skill_overlays"})};
  return d;
}

namespace {

class PlanVM final : public PublisherVM {
 public:
  // The action picks the envelope name, so a rollback plan is published as
  // skills.evolution.rollback. JSON and text are both produced here from the same plan, so later
  // changes to d do not reach the output.
  explicit PlanVM(const skillevolution::EvolutionPlanData& d)
      : PublisherVM("skills.evolution." + d.Action, d.ToJSON(), d.Plain()) {}
};

}  // namespace

// The flags write through pointers into f, so f must live as long as the command can parse or run.
void AddApplyFlags(cmdtree::Command& cmd, ApplyFlags& f) {
  cmd.Flags().StringVar(&f.KitsDir, "kits-dir", "", "", std::string(skillevolution::kKitsDirHelp));
  cmd.Flags().StringVar(&f.Into, "into", "", "",
                         "Personal kit to apply into (default: the kit already overlaying the skill, else mine)");
  cmd.Flags().StringVar(&f.Plan, "plan", "", "",
                         "Plan token of the reviewed preview (required when the change needs review)");
  cmd.Flags().BoolVar(&f.DryRun, "dry-run", "", false, "Preview only; write nothing (the default without --yes)");
}

std::unique_ptr<cmdtree::Command> NewEvolutionApplyCmd() {
  auto cmd = std::make_unique<Command>("apply <candidateId>", "Preview or apply a recorded candidate into a personal kit");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  // Shared ownership lets the Run closure keep the flag storage alive after this function returns.
  auto f = std::make_shared<ApplyFlags>();
  help::HelpSpec spec;
  spec.Details =
      "Without --yes, previews the apply and writes nothing: the re-run evaluation, the diff, the permission delta, "
      "the personal kit files it would write and the approval it needs. With --yes it applies the candidate as a "
      "personal overlay: into the personal kit that already overlays the skill, else --into <name> (default mine, "
      "created on first apply extending the skill's kit version). A shared skill (core-authored, shipped by more "
      "than one kit, or installed by another kit) is never overlaid; it lands as a local fork under an alias without "
      "the zv- prefix, and a candidate recorded as an overlay of a skill that became shared needs --plan. The "
      "foundation kit is never modified.\n\n"
      "A regressed or blocked verdict refuses the apply. An improved candidate applies with --yes alone only when "
      "its gain on the held-out evidence tasks includes routing, it has no findings, no security check needs review, "
      "its evidence neither conflicts nor has low confidence, and the personal kit holds no overlay of the skill "
      "written by hand. Otherwise the preview lists the reasons and the apply also needs --plan <token> from the "
      "preview, which binds the approval to the candidate, its evaluation and the personal kit as it was previewed. "
      "The apply writes a rollback record first, snapshots the personal kit before rewriting a file, and changes the "
      "files in one journaled transaction; an earlier apply of the candidate that is not rolled back, even one "
      "interrupted, refuses a new one. It does not project the personal kit into a runtime and never publishes it.";
  spec.Examples = {"zv skills evolution apply 3f2a91c0", "zv skills evolution apply 3f2a91c0 --yes",
                   "zv skills evolution apply 3f2a91c0 --into work --yes --plan sha256:... --json"};
  spec.Effects =
      "Without --yes or with --dry-run, read-only. With --yes, under the kit lifecycle lock: writes "
      "ZOLVANE_HOME/state/skill-evolve/candidates/<id>/rollback.json, snapshots the personal kit when a file is "
      "rewritten, writes the manifest and overlay files under ZOLVANE_HOME/kits/personal/<name>/ in one journaled "
      "transaction, and updates the candidate's evaluation and apply slots. Requires ZOLVANE_SKILL_STORE=1. Runs no "
      "script, model or network call; never projects or publishes.";
  spec.ExitCodes = EvolveWriteExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  AddApplyFlags(*cmd, *f);
  flags::RegisterUniversal(*cmd);
  cmd->Run = [f](Command& c, const std::vector<std::string>& words) -> Error {
    const HomeOnlyScope scope(c);
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    const ctx::Context ctx = c.Context();
    auto home = EvolveHome(run);
    if (!home.ok()) return home.error();
    auto id = skillevolve::ResolveCandidateID(*home, words[0]);
    if (!id.ok()) return run.Fail(skillevolution::ImproveError(id.error()));
    const skillevolution::EvolveKits kits = skillevolution::NewEvolveKits(f->KitsDir);
    auto plan = skillevolution::PlanEvolveApply(ctx, *home, kits, *id, f->Into);
    if (!plan.ok()) return run.Fail(skillevolution::EvolveFail(plan.error()));
    // Runs before the preview branch, so a preview carries the approval result as well, and before
    // Data.Approval is dereferenced below.
    plan->Approve();
    // --dry-run wins over --yes. A refused candidate is still shown in full here, because the
    // refusal becomes an error just for a real apply.
    if (f->DryRun || !run.uFlags.Yes) return run.rdr->Render(PlanVM(plan->Data));
    if (!plan->Data.Approval->Refused.empty())
      return run.Fail(skillevolution::ImproveError(se::MakeError(se::kCodeApplyRefused, plan->Data.Approval->Refused)));
    // The preview command repeats --into and --kits-dir, since a preview run without them could
    // plan a different apply from the one being checked.
    const std::string preview = skillevolution::EvolveApplyPreviewCmd("zv skills evolution apply", *id, f->Into, f->KitsDir);
    if (Error e = plan->CheckPlanToken(f->Plan, preview)) return run.Fail(skillevolution::ImproveError(e));
    // Checked last before the write, so previews, refusals and token errors do not depend on the
    // kit store being enabled.
    if (Error e = personalkitengine::RequireKitStore(ctx)) return run.Fail(e);
    if (Error e = plan->Commit(ctx, *home, [&run](const std::string& m) { run.Warn(m); })) return run.Fail(skillevolution::EvolveFail(e));
    return run.rdr->Render(PlanVM(plan->Data));
  };
  return cmd;
}

std::unique_ptr<cmdtree::Command> NewEvolutionRollbackCmd() {
  auto cmd = std::make_unique<Command>("rollback <candidateId>", "Undo the apply of a candidate in its personal kit");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  auto dryRun = std::make_shared<bool>(false);
  help::HelpSpec spec;
  spec.Details =
      "Restores every personal kit file the apply of the candidate wrote or removed, from the rollback record the "
      "apply wrote first. It runs only while each of those files still holds what the apply wrote: a file edited "
      "since is evolve.apply_conflict and nothing is changed, so an edit is never lost. It does not change a runtime "
      "projection; re-run zv skills kit apply afterwards if the kit was applied.";
  spec.Examples = {"zv skills evolution rollback 3f2a91c0", "zv skills evolution rollback 3f2a91c0 --dry-run --json"};
  spec.Effects =
      "With --dry-run, read-only. Otherwise, under the kit lifecycle lock: snapshots the personal kit when a file is "
      "rewritten, restores the files in one journaled transaction and sets the candidate's apply slot to "
      "rolled_back. Requires ZOLVANE_SKILL_STORE=1. Runs no script, model or network call.";
  spec.ExitCodes = EvolveWriteExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Flags().BoolVar(dryRun.get(), "dry-run", "", false, "Preview the rollback; write nothing");
  flags::RegisterUniversal(*cmd);
  // There is no --yes gate here: without --dry-run the rollback writes at once. The conflict check
  // in EvolveRollback is what protects edited files.
  cmd->Run = [dryRun](Command& c, const std::vector<std::string>& words) -> Error {
    const HomeOnlyScope scope(c);
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto home = EvolveHome(run);
    if (!home.ok()) return home.error();
    auto id = skillevolve::ResolveCandidateID(*home, words[0]);
    if (!id.ok()) return run.Fail(skillevolution::ImproveError(id.error()));
    // EvolveRollback returns plain errors and does not print. They are turned into coded failures
    // here, which keeps it usable by other callers.
    auto plan = EvolveRollback(c.Context(), *home, *id, *dryRun, [&run](const std::string& m) { run.Warn(m); });
    if (!plan.ok()) return run.Fail(skillevolution::EvolveFail(plan.error()));
    return run.rdr->Render(PlanVM(*plan));
  };
  return cmd;
}

}  // namespace zv::skillscmd
