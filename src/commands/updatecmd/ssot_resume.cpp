// What every other `zv update` run does about the skill-store upgrade: use
// the store where an upgrade committed it (unless the user chose, or the
// home was rolled back), finish an interrupted upgrade on --yes, and say
// when one is waiting.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "cli/render/envelope.h"
#include "cli/render/error_envelope.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/view.h"
#include "kits/kitupdate/kitupdate.h"
#include "state/backups/rollback_journal.h"

namespace zv::updatecmd {

namespace {

// Shared ending of two rollback notices, worded to follow a comma after "rolled back to v2".
const char* kHoldTail =
    "so automatic and lifecycle updates stay off v3; run `zv update --ssot` to return to v3, or "
    "pin a release with `zv self-update --version <version>`";

// True only when the journal was read and holds a record, which the callers take to mean that this
// home was rolled back.
bool JournalExists() {
  auto j = backups::ReadRollbackJournal();
  return j.ok() && j->has_value();
}

}  // namespace

// "resumed" and "summary" are written every time and the other keys only when set. An upgrade held
// by a rollback thus gives "resumed": false with "held": true.
json::Value SsotResumeReport::ToJSON() const {
  json::Object o{{"resumed", Resumed}};
  if (!CheckpointID.empty()) o.Set("checkpoint_id", CheckpointID);
  if (!ReceiptPath.empty()) o.Set("receipt_path", ReceiptPath);
  o.Set("summary", json::Value(json::Object{{"changed", Summary.Changed},
                                            {"unchanged", Summary.Unchanged},
                                            {"skipped", Summary.Skipped}}));
  if (Held) o.Set("held", true);
  return json::Value(std::move(o));
}

std::string RollbackHoldNotice() {
  return JournalExists() ? std::string("this home was rolled back to v2, ") + kHoldTail : "";
}

// Decides in order of precedence: an explicit user choice, the committed document, whether it
// covers this scope, then the rollback journal. The returned function can be called in every case,
// as it does nothing where the mode was left alone.
std::pair<std::function<void()>, std::string> ApplySSOTPreference(bool global,
                                                                  const std::string& project_dir) {
  auto nothing = [] {};
  if (skillstore::ExplicitFeature(skillstore::SkillStoreFlag()).is_explicit) return {nothing, ""};
  auto home = skillstore::ModeHome();
  if (!home.ok()) return {nothing, ""};
  auto doc = skillstore::ReadMode(*home);
  // An unreadable document switches this run to legacy installs and says so, instead of failing
  // the update.
  if (!doc.ok())
    return {skillstore::SetProcessMode(false),
            "the committed skill store mode cannot be read (" + doc.error().Message() +
                "); this update uses legacy installs; run `zv doctor` for details"};
  if (!doc->has_value()) return {nothing, ""};
  // A project directory must be absolute to count as covered; a relative one is treated as outside
  // the committed scopes.
  const bool covered = global ? (*doc)->Covers("global", "")
                              : (pathx::IsAbs(project_dir) && (*doc)->CoversDir(project_dir));
  // Unlike the case of no document, which leaves the mode untouched, a document that leaves this
  // scope out turns the store off for the run, without a notice.
  if (!covered) return {skillstore::SetProcessMode(false), ""};
  if (!JournalExists())
    return {skillstore::SetProcessMode(true),
            "using the skill store committed by `zv update --ssot` for this scope"};
  return {skillstore::SetProcessMode(false),
          std::string("the committed skill store mode is ignored: this home was rolled back to "
                      "v2, ") +
              kHoldTail};
}

// A record that exists but cannot be read counts as pending, so the user still gets the hint; an
// unresolved home counts as nothing pending.
bool PendingSSOTUpgrade() {
  auto home = skillstore::ModeHome();
  if (!home.ok()) return false;
  auto rec = skillstore::ReadPendingUpgrade(*home);
  return !rec.ok() || rec->has_value();
}

// Success has several shapes: nothing pending sets neither output, a held or finished upgrade sets
// both report and notice, and one found already finished sets only the notice.
Error ResumeSSOTUpgrade(const ctx::Context& ctx, const std::string& cli_version,
                        std::function<void(const std::string&)> progress,
                        std::optional<SsotResumeReport>* report, std::string* notice) {
  auto home = skillstore::ModeHome();
  if (!home.ok()) return {};
  auto rec = skillstore::ReadPendingUpgrade(*home);
  if (!rec.ok())
    return kitupdate::CommandError(
        1, Errorf("update: the record of an unfinished SSOT upgrade cannot be read: {}; see {}",
                  rec.error(), "docs/operations/recovery-runbook.md#ssot-upgrade-recovery"));
  if (!rec->has_value()) return {};
  // Checked before planning, so a plain update with --yes does not undo the rollback; only the
  // explicit --ssot command goes on from here.
  if (JournalExists()) {
    SsotResumeReport r;
    r.CheckpointID = (*rec)->CheckpointID;
    r.Held = true;
    *report = r;
    *notice = "an unfinished SSOT upgrade is waiting, but this home was rolled back to v2; run "
              "`zv update --ssot` to finish it";
    return {};
  }
  kitupdate::SsotRunOptions opts;
  opts.CLIVersion = cli_version;
  BindSsotServices(opts);
  // No scope is set in these options; the pending record and Resume tell the planner what to
  // continue.
  opts.Pending = **rec;
  opts.Resume = true;
  opts.Progress = std::move(progress);
  ZV_ASSIGN_OR_RETURN(kitupdate::SsotPlan plan, kitupdate::PlanSSOTUpgrade(ctx, opts));
  if (!plan.result.Ready) return kitupdate::SsotBlockedError(plan.result);
  kitupdate::SsotResult done;
  Error e = kitupdate::ApplySSOTUpgrade(ctx, std::move(plan), opts, &done);
  if (e) {
    // Finding the work already done is a success for the update, but there is no result of this
    // run to report.
    if (errors::Is(e, kitupdate::ErrSSOTAlreadyFinished())) {
      *notice = kitupdate::ErrSSOTAlreadyFinished().Message();
      return {};
    }
    return errors::ExitCode(e) ? e : kitupdate::CommandError(1, e);
  }
  SsotResumeReport r;
  r.Resumed = true;
  r.ReceiptPath = done.ReceiptPath;
  r.Summary = done.Summary;
  if (done.Checkpoint) r.CheckpointID = done.Checkpoint->ID;
  *report = r;
  *notice = "finished the interrupted SSOT upgrade (receipt " + done.ReceiptPath + ")";
  return {};
}

// In JSON mode the envelope is built and written here, so that "ssot_resume" can be added to it. A
// failed update thereby still tells that the upgrade was finished or held; in other modes the
// inner renderer takes over.
void SsotResumeRenderer::Error(const zv::Error& err) {
  if (inner_.Mode() == render::Mode::JSON && err_ != nullptr && report_) {
    json::Value env = render::NewErrorEnvelope(err).ToValue();
    env.as_object().Set("ssot_resume", report_->ToJSON());
    (void)err_->Write(json::Indented(env) + "\n");
    return;
  }
  inner_.Error(err);
}

zv::Error SsotResumeRenderer::Render(const render::ViewModel& vm) {
  if (const auto* u = dynamic_cast<const UpdateVM*>(&vm); u != nullptr && report_) {
    // The view arrives const, so the report is added to a copy that lives for the inner call;
    // views of other types pass through unchanged.
    UpdateVM copy = *u;
    copy.Result.SSOTResume = report_->ToJSON();
    return inner_.Render(copy);
  }
  return inner_.Render(vm);
}

// Without --yes, or in a dry run, this only prints the hint and changes nothing. With --yes it
// finishes the upgrade, and an error there is emitted and returned.
Error PrepareSSOTForUpdate(cmdtree::Command& c, render::Renderer& r,
                           const flags::UniversalFlags& uf, bool dry_run,
                           const std::string& cli_version, SsotPrelude* out) {
  if (!uf.Yes || dry_run) {
    if (PendingSSOTUpgrade() && !uf.JSON && !uf.Quiet)
      (void)c.ErrOrStderr().Write(
          "[!] an earlier SSOT upgrade did not finish; `zv update --ssot --yes` (or any `zv "
          "update --yes`) finishes it\n");
    return {};
  }
  io::Writer& err = c.ErrOrStderr();
  std::function<void(const std::string&)> progress;
  if (!uf.JSON && !uf.Quiet)
    progress = [&err](const std::string& line) { (void)err.Write("[i] " + line + "\n"); };
  std::optional<SsotResumeReport> report;
  std::string notice;
  if (Error e = ResumeSSOTUpgrade(c.Context(), cli_version, progress, &report, &notice))
    return render::EmitError(&r, uf.JSON, e);
  if (!notice.empty() && !uf.JSON && !uf.Quiet) (void)err.Write("[i] " + notice + "\n");
  // Without a report the renderer stays unset and the caller goes on with r. The wrapper borrows r
  // and the error stream, so both must outlive it.
  if (report) out->renderer = std::make_unique<SsotResumeRenderer>(r, &err, *report);
  return {};
}

}  // namespace zv::updatecmd
