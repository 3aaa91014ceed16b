/*
 * Builds the `zv migrate` command and carries out one run of it. A run handles the old preferences
 * first, then settles a pending legacy transition (a dry run only reports it), then discovers
 * sources and takes one of two branches: the legacy kit transition when a finding is actionable,
 * else the generic migration. Once a plan exists, both branches stop after the preview on a dry
 * run, and otherwise demand --yes and no conflicts before executing. Execution happens on a second
 * thread that sends progress through a bounded queue to the calling thread, which does the
 * printing. Failures travel up as errors with exit codes to the command's Run, which emits them.
 */
#include "commands/migratecmd/migratecmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/parallel/queue.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/renderer.h"
#include "kits/legacyinstall/legacyinstall.h"
#include "commands/migratecmd/internal.h"
#include "install/installtxn/lifecycle.h"
#include "base/io/writer.h"
#include "state/backups/capture.h"
#include "state/backups/store.h"
#include "state/migrate/execute.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/reconcile.h"

namespace zv::migratecmd {

using cmdtree::Command;

namespace {

// The two ways out of a transition the recovery could not settle.
constexpr char kRecoveryWaysOut[] =
    "; re-run `zv migrate --dry-run=false --yes` to try again, or run `zv migrate rollback` "
    "to undo it";
// Replaces the exit code 5 error when an apply recovered a transition and then found no further
// source.
constexpr char kSettledNothingElse[] =
    "[OK] The pending legacy kit transition was completed; no other Quillmere sources were "
    "found.";

// How many progress events may wait between the executing thread and the printing one; both
// execute methods use it.
constexpr size_t kProgressRoom = 64;

// Surrounding blanks go and an empty version becomes "dev", so the kit installer is not handed an
// empty string: " 1.2.0 " gives "1.2.0".
std::string TrimmedVersion(const std::string& v) {
  std::string t(strutil::TrimSpace(v));
  return t.empty() ? "dev" : t;
}

// A path that does not fit the 4096 bytes makes getcwd fail, so the caller gets an error and not a
// shortened path.
Result<std::string> WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Errorf("getwd: {}", std::strerror(errno));
  return std::string(buf);
}


// The state of a single run. It keeps references to the command and the flags, so both must
// outlive it; NewCmd creates it inside Run, where they do. Use a new one for each run, because
// recovered_ is set and not cleared again.
class Runner {
 public:
  Runner(Command& cmd, MigrateFlags& f, std::string version)
      : cmd_(cmd), f_(f), version_(std::move(version)) {}

  io::Writer& Out() { return cmd_.OutOrStdout(); }
  // Notes and diagnostics go here. In JSON mode the [OK] lines of the recoveries do too, which
  // leaves standard output to the envelope.
  io::Writer& Err() { return cmd_.ErrOrStderr(); }

  // Saves what the plan may overwrite and returns the id of the bundle, which GenericPath shows
  // with the restore command. It covers the target folder as a root plus the exact target file of
  // each operation that is not a skip.
  Result<std::string> Snapshot(const migrate::Plan& plan) {
    backups::SnapshotBundleOptions o;
    std::set<std::string> seen;
    for (const auto& op : plan.Operations) {
      if (op.Op == migrate::kOpSkip || op.TargetPath.empty()) continue;
      // A path goes in only the first time it is seen: a skip of a, then two updates of b, give
      // just b.
      if (seen.insert(op.TargetPath).second) o.ExactFiles.push_back(op.TargetPath);
    }
    o.FileRoots = {plan.TargetDir};
    o.Label = "pre-migrate";
    o.AllowEmpty = true;
    auto id = backups::SnapshotBundle(cmd_.Context(), o);
    if (id.ok()) return *id;
    // Only this cause gets advice added to it; other errors are returned as they came.
    if (errors::Is(id.error(), backups::ErrLiveSQLiteCopy()))
      return Errorf(
          "{}; the migration plan would overwrite a live SQLite database or sidecar in the "
          "target, so close the app that holds it, or run `zv migrate` from your project folder "
          "(cd <project> && zv migrate) instead of a folder that holds application data",
          id.error());
    return id.error();
  }

