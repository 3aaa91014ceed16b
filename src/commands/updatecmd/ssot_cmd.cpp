// The --ssot branch of `zv update`: the flag refusals, the plan shown as a
// dry run or preview, the question, the apply and the "update.ssot" view.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/update.h"
#include "kits/kitupdate/kitupdate.h"
#include "state/binarylifecycle/binarylifecycle.h"

namespace zv::updatecmd {

namespace {

using cmdtree::Command;

// Flags of the refresh that mean nothing to the upgrade, in the order they
// are checked.
constexpr const char* kNotApplicable[] = {"kits",    "kits-dir", "remote", "local", "registry-url",
                                          "channel", "beta",     "version", "runtime", "target",
                                          "force",   "backup",   "no-backup", "show-diff"};

// Shows one upgrade result in three forms: JSON goes through the "update.ssot" envelope, while
// plain and pretty text share RenderSSOT and differ only in their markers. The view holds a
// reference, so the result must outlive it; RunSSOTCommand keeps to this by rendering its local
// results through temporary views.
class SSOTVM : public render::ViewModel {
 public:
  explicit SSOTVM(const kitupdate::SsotResult& r) : r_(r) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("update.ssot", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(RenderSSOT(r_)); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    // The lambda borrows the theme by reference, which is enough because RenderSSOT calls it only
    // before returning.
    return out.Write(
        RenderSSOT(r_, [&theme](std::string_view kind) { return theme.Marker(kind); }));
  }

