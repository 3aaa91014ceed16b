/*
 * Turns migration results into what the user sees and into the errors that carry an exit code. The
 * data types shape themselves into JSON values and EmitJSON wraps members in an envelope, while
 * the Print functions write text lines to the same standard output and send warnings through
 * Diagnose to standard error. None of the printers tests the JSON flag, so a caller must pick
 * either a printer or EmitJSON for a given run. ExitCodeError is the common way to build a
 * failure, and ApplyFailure picks its code from the kind of error.
 */
#include <fmt/format.h>

#include <set>

#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/migratecmd/internal.h"
#include "install/installtxn/lifecycle.h"
#include "platform/lockhome/lockhome.h"

namespace zv::migratecmd {

// Near inverse of ReadUniversal, but not an exact one: by then NoInteractive has been forced on by
// JSON and Verbose cleared by Quiet, so the result holds the settled values and not what was
// typed.
flags::UniversalFlags MigrateFlags::Universal() const {
  flags::UniversalFlags u;
  u.Yes = Yes;
  u.NoInteractive = NoInteractive;
  u.JSON = JSON;
  u.Verbose = Verbose;
  u.Quiet = Quiet;
  return u;
}

// Two separate locks can refuse a run, and either one counts, so callers need not know which of
// them was held.
bool IsLifecycleLockHeld(const Error& err) {
  return errors::Is(err, installtxn::ErrKitLifecycleBusy()) ||
         errors::Is(err, lockhome::ErrLocked());
}

// The cause is optional. When given it is wrapped, so its identity can still be tested later. Code
// 4 alone does not earn the lock_held JSON code: ExitCodeError(4, "busy") without a cause exits
// with 4 but has no such code, because the cause must be one of the lock errors.
Error ExitCodeError(int code, std::string msg, Error cause) {
  Error e = cause ? Error::Wrapping(std::move(msg), {cause}) : Error::New(std::move(msg));
  e = e.WithExitCode(code);
  if (code == 4 && cause && IsLifecycleLockHeld(cause)) e = e.WithJSONCode("lock_held");
  return e;
}

// A held lock keeps its cause and exits with 4. Any other error is rebuilt from its message alone
// with code 1, so its cause and any exit code it carried are lost from here on.
Error ApplyFailure(const Error& err) {
  if (IsLifecycleLockHeld(err)) return ExitCodeError(4, err.Message(), err);
  return ExitCodeError(1, err.Message());
}

// Sums over the plans, so plans with 2 and 3 values give 5 and no plans give 0. The count comes
// from the plans, not from writes, and is therefore filled in on a dry run too.
int PrefsOutcome::Migrated() const {
  int n = 0;
  for (const auto& p : Plans) n += p.Migrated();
  return n;
}

json::Value PrefsOutcome::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("status", Status);
  // Empty lists are left out instead of written as empty arrays, so a reader must take a missing
  // plans or skipped member to mean none.
  if (!Plans.empty()) {
    json::Array a;
    for (const auto& p : Plans) a.push_back(p.ToJSON());
    o.Set("plans", json::Value(std::move(a)));
  }
  if (!Skipped.empty()) {
    json::Array a;
    for (const auto& s : Skipped) {
      json::Object e;
      e.Set("path", s.Path);
      e.Set("reason", s.Reason);
      a.push_back(json::Value(std::move(e)));
    }
    o.Set("skipped", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

json::Value MigrateStatus::ToJSON() const {
  json::Object o;
  o.Set("from", From);
  o.Set("dry_run", DryRun);
  o.Set("status", Status);
  o.Set("message", Message);
  // An empty backup ID means there is none to name, and the member is then absent rather than
  // blank.
  if (!BackupID.empty()) o.Set("backup_id", BackupID);
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

Error EmitJSON(cmdtree::Command& cmd, std::string_view kind, json::Object members) {
  // A failed write becomes an ordinary command failure with exit code 1, so the caller can return
  // this result directly.
  if (Error err = render::WriteJSONEnvelope(cmd.OutOrStdout(), kind, json::Value(std::move(members))))
    return ExitCodeError(1, fmt::format("json encode: {}", err.Message()));
  return {};
}

std::string LegacyOperationLabel(const migrate::LegacyOperation& op) {
  // The first non-empty field wins, from the most specific down: with no path but a target kit
  // "dev", the label is "dev". The operation name is the last resort.
  for (const std::string* s : {&op.ArtifactPath, &op.TargetKit, &op.FindingID})
    if (!s->empty()) return *s;
  return op.Op;
}

// The write result is dropped on purpose, so a report line that cannot be written does not fail
// the migration.
void Line(io::Writer& w, const std::string& text) { (void)w.Write(text + "\n"); }

void Diagnose(cmdtree::Command& cmd, const MigrateFlags& f, std::string_view title,
              std::string_view detail, std::string_view hint) {
  render::WriteDiagnostic(cmd.ErrOrStderr(), f.Universal(), title, detail, hint);
}

namespace {
// Shortens for display only; an ID of exactly 12 characters is returned whole.
std::string Short(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }
}  // namespace

void PrintDiscoverySummary(cmdtree::Command& cmd, const migrate::Discovery& d) {
  const term::Theme theme = term::DefaultTheme();
  io::Writer& out = cmd.OutOrStdout();
  // Collected first because the heading prints the count before the entries. The pointers borrow
  // from d and must not outlive this call.
  std::vector<const migrate::Candidate*> found;
  for (const auto& c : d.Candidates)
    if (c.Exists && c.Kind != "zv-existing") found.push_back(&c);
  Line(out, fmt::format("{} Discovery complete; {} Quillmere candidate(s) found",
                        theme.Marker("info"), found.size()));
  for (const auto* c : found)
    Line(out, fmt::format("  {} {}  {}  ({} files)", theme.Muted.Render("[i]"),
                          theme.Bold.Render(c->Kind), theme.Muted.Render(c->Path), c->FileCount));
  if (found.empty())
    Line(out, fmt::format("{} No Quillmere sources found at default paths.",
                          theme.Muted.Render("[i]")));
}

void PrintPlanSummary(cmdtree::Command& cmd, const migrate::Plan& p, const MigrateFlags& f) {
  const auto& s = p.Summary;
  Line(cmd.OutOrStdout(),
       fmt::format("[i] Migration plan {}: install={} update={} skip={} conflict={} delete={} "
                   "bytes={}",
                   Short(p.PlanID), s.Install, s.Update, s.Skip, s.Conflict, s.Delete,
                   p.TotalBytes));
  // This only warns. Nothing is returned, so the caller has to check the conflict count itself
  // before it applies the plan.
  if (p.Conflicts >= 1)
    Diagnose(cmd, f, fmt::format("{} migration conflict(s) require resolution before apply.",
                                 p.Conflicts),
             "", "Resolve the conflicts before applying the migration.");
}

void PrintTransitionPreview(cmdtree::Command& cmd, const migrate::TransitionPreview& p,
                            const MigrateFlags& f) {
  // Without an existing legacy install the whole preview is silent, its warnings and recovery
  // steps included.
  if (!p.ExistingQM) return;
  io::Writer& out = cmd.OutOrStdout();
  const auto& s = p.Summary;
  Line(out, fmt::format("[i] Transition preview: qm-owned={} custom/unknown={} preserved={} "
                        "active-conflicts={} snapshot={}",
                        s.QMOwned, s.CustomOrUnknown, s.Preserved, s.ActiveConflicts,
                        s.SnapshotRequired ? "true" : "false"));
  if (!p.Source.Path.empty()) Line(out, fmt::format("  Source: {} ({})", p.Source.Path, p.Source.Kind));
  for (const auto& c : p.Categories) {
    Line(out, fmt::format("  - {}: {} ({})", c.Name, c.Count, c.Action));
    if (!c.Examples.empty()) Line(out, "    examples: " + strutil::Join(c.Examples, ", "));
  }
  for (const auto& w : p.Warnings)
    Diagnose(cmd, f, "The migration preview needs attention.", w, "Review the recovery guidance.");
  if (!p.RecommendedActions.empty()) {
    Line(out, "Recommended actions:");
    for (const auto& a : p.RecommendedActions) Line(out, "  - " + a);
  }
  if (!p.Recovery.empty()) {
    Line(out, "Recovery:");
    for (const auto& a : p.Recovery) Line(out, "  - " + a);
  }
}

void PrintLegacyDiscoverySummary(cmdtree::Command& cmd, const migrate::LegacyDiscovery& d) {
  io::Writer& out = cmd.OutOrStdout();
  Line(out, fmt::format("[i] Legacy Quillmere kit preflight: {} finding(s)", d.Findings.size()));
  for (const auto& f : d.Findings) {
    Line(out, fmt::format("  - {} {} {} confidence={} hook-risk={} artifacts={}", f.Runtime,
                          f.Scope, f.Family, f.Confidence, f.HookRisk, f.Artifacts.size()));
    if (!f.Root.empty()) Line(out, "    root: " + f.Root);
  }
  // Shared by all findings, because the same drifted file can hang from several of them and should
  // be printed once, with the detail met first. The NUL between kit and path keeps pairs apart:
  // "a" with "bc" and "ab" with "c" would otherwise give the same key.
  std::set<std::string> seen;
  for (const auto& f : d.Findings)
    for (const auto& drift : f.ZolvaneOwnershipDrift) {
      if (!seen.insert(drift.Kit + '\0' + drift.Path).second) continue;
      // The fallback for any reason not matched below. Each text must read on after the word
      // "file" in the printed line.
      std::string reason = "changed since install and is preserved";
      if (drift.Reason == "unsafe") reason = "cannot be verified safely";
      else if (drift.Reason == "missing") reason = "is missing";
      else if (drift.Reason == "stale-shared-record")
        reason = "has a stale ownership record (run zv update for this kit)";
      Line(out, fmt::format("  ! Zolvane {} file {}: {} ({})", drift.Kit, reason, drift.Path,
                            drift.Detail));
    }
}

void PrintLegacyPlanSummary(cmdtree::Command& cmd, const migrate::LegacyPlan& p,
                            const MigrateFlags& f) {
  io::Writer& out = cmd.OutOrStdout();
  const auto& s = p.Summary;
  Line(out, fmt::format("[i] Legacy plan {}: archive={} neutralize={} install={} preserve={} "
                        "conflict={} skip={}",
                        Short(p.PlanID), s.Archive, s.Neutralize, s.InstallZolvane, s.Preserve,
                        s.Conflict, s.Skip));
  if (!p.ArchiveRoot.empty()) Line(out, "  archive: " + p.ArchiveRoot);
  // Only the operations that leave something in place or need a decision are listed; the others
  // appear just as counts in the summary line.
  for (const auto& op : p.Operations)
    if (op.Op == migrate::kLegacyOpPreserve || op.Op == migrate::kLegacyOpConflict)
      Line(out, fmt::format("  - {} {} ({})", op.Op, LegacyOperationLabel(op), op.Reason));
  for (const auto& w : p.Warnings)
    Diagnose(cmd, f, "The legacy migration plan needs attention.", w,
             "Review the recovery guidance.");
}

void PrintPrefsOutcome(cmdtree::Command& cmd, const PrefsOutcome& o, const MigrateFlags& f) {
  io::Writer& out = cmd.OutOrStdout();
  // Comes before the early return below, so unreadable files are still reported when no plan could
  // be built.
  for (const auto& s : o.Skipped)
    Diagnose(cmd, f, "Some legacy preferences could not be read and were skipped.",
             fmt::format("skipped unreadable legacy preferences {}: {}", s.Path, s.Reason),
             "Fix the legacy file, then re-run the migration.");
  if (o.Plans.empty()) {
    Line(out, "[i] No legacy Quillmere preferences found; nothing to migrate.");
    return;
  }
  for (const auto& p : o.Plans) {
    std::string line = fmt::format("[i] {} preferences {} -> {}: migrate={} keep={}", p.Scope,
                                   p.SourcePath, p.ConfigPath, p.Migrated(), p.Kept());
    if (p.OmittedSecrets() > 0) line += fmt::format(" omitted-credentials={}", p.OmittedSecrets());
    Line(out, line);
  }
  // The wording follows the flag and not the outcome's status, so f must be the same flags that
  // produced the outcome.
  if (f.DryRun)
    Line(out, "[i] Dry-run: no files were written. Re-run with --dry-run=false --yes to apply.");
  else
    Line(out, fmt::format("[OK] Migrated {} preference value(s); the legacy file was left in place.",
                          o.Migrated()));
}

}  // namespace zv::migratecmd