  // What an execution leaves behind. Err alone decides success; Terminal is the closing event and
  // stays empty when the engine sent none, so test it before use.
  struct GenericRun {
    std::optional<migrate::TerminalEvent> Terminal;
    Error Err;
  };
  // Runs the engine on its own thread while this thread takes the events and prints them, which
  // keeps all output on one thread. The call returns only after the engine has ended.
  GenericRun ExecutePlan(const migrate::Plan& plan) {
    parallel::BoundedQueue<migrate::Progress> progress(kProgressRoom);
    Error result;
    const ctx::Context ctx = cmd_.Context();
    // The thread captures locals of this method by reference. That holds only because the join
    // below comes before the method returns.
    std::thread engine([&] {
      migrate::ExecuteRequest req;
      req.PlanID = plan.PlanID;
      req.PreserveJournalOnSuccess = true;
      req.ForceUnlock = f_.ForceUnlock;
      result = migrate::Execute(
          ctx, plan.TargetDir, [&](const migrate::Progress& p) { progress.Put(p); }, plan, req);
      // Must come after the last event and on failure too, since it is what ends the loop below.
      // Without it this thread would go on waiting for another event.
      progress.Close();
    });
    GenericRun out;
    while (auto ev = progress.Take()) {
      // The closing event is kept for the caller and not printed as an operation.
      if (ev->Terminal) {
        out.Terminal = ev->Terminal;
        continue;
      }
      // JSON mode still takes every event and merely prints none: the queue has limited room, and
      // the terminal event for the envelope arrives through it as well.
      if (f_.JSON) continue;
      if (ev->Status == "failed")
        Diagnose(cmd_, f_, "A migration operation failed.",
                 fmt::format("{} {}: {}", ev->Op.Op, ev->Op.RelPath, ev->Error),
                 "Resolve the cause shown above, then re-run the migration.");
      else if (ev->Status == "completed")
        Line(Out(), fmt::format("[OK] {} {}", ev->Op.Op, ev->Op.RelPath));
    }
    // Joining first makes the engine's write to result visible here, so no lock is needed for it.
    engine.join();
    out.Err = result;
    return out;
  }

  // The counterpart of GenericRun for the legacy transition, with the same rule: Err decides,
  // Terminal may be empty.
  struct LegacyRun {
    std::optional<migrate::LegacyTerminalEvent> Terminal;
    Error Err;
  };
  // The same hand-off between two threads as in ExecutePlan, with two additions: the installer
  // that puts in the new kits, and the services that supply the lifecycle lock. A lock held
  // elsewhere comes back in Err, and ApplyFailure turns it into exit code 4.
  LegacyRun ExecuteLegacyPlan(const std::string& home, const migrate::LegacyPlan& plan) {
    parallel::BoundedQueue<migrate::LegacyProgress> progress(kProgressRoom);
    Error result;
    const ctx::Context ctx = cmd_.Context();
    std::thread engine([&] {
      // Lives on the executing thread for the length of the call; the executor gets only its
      // address.
      legacyinstall::LegacyCLIInstaller installer(version_);
      migrate::LegacyExecuteRequest req;
      req.PlanID = plan.PlanID;
      req.ForceUnlock = f_.ForceUnlock;
      req.ForceInstall = true;
      req.PluginMode = f_.PluginMode;
      result = migrate::ExecuteLegacyKitTransition(
          ctx, home, &installer,
          [&](const migrate::LegacyProgress& p) {
            // The callback answers true after each event, so the printing side does not report a
            // problem back to the executor.
            progress.Put(p);
            return true;
          },
          plan, req, LegacyServicesForCommand());
      progress.Close();
    });
    LegacyRun out;
    while (auto ev = progress.Take()) {
      if (ev->Terminal) {
        out.Terminal = ev->Terminal;
        continue;
      }
      if (f_.JSON) continue;
      if (ev->Status == "failed")
        Diagnose(cmd_, f_, "A legacy migration operation failed.",
                 fmt::format("{} {}: {}", ev->Op.Op, LegacyOperationLabel(ev->Op), ev->Error),
                 "Resolve the cause shown above, then re-run the migration.");
      else if (ev->Status == "completed")
        Line(Out(), fmt::format("[OK] {} {}", ev->Op.Op, LegacyOperationLabel(ev->Op)));
    }
    engine.join();
    out.Err = result;
    return out;
  }