 private:
  const kitupdate::SsotResult& r_;
};

// The last line also catches modes not named above, and its text says nothing was written, so a
// new mode that does write needs its own case.
std::string Title(const std::string& mode) {
  if (mode == "preview") return "SSOT upgrade preview";
  if (mode == "applied") return "SSOT upgrade applied";
  if (mode == "unchanged") return "SSOT upgrade: nothing to migrate; store mode committed";
  if (mode == "blocked") return "SSOT upgrade blocked; nothing was written";
  return "SSOT upgrade plan (dry run, nothing written)";
}

}  // namespace

std::string PlainMarker(std::string_view kind) {
  if (kind == "ok") return "[OK]";
  if (kind == "fail") return "[X]";
  if (kind == "warn") return "[!]";
  return "[i]";
}

// Builds the text from top to bottom as headline, counts, scopes, blockers, notices, checkpoint,
// receipt and hint; parts without data leave no empty label behind.
std::string RenderSSOT(const kitupdate::SsotResult& r, const std::function<std::string(std::string_view)>& m) {
  std::string t;
  // A result that is not ready gets the fail marker whatever its mode, so a blocked dry run reads
  // "[X] SSOT upgrade plan (dry run, nothing written)". A ready plan or preview is only "info",
  // since nothing has been applied yet.
  const bool info = r.Ready && (r.Mode == "dry_run" || r.Mode == "preview");
  t += fmt::format("{} {}\n", m(!r.Ready ? "fail" : info ? "info" : "ok"), Title(r.Mode));
  t += "  Zolvane home: " + r.ZolvaneHome + "\n";
  t += fmt::format("  skills: {} to move into the store, {} already recorded, {} stay legacy "
                   "installs\n",
                   r.Summary.Changed, r.Summary.Unchanged, r.Summary.Skipped);
  for (const kitupdate::SsotScope& s : r.Scopes) {
    t += "  - " + s.Label() + ": " + s.Status;
    if (!s.Reason.empty()) t += " (" + s.Reason + ")";
    // A scope without a migration ends after its status and reason. With 2 changes, 5 unchanged
    // and 1 skipped, the line gains "2 change, 5 unchanged, 1 skipped", and the skipped skill is
    // listed below with its reason.
    if (s.Migration)
      t += fmt::format(" \u2014 {} change, {} unchanged, {} skipped", s.Migration->Changes.size(),
                       s.Migration->Unchanged.size(), s.Migration->Skipped.size());
    t += "\n";
    if (s.Migration)
      for (const skillstore::SkillMigrationItem& i : s.Migration->Skipped)
        t += fmt::format("      {} {}/{} stays legacy: {}\n", m("warn"), i.Runtime, i.Alias,
                         i.Reason);
  }
  for (const kitupdate::SsotIssue& b : r.Blockers) {
    t += fmt::format("{} {}: {}\n      impact: {}\n      fix: {}\n", m("fail"), b.Code, b.Message,
                     b.Impact, b.Resolution);
    if (!b.RetryCommand.empty()) t += "      retry: " + b.RetryCommand + "\n";
    if (!b.RollbackCommand.empty()) t += "      roll back: " + b.RollbackCommand + "\n";
  }
  for (const kitupdate::SsotIssue& n : r.Notices)
    t += fmt::format("{} {}: {} \u2014 {}\n", m("info"), n.Code, n.Message, n.Resolution);
  if (r.Checkpoint) {
    t += fmt::format("{} checkpoint {}{}\n      verify: {}\n      roll back: {}\n", m("info"),
                     r.Checkpoint->ID,
                     r.Checkpoint->Reused ? " (reused from the interrupted run)" : "",
                     r.Checkpoint->VerifyCommand, r.Checkpoint->RollbackCommand);
  }
  if (!r.ReceiptPath.empty()) t += m("info") + " receipt: " + r.ReceiptPath + "\n";
  // Only a ready dry run gets this hint: a blocked plan cannot be applied, and a preview has its
  // own prompt in RunSSOTCommand.
  if (r.Mode == "dry_run" && r.Ready) t += m("info") + " apply with: zv update --ssot --yes\n";
  return t;
}

// Both RunSSOTCommand and ResumeSSOTUpgrade call this, so a direct upgrade and a resumed one
// release the hold in the same way.
void BindSsotServices(kitupdate::SsotRunOptions& o) {
  o.ReleaseRollbackHold = binarylifecycle::ReleaseRollbackHold;
}

// Refuses unsuitable flags, settles the scope, reads any unfinished upgrade, plans, shows the
// plan, asks and applies, in that order. Command-line refusals carry code 2, an unconfirmed run 3,
// and failed lookups or planning 1.
Error RunSSOTCommand(Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                     const SsotOptions& o) {
  auto fail = [&](Error e) { return render::EmitError(&r, uf.JSON, std::move(e)); };
  for (const char* name : kNotApplicable) {
    if (c.Flags().Changed(name))
      return fail(kitupdate::CommandError(
          2, fmt::format("update --ssot: --{} does not apply; the SSOT upgrade adopts the "
                         "installed kits as they are, never overwrites a file and always takes a "
                         "checkpoint",
                         name)));
  }
  // Stays empty with --global, which is why a directory argument is refused there instead of being
  // ignored.
  std::string project;
  if (o.global) {
    if (!o.args.empty())
      return fail(kitupdate::CommandError(
          2, fmt::format("update --ssot --global: does not accept a project directory argument "
                         "({})",
                         strutil::Quote(o.args[0]))));
  } else {
    auto dir = ResolveProjectDir(o.args);
    if (!dir.ok()) return fail(kitupdate::CommandError(1, dir.error()));
    project = *dir;
  }
  auto home = skillstore::ModeHome();
  if (!home.ok())
    return fail(kitupdate::CommandError(
        1, Errorf("update --ssot: resolve ZOLVANE_HOME: {}", home.error())));
  // A read failure does not end the command here; it travels to the planner as PendingErr.
  auto pending = skillstore::ReadPendingUpgrade(*home);
  io::Writer& err = c.ErrOrStderr();

  kitupdate::SsotRunOptions opts;
  opts.ProjectDir = project;
  opts.Global = o.global;
  opts.AllProjects = o.allProjects;
  opts.DryRun = o.dryRun;
  opts.BackupSessions = o.backupSessions;
  opts.CLIVersion = o.cliVersion;
  BindSsotServices(opts);
  if (pending.ok())
    opts.Pending = *pending;
  else
    opts.PendingErr = pending.error();
  // Progress goes to the error stream, apart from the rendered view; with JSON or quiet output the
  // callback stays unset.
  if (!uf.JSON && !uf.Quiet)
    opts.Progress = [&err](const std::string& line) { (void)err.Write("[i] " + line + "\n"); };

  // An unfinished upgrade has to be completed before new scopes are taken on. A run that names a
  // scope is refused if the plan would reach beyond the pending record; a run without one goes on
  // and hands the uncovered scopes over in Outside.
  if (opts.Pending) {
    auto outside = kitupdate::SsotScopesOutsidePending(c.Context(), *home, opts);
    if (!outside.ok()) return fail(kitupdate::CommandError(1, outside.error()));
    if (!outside->empty() && (o.global || o.allProjects || !o.args.empty()))
      return fail(kitupdate::CommandError(
          2, fmt::format("update --ssot: an earlier SSOT upgrade did not finish and does not "
                         "cover {}; finish it first with `zv update --ssot --yes` (no scope flags "
                         "or project directory), then re-run this command",
                         strutil::Join(*outside, ", "))));
    opts.Outside = *outside;
  }

  auto plan = kitupdate::PlanSSOTUpgrade(c.Context(), opts);
  if (!plan.ok()) return fail(kitupdate::CommandError(1, plan.error()));
  kitupdate::SsotResult& res = plan->result;
  // The blocked plan is rendered first and then returned as an error, so the blockers are shown
  // and the command still fails.
  if (!res.Ready) {
    res.Mode = o.dryRun ? "dry_run" : "blocked";
    ZV_TRY_STATUS(r.Render(SSOTVM(res)));
    return fail(kitupdate::SsotBlockedError(res));
  }
  if (o.dryRun) return r.Render(SSOTVM(res));

  const bool interactive = !uf.JSON && !uf.Quiet && !uf.NoInteractive && HooksSlot().stdoutIsTTY();
  if (!uf.Yes) {
    res.Mode = "preview";
    ZV_TRY_STATUS(r.Render(SSOTVM(res)));
    // Without a terminal to ask on, the run stops after the preview; code 3 lets a caller tell
    // "not confirmed" from a failure.
    if (!interactive) {
      if (!uf.Quiet && !uf.JSON) (void)err.Write("[i] preview only; re-run with --yes to apply\n");
      return kitupdate::CommandError(
          3,
          "update: operation not confirmed; re-run with --yes or confirm "
          "interactively");
    }
    (void)err.Write("Take a checkpoint and move these skills into the skill store? [y/N] ");
    auto answer = HooksSlot().readAnswer();
    // A failed read counts as an empty answer and so as a refusal; " Yes" is trimmed and lowered
    // to "yes" and goes ahead.
    const std::string a = answer.ok() ? strutil::ToLower(strutil::TrimSpace(*answer)) : "";
    // Declining is a normal end, so it returns no error.
    if (a != "y" && a != "yes") return {};
  }
  kitupdate::SsotResult applied;
  // The plan is moved away here, and res refers into it, so res must not be used from this point
  // on.
  Error e = kitupdate::ApplySSOTUpgrade(c.Context(), std::move(*plan), opts, &applied);
  if (e) {
    // An exit code set by the apply step is kept; code 1 is added only when there is none.
    if (!errors::ExitCode(e)) e = kitupdate::CommandError(1, e);
    return fail(e);
  }
  return r.Render(SSOTVM(applied));
}

}  // namespace zv::updatecmd