  // Collects the notices of all install results, each text once and in the order first met: [a, b]
  // and [b, c] give a, b, c. Without a terminal event the list is empty.
  static std::vector<std::string> Notices(const std::optional<migrate::LegacyTerminalEvent>& t) {
    std::vector<std::string> out;
    if (!t) return out;
    std::set<std::string> seen;
    for (const auto& r : t->InstallResults)
      for (const auto& n : r.Notices)
        if (seen.insert(n).second) out.push_back(n);
    return out;
  }

  // Plans the legacy kit transition, then previews or applies it. The gates come in a fixed order:
  // a dry run returns first, so a preview needs no --yes; then missing consent and open conflicts
  // each give exit code 3 before the plan writes anything.
  Error LegacyPath(const std::string& home, const migrate::LegacyDiscovery& legacy,
                   const PrefsOutcome& prefs) {
    auto plan = migrate::PlanLegacyKitTransition(cmd_.Context(), legacy, home, "");
    if (!plan.ok())
      return ExitCodeError(1, fmt::format("legacy plan failed: {}", plan.error().Message()));
    // The envelope lambda below captures this by reference and reads it when called, so Status and
    // Message must be filled in before each call.
    MigrateStatus status{f_.From, f_.DryRun, "", "", ""};
    auto envelope = [&](std::optional<migrate::LegacyTerminalEvent> terminal,
                        const std::vector<std::string>& notices) {
      json::Object data;
      data.Set("status", status.ToJSON());
      data.Set("legacy_discovery", migrate::LegacyDiscoveryToJSON(legacy));
      data.Set("legacy_plan", migrate::LegacyPlanToJSON(*plan));
      // Present only when the run sent a closing event, so a dry run has no such key. The same
      // goes for notices when there are none.
      if (terminal) data.Set("legacy_terminal", migrate::LegacyTerminalEventToJSON(*terminal));
      data.Set("prefs", prefs.ToJSON());
      if (!notices.empty()) {
        json::Array a;
        for (const auto& n : notices) a.push_back(json::Value(n));
        data.Set("notices", json::Value(std::move(a)));
      }
      return EmitJSON(cmd_, "migrate.run", std::move(data));
    };
    if (f_.DryRun) {
      status.Status = "planned";
      status.Message = "legacy kit dry-run plan generated";
      if (f_.JSON) return envelope(std::nullopt, {});
      PrintLegacyDiscoverySummary(cmd_, legacy);
      PrintLegacyPlanSummary(cmd_, *plan, f_);
      return {};
    }
    if (!f_.Yes)
      return ExitCodeError(3, "legacy kit transition apply requires --yes with --dry-run=false");
    if (plan->Summary.Conflict > 0)
      return ExitCodeError(3, fmt::format("legacy kit transition requires resolving {} "
                                          "conflict(s) before writing",
                                          plan->Summary.Conflict));
    LegacyRun run = ExecuteLegacyPlan(home, *plan);
    status.Status = run.Err ? "failed" : "completed";
    status.Message = run.Err ? run.Err.Message() : "legacy kit transition applied";
    const std::vector<std::string> notices = Notices(run.Terminal);
    // The envelope is written for a failed run too, so a JSON reader gets the plan and the closing
    // event along with the error. The failure is returned after it, and an error in writing the
    // envelope takes precedence.
    if (f_.JSON)
      if (Error err = envelope(run.Terminal, notices)) return err;
    if (run.Err) return ApplyFailure(run.Err);
    if (f_.JSON) return {};
    // Text mode prints the summaries after a successful run only. The progress lines have already
    // appeared by then.
    PrintLegacyDiscoverySummary(cmd_, legacy);
    PrintLegacyPlanSummary(cmd_, *plan, f_);
    if (run.Terminal) {
      const auto& s = run.Terminal->Summary;
      Line(Out(), fmt::format("[OK] Legacy transition completed: archive={} quarantine={} "
                              "neutralize={} install={} preserve={}",
                              s.Archive, s.Quarantine, s.Neutralize, s.InstallZolvane,
                              s.Preserve));
      if (!run.Terminal->ArchiveRoot.empty())
        Line(Err(), "[i] Archive: " + run.Terminal->ArchiveRoot);
      if (s.Preserve > 0) Line(Err(), fmt::format("[i] Preserved {} custom file(s)", s.Preserve));
    }
    for (const auto& n : notices) Line(Err(), "[i] " + n);
    return {};
  }

  // Handles sources that need no legacy transition: choose one, undo an interrupted run, plan,
  // then preview or apply. An apply takes a snapshot between the checks and the first write of the
  // plan.
  Error GenericPath(const migrate::Discovery& d, const PrefsOutcome& prefs) {
    const migrate::Candidate* source = nullptr;
    // The first existing candidate that is not an earlier Zolvane install wins, so the order of
    // discovery decides between several. source points into d.Candidates and stays valid because d
    // outlives this call.
    for (const auto& c : d.Candidates)
      if (c.Exists && c.Kind != "zv-existing") {
        source = &c;
        break;
      }
    MigrateStatus status{f_.From, f_.DryRun, "", "", ""};
    auto envelope = [&](const migrate::Plan* plan, const migrate::TransitionPreview& preview,
                        const std::optional<migrate::TerminalEvent>& terminal) {
      json::Object data;
      data.Set("status", status.ToJSON());
      data.Set("discovery", migrate::DiscoveryJSON(d));
      // Left out when no source was found, where the caller passes a null plan, and also for a
      // plan without an id. The preview is included in either case.
      if (plan != nullptr && !plan->PlanID.empty()) data.Set("plan", migrate::PlanJSON(*plan));
      data.Set("transition_preview", migrate::TransitionPreviewJSON(preview));
      if (terminal) {
        json::Object t;
        t.Set("PlanID", terminal->PlanID);
        t.Set("Status", terminal->Status);
        t.Set("DurationMs", static_cast<long long>(terminal->DurationMs));
        t.Set("Summary", migrate::SummaryJSON(terminal->Summary));
        data.Set("terminal", json::Value(std::move(t)));
      }
      data.Set("prefs", prefs.ToJSON());
      return EmitJSON(cmd_, "migrate.run", std::move(data));
    };
    if (source == nullptr) {
      // Built from an empty plan, so the envelope keeps its transition_preview key even with no
      // source.
      const migrate::TransitionPreview preview = migrate::BuildTransitionPreview(d, {});
      if (f_.JSON) {
        status.Status = "no_candidates";
        status.Message = "no Quillmere sources found";
        return envelope(nullptr, preview, std::nullopt);
      }
      PrintDiscoverySummary(cmd_, d);
      // With no source, a preview is still a success, and so is a run that found old preferences
      // to handle.
      if (f_.DryRun || prefs.Found()) return {};
      // The run did what there was to do: settle the earlier transition.
      if (recovered_) {
        Line(Out(), kSettledNothingElse);
        return {};
      }
      // Reached only by an apply that found no preferences, recovered no legacy transition and has
      // no source.
      return ExitCodeError(5, "no Quillmere sources found");
    }
    // The files an interrupted apply wrote are put back before planning, so
    // the run that follows keeps the only journal.
    if (!f_.DryRun && f_.Yes) {
      // Unlike the recovery of a legacy transition in Run, this one waits for --yes. The plan
      // below is then computed from the restored files and not from a half-written target.
      auto undone = migrate::RollbackInterruptedRun(cmd_.Context(), d.Host.ZolvaneHome);
      if (!undone.ok())
        return ExitCodeError(1, fmt::format("recover interrupted migration: {}",
                                            undone.error().Message()));
      if (!undone->empty())
        Line(f_.JSON ? Err() : Out(),
             "[OK] Rolled back the interrupted migration run before planning again.");
    }
    migrate::ReconcileRequest rr;
    rr.CandidateID = source->ID;
    rr.TargetDir = d.Host.ZolvaneHome;
    rr.Mode = "merge";
    auto plan = migrate::ReconcilePlan(cmd_.Context(), d, rr);
    if (!plan.ok())
      return ExitCodeError(1, fmt::format("reconcile failed: {}", plan.error().Message()));
    // Taken before anything is executed, so what an apply prints at its end is still the
    // transition as it was planned.
    const migrate::TransitionPreview preview = migrate::BuildTransitionPreview(d, *plan);
    auto print_all = [&] {
      PrintDiscoverySummary(cmd_, d);
      PrintPlanSummary(cmd_, *plan, f_);
      PrintTransitionPreview(cmd_, preview, f_);
    };
    if (f_.DryRun) {
      status.Status = "planned";
      status.Message = "dry-run plan generated";
      if (f_.JSON) return envelope(&*plan, preview, std::nullopt);
      print_all();
      return {};
    }
    if (!f_.Yes) return ExitCodeError(3, "apply requires --yes with --dry-run=false");
    // Checked before the snapshot, so a refused apply neither makes a backup nor starts the
    // engine.
    if (plan->Conflicts > 0)
      return ExitCodeError(3, fmt::format("apply requires resolving {} migration conflict(s) "
                                          "before writing",
                                          plan->Conflicts));
    // Has to succeed before the engine starts, because the plan may overwrite files in the target.
    // On failure the run ends here with exit code 1 and no operation of the plan carried out.
    auto snapshot = Snapshot(*plan);
    if (!snapshot.ok())
      return ExitCodeError(1, fmt::format("pre-migration snapshot failed: {}",
                                          snapshot.error().Message()),
                           snapshot.error());
    GenericRun run = ExecutePlan(*plan);
    status.Status = run.Err ? "failed" : "completed";
    status.Message = run.Err ? run.Err.Message() : "migration applied";
    // Set whether the run succeeded or not, so the JSON of a failed migration also names the
    // snapshot to restore.
    status.BackupID = *snapshot;
    // As in LegacyPath, the envelope goes out first and the failure is returned after it.
    if (f_.JSON)
      if (Error err = envelope(&*plan, preview, run.Terminal)) return err;
    if (run.Err) return ApplyFailure(run.Err);
    if (f_.JSON) return {};
    print_all();
    // An empty id means there is nothing to restore from, so the hint is dropped.
    if (!snapshot->empty())
      Line(Out(), fmt::format("[i] Pre-migration snapshot: {}  (restore: zv backups restore {})",
                              *snapshot, *snapshot));
    if (run.Terminal) {
      const auto& s = run.Terminal->Summary;
      Line(Out(), fmt::format("[OK] Migration completed: install={} update={} skip={} "
                              "conflict={} delete={}",
                              s.Install, s.Update, s.Skip, s.Conflict, s.Delete));
    }
    return {};
  }

  // Decides between the two branches. One finding that can be moved automatically is enough, and
  // so is one artifact the owner policy allows to be changed. With no such finding, or no
  // findings, the generic path runs.
  static bool Actionable(const migrate::LegacyDiscovery& d) {
    for (const auto& finding : d.Findings) {
      if (migrate::LegacyFindingCanAutoTransition(finding)) return true;
      for (const auto& a : finding.Artifacts)
        if (a.MutationAuthorization == migrate::kAuthorizationOwnerPolicy) return true;
    }
    return false;
  }

  // The stages run in an order that matters: preferences, pending transition, discovery, then one
  // branch. Each stage returns at its first error, with what earlier stages did left in place.
  Error Run() {
    // Checked before any folder is resolved or file touched, so a wrong value costs nothing but
    // exit code 2.
    if (f_.From != "qm")
      return ExitCodeError(2, fmt::format("unsupported --from value {}", strutil::Quote(f_.From)));
    auto home = framework::ResolveZolvaneHome("");
    if (!home.ok())
      return ExitCodeError(1, fmt::format("resolve Zolvane home: {}", home.error().Message()));
    // Gets the same flags as the rest. The outcome is handed on because both branches put it in
    // their envelope, and GenericPath also uses it to choose between success and exit code 5.
    PrefsResult prefs = MigratePrefs(f_.From, f_);
    if (prefs.Err) return prefs.Err;
    if (!f_.JSON && (prefs.Outcome.Found() || !prefs.Outcome.Skipped.empty()))
      PrintPrefsOutcome(cmd_, prefs.Outcome, f_);

    if (!f_.DryRun) {
      // Done before discovery so that the scan below sees settled files and not those of a
      // half-finished transition. It runs on every apply, with or without --yes.
      migrate::LegacyRollbackOutcome rec =
          migrate::RollbackLatestLegacyTransition(cmd_.Context(), *home);
      if (rec.Err) {
        const std::string msg =
            fmt::format("recover pending legacy transition: {}", rec.Err.Message());
        // A lock another operation holds is the retry-later outcome, not a
        // broken transition.
        if (IsLifecycleLockHeld(rec.Err)) return ExitCodeError(4, msg, rec.Err);
        return ExitCodeError(1, msg + kRecoveryWaysOut);
      }
      if (rec.Handled) {
        // Remembered for GenericPath: a run that only settled an old transition has done its work
        // and should not end with exit code 5.
        recovered_ = true;
        // In JSON mode this goes to standard error, so that standard output holds nothing before
        // the envelope.
        Line(f_.JSON ? Err() : Out(), "[OK] Recovered pending legacy kit transition before discovery.");
        for (const std::string& n : rec.Notes) Line(Err(), "[i] " + n);
      }
    } else {
      // A dry run only looks. It warns and goes on, so the preview that follows describes the disk
      // with the transition still pending.
      auto pending = migrate::FindPendingLegacyTransition(*home);
      if (!pending.ok())
        return ExitCodeError(1, fmt::format("inspect pending legacy transition: {}",
                                            pending.error().Message()));
      if (pending->Found)
        Diagnose(cmd_, f_, "A previous legacy migration needs recovery before continuing.",
                 fmt::format("pending legacy transition {} was left unchanged by dry-run",
                             pending->Journal.PlanID),
                 "Re-run without --dry-run to recover it, or run `zv migrate rollback`.");
    }

    // Only GenericPath uses this result, yet an error here ends the run before either branch is
    // chosen.
    auto d = migrate::Discover(cmd_.Context(), {});
    if (!d.ok())
      return ExitCodeError(1, fmt::format("discovery failed: {}", d.error().Message()));
    auto claude = framework::ResolveClaudeHome("");
    if (!claude.ok())
      return ExitCodeError(1, fmt::format("resolve Claude home: {}", claude.error().Message()));
    auto cwd = WorkingDir();
    if (!cwd.ok())
      return ExitCodeError(1, fmt::format("resolve project directory: {}", cwd.error().Message()));
    // The flag selects the global root, which needs no folder; the call below asks for the project
    // root and passes the working directory.
    auto global_root = framework::LegacySkillsRoot(true, "");
    if (!global_root.ok())
      return ExitCodeError(1, fmt::format("resolve global Codex skills root: {}",
                                          global_root.error().Message()));
    auto project_root = framework::LegacySkillsRoot(false, *cwd);
    if (!project_root.ok())
      return ExitCodeError(1, fmt::format("resolve project Codex skills root: {}",
                                          project_root.error().Message()));
    migrate::LegacyDiscoverOptions lo;
    lo.ClaudeHome = *claude;
    lo.ProjectDir = *cwd;
    lo.ZolvaneHome = *home;
    lo.IncludeGlobal = true;
    lo.IncludeProject = true;
    lo.CodexSkillsRoots = {{"global", *global_root}, {"project", *project_root}};
    auto legacy = migrate::DiscoverLegacyKits(cmd_.Context(), lo);
    if (!legacy.ok())
      return ExitCodeError(1, fmt::format("legacy discovery failed: {}", legacy.error().Message()));
    // An actionable finding takes the whole run; the generic migration is not also carried out in
    // the same call.
    if (Actionable(*legacy)) return LegacyPath(*home, *legacy, prefs.Outcome);
    // Legacy findings that call for no transition still show up here as warnings before the
    // generic migration starts.
    if (!f_.JSON)
      for (const auto& w : legacy->Warnings)
        Diagnose(cmd_, f_, "Legacy migration discovery needs attention.", w,
                 "Review the migration plan.");
    return GenericPath(*d, prefs.Outcome);
  }

 private:
  Command& cmd_;
  MigrateFlags& f_;
  std::string version_;
  bool recovered_ = false;  // this run settled a pending legacy transition
};

// The help text and the contract for scripts. The exit codes have to agree with those raised
// above: 2 for --from, 3 for missing consent or conflicts, 4 for a held lock, 5 for no source.
help::HelpSpec Spec() {
  help::HelpSpec spec;
  spec.Details = "Discover, classify, and migrate a Quillmere (qm) install to Zolvane. Dry-run "
                 "by default; no files written without --yes.\n\n"
                 "--dry-run=false first finishes or rolls back a legacy transition an earlier "
                 "run left unfinished, also without --yes.\n\n"
                 "Quillmere's own hook registrations are not recognised: this build does not "
                 "carry the names of that product's hook scripts, so a transition takes out its "
                 "status line from Claude Code's settings.json but leaves its hooks there (and "
                 "its hook blocks in Codex's config.toml) for you to remove by hand.";
  spec.Examples = {"zv migrate", "zv migrate --from=qm", "zv migrate --from=qm --dry-run=false --yes"};
  spec.Effects = "Reads Quillmere paths; without --dry-run, writes Zolvane configuration and "
                 "files after creating snapshots.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
      {3, "apply needs --yes or has unresolved migration conflicts"},
      {4, "another Zolvane operation holds the kit lifecycle lock; retry after it finishes"},
      {5, "no Quillmere sources found to apply"}};
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "reversible";
  c.Preview = "default";
  c.Confirmation = "yes";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  // The same name both branches give to EmitJSON; change them together.
  c.OutputKinds = {"migrate.run"};
  spec.Agent = c;
  return spec;
}

}  // namespace

// Wraps the kit lifecycle lock in the form the legacy executor expects. A successful call yields
// the function that releases the lock, so whoever took it has to call that; a failure is passed on
// with its cause, which lets IsLifecycleLockHeld recognise it later.
migrate::LegacyExecuteServices LegacyServicesForCommand() {
  migrate::LegacyExecuteServices s;
  s.Lock = [](const ctx::Context& ctx, const std::string& home) -> Result<std::function<void()>> {
    auto release = installtxn::AcquireKitLifecycleLock(ctx, home, nullptr);
    if (!release.ok()) return release.error();
    return std::function<void()>(*release);
  };
  return s;
}

// Assembles the command and its rollback and prefs subcommands. The lifecycle lock is installed
// first, since the recovery in Run relies on it.
std::unique_ptr<Command> NewCmd(const std::string& version_in) {
  const std::string version = TrimmedVersion(version_in);
  // The recovery of a pending transition takes the same lock as the kits.
  migrate::SetLegacyLifecycleLock(LegacyServicesForCommand().Lock);
  auto cmd = std::make_unique<Command>("migrate", "Migrate an existing Quillmere install to Zolvane");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  // Shared with the Run closure so that it lives on after this function returns. Run refills it
  // from the parsed flags.
  auto f = std::make_shared<MigrateFlags>();
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("from", "", "qm", "Source to migrate from (currently supports \"qm\" for Quillmere)");
  fs.Bool("dry-run", "", true, "Preview migration plan without writing any files");
  fs.Bool("force-unlock", "", false,
          "Remove a stale migration lock left by a previously crashed migration before "
          "proceeding");
  fs.Bool("switch-to-plugin", "", false,
          "Opt in to Claude Code project plugin delivery (default is native .claude)");
  cmd->Run = [f, version](Command& self, const std::vector<std::string>&) -> Error {
    // The flags must be read before the renderer and the Runner are made, as both take their
    // settings from f.
    ReadUniversal(self, *f);
    f->From = self.Flags().GetString("from").value_or("qm");
    // Should the flag yield no value, the fallback is the preview, so writing needs an explicit
    // --dry-run=false.
    f->DryRun = self.Flags().GetBool("dry-run").value_or(true);
    f->ForceUnlock = self.Flags().GetBool("force-unlock").value_or(false);
    f->PluginMode = self.Flags().GetBool("switch-to-plugin").value_or(false);
    auto r = render::NewFromEnv(self.OutOrStdout(), self.ErrOrStderr(), io::Stdout(), io::Stderr(),
                                f->Universal());
    Runner run(self, *f, version);
    Error err = run.Run();
    // The one place where a failure of the run is shown, as JSON or text to match the mode; the
    // methods of Runner only return it.
    if (err) return render::EmitError(r.get(), f->JSON, err);
    return {};
  };
  cmd->AddCommand(NewRollbackCmd());
  cmd->AddCommand(NewPrefsCmd());
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::migratecmd
