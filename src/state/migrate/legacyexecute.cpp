/*
 * Runs a legacy plan against a target: checks it, takes the locks, applies its operations in plan
 * order, then proves the replacement before the quarantined originals are deleted. A dry run stops
 * after the mode check and event reporting, before the installer is asked to do anything and
 * before a lock is taken. Run holds what is reported to the sink, and Transition adds the journal,
 * the compatibility checkpoint and the batch results that pass from one operation to the next.
 * Around an operation the order is write-ahead record, the work itself, journal, checkpoint, then
 * the completed event, so a later run can tell how far this one got. Before an install completes,
 * failures roll the quarantines back; afterwards they are reported as needing recovery.
 */
#include "state/migrate/legacyexecute.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/migrate/execute.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyintents.h"
#include "state/migrate/legacyneutralize.h"
#include "state/migrate/legacyquarantine.h"
#include "state/migrate/legacyreceipts.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/legacyreview.h"
#include "state/migrate/legacystatusline.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

using Clock = std::chrono::steady_clock;

// The NUL separators keep the parts apart: without them kit "ab" with runtime "c" and kit "a" with
// runtime "bc" would give the same key.
std::string Triple(std::string_view kit, std::string_view runtime, std::string_view scope) {
  std::string k(kit);
  k += '\0';
  k += runtime;
  k += '\0';
  k += scope;
  return k;
}

// Empty when getcwd fails, for instance because the path does not fit the buffer or the directory
// was removed. The value is only passed on to the skill store recovery.
std::string WorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool Contains(const std::vector<int64_t>& v, int64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
// The checkpoint keeps its operation indexes as int while the journal uses int64_t, so both need a
// lookup that takes the loop's int64_t index.
bool Contains(const std::vector<int>& v, int64_t x) {
  return std::find(v.begin(), v.end(), static_cast<int>(x)) != v.end();
}

// Runs f on every way out of the scope where it is declared.
class OnExit {
 public:
  // An empty function is accepted and does nothing on exit, so a lock's release function can be
  // handed over without testing it first.
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  // A copy would run f a second time, releasing a lock or restoring a file twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

// One execution's running state.
struct Run {
  // Context, target and sink are references to the caller's arguments, so a Run must not outlive
  // the call. ExecuteLocked fills the fields by position, which makes their order matter.
  const ctx::Context& Ctx;
  const std::string& Target;
  const LegacyProgressSink& Sink;
  Clock::time_point Start;
  // A copy of the caller's plan, because PrepareLegacyRun replaces it with the one preflight
  // returns; everything later must read this plan and not the caller's.
  LegacyPlan Plan;
  LegacyPlanSummary Summary;
  std::vector<LegacyInstallResult> Results;

  // False means stop, either because the sink refused or because the context was cancelled. The
  // context is tested again after the sink returns, so a cancellation made while the sink was
  // running stops the run at this event. A missing sink counts as consent.
  bool Send(const LegacyProgress& p) const {
    if (Ctx.Done()) return false;
    if (Sink && !Sink(p)) return false;
    return !Ctx.Done();
  }
  // Goes straight to the sink instead of through Send, so the closing event is delivered even
  // after cancellation, and the sink's answer no longer matters. Without with_progress the summary
  // stays at its default and the results stay empty, which suits failures that come before the
  // first operation.
  void Terminal(std::string_view status, std::string_view recovery, const std::string& error,
                bool with_progress) const {
    LegacyTerminalEvent e;
    e.PlanID = Plan.PlanID;
    e.Status = std::string(status);
    e.RecoveryState = std::string(recovery);
    e.Error = error;
    e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start)
                       .count();
    e.ArchiveRoot = Plan.ArchiveRoot;
    if (with_progress) {
      e.Summary = Summary;
      e.InstallResults = Results;
    }
    LegacyProgress p;
    p.PlanID = Plan.PlanID;
    p.Terminal = std::move(e);
    if (Sink) (void)Sink(p);
  }
  // The index must be within the plan's operations, since it is used to copy the operation without
  // a bounds check.
  LegacyProgress Event(int64_t i, std::string_view status, std::string error = {}) const {
    LegacyProgress p;
    p.PlanID = Plan.PlanID;
    p.OpIndex = i;
    p.TotalOps = static_cast<int64_t>(Plan.Operations.size());
    p.Op = Plan.Operations[static_cast<size_t>(i)];
    p.Status = std::string(status);
    p.Error = std::move(error);
    return p;
  }
};

// Reports each operation as skipped and counts it, without calling the installer or touching the
// target. An operation is counted before its event is sent, so if the sink refuses the event at
// index 2, the aborted summary covers three operations. Stopping this way is not an error.
Error DryRun(Run& run, const LegacyExecuteRequest& req) {
  if (Error err = ValidateLegacyInstallModes(req, run.Plan)) {
    run.Terminal("failed", "", err.Message(), false);
    return Errorf("legacy migrate: install preflight: {}", err);
  }
  for (size_t i = 0; i < run.Plan.Operations.size(); ++i) {
    SummarizeLegacyOp(run.Summary, run.Plan.Operations[i]);
    if (!run.Send(run.Event(static_cast<int64_t>(i), "skipped"))) {
      run.Terminal("aborted", "", "", true);
      return {};
    }
  }
  run.Terminal("completed", "", "", true);
  return {};
}

// Returns the plan to execute, which is the input plan unless the installer can project its
// outputs. The interfaces the installer also implements decide the path: a projector binds output
// roots into a copy, a batch installer checks several requests together, and a plain one checks
// them one by one.
Result<LegacyPlan> PreflightLegacyInstalls(const ctx::Context& ctx, const LegacyExecuteRequest& req,
                                           const LegacyPlan& plan,
                                           LegacyZolvaneInstaller* installer) {
  if (Error err = ValidateLegacyInstallModes(req, plan)) return err;
  const std::vector<LegacyInstallRequest> reqs = LegacyInstallRequests(req, plan);
  // With nothing to install, a null installer is acceptable and the plan passes unchanged.
  if (reqs.empty()) return plan;
  if (installer == nullptr) return Error::New("legacy migrate: Zolvane installer is required");
  if (auto* projector = dynamic_cast<LegacyZolvaneProjectionPreflighter*>(installer)) {
    auto roots = projector->PreflightZolvaneProjections(ctx, reqs);
    if (!roots.ok()) return roots.error();
    // The projector may have prepared outputs by now, and ExecuteLocked sets up its own discard
    // only after preflight succeeds, so a refusal here has to drop them itself.
    auto discard = [&] {
      if (auto* p = dynamic_cast<LegacyZolvanePreparedInstaller*>(installer))
        p->DiscardPreparedZolvanes();
    };
    // Binding works on a copy, so the caller's plan keeps its own roots when the result is
    // refused.
    LegacyPlan bound = CloneLegacyPlan(plan);
    if (Error err = BindLegacyPreparedOutputRoots(bound, *roots)) {
      discard();
      return err;
    }
    if (Error err = RefuseUnownedLegacyReplacementRoots(bound)) {
      discard();
      return err;
    }
    // Both IDs are computed afresh from the operations by the same function, so a difference can
    // only come from what the binding did to them. Such a plan is no longer the one that was
    // agreed to and is refused as stale.
    auto own = ComputeLegacyPlanID(plan.Operations);
    if (!own.ok()) return own.error();
    auto bound_id = ComputeLegacyPlanID(bound.Operations);
    if (!bound_id.ok()) return bound_id.error();
    if (*own != *bound_id) {
      discard();
      return Errorf("{}: prepared projection changed the reviewed plan", ErrPlanStale());
    }
    // The operations have proved equivalent, so the bound copy keeps the plan's ID, under which
    // the journal is read, written and removed.
    bound.PlanID = plan.PlanID;
    return bound;
  }
  auto* batch = dynamic_cast<LegacyZolvaneBatchInstaller*>(installer);
  // A single request takes the plain path even with a batch installer. StartTransition draws the
  // same line at two requests, so preflight and install use matching calls.
  if (batch != nullptr && reqs.size() > 1) {
    if (Error err = batch->PreflightZolvanes(ctx, reqs)) return err;
  } else {
    for (const LegacyInstallRequest& r : reqs)
      if (Error err = installer->PreflightZolvane(ctx, r)) return err;
  }
  // Without a projector nothing ties the installer's outputs to the roots that must replace legacy
  // files, so a plan that needs such roots is refused before any operation runs.
  auto required = RequiredLegacyReplacementRoots(plan);
  if (!required.ok()) return required.error();
  if (!required->empty())
    return Errorf("{}: installer cannot prove the selected replacement projection",
                  ErrUnresolvedConflict());
  return plan;
}

// Carries out one operation outside the batch path. Success with an empty optional means there is
// no install result to record; only an install returns a value.
Result<std::optional<LegacyInstallResult>> ApplyLegacyOperation(
    const ctx::Context& ctx, const LegacyExecuteRequest& req, const LegacyPlan& plan,
    const LegacyOperation& op, LegacyZolvaneInstaller* installer) {
  using Out = std::optional<LegacyInstallResult>;
  if (op.Op == kLegacyOpSkip || op.Op == kLegacyOpPreserve) return Out{};
  if (op.Op == kLegacyOpArchive) {
    auto a = ArchiveLegacyArtifact(plan, op);
    if (!a.ok()) return a.error();
    return Out{};
  }
  // PrepareLegacyRun already turns away plans with conflicts; this branch keeps a conflict from
  // being treated as done if one gets this far.
  if (op.Op == kLegacyOpConflict)
    return Errorf("{}: legacy conflict {}", ErrUnresolvedConflict(), op.FindingID);
  if (op.Op == kLegacyOpNeutralize) {
    // The archived copy is checked for first, because neutralizing changes the artifact in place
    // and the archive is what preserves its former content.
    if (Error err = RequireLegacyArchivePresent(plan, op)) return err;
    if (Error err = NeutralizeLegacyArtifact(plan, op)) return err;
    return Out{};
  }
  if (op.Op == kLegacyOpQuarantine) {
    if (Error err = QuarantineLegacyDirectory(plan, op)) return err;
    return Out{};
  }
  if (op.Op == kLegacyOpInstall) {
    if (installer == nullptr) return Error::New("legacy migrate: Zolvane installer is required");
    if (Error err = ValidateLegacyInstallModes(req, plan)) return err;
    auto r = installer->InstallZolvane(ctx, LegacyInstallRequestFor(req, op));
    if (!r.ok()) return r.error();
    return Out{*r};
  }
  // An unknown operation name is an error and not a skip, so it can never be journaled as
  // completed.
  return Errorf("legacy migrate: unsupported operation {}", strutil::Quote(op.Op));
}

// Turns the installer's results into receipts by hashing what is on disk at each output path, so a
// result that names a file that cannot be hashed fails here. An empty list is an error: the caller
// asks only when installs should have produced something.
Result<std::vector<LegacyInstallReceipt>> CaptureLegacyInstallResultReceipts(
    const std::vector<LegacyInstallResult>& results) {
  if (results.empty()) return Error::New("no install results");
  std::vector<LegacyInstallReceipt> out;
  std::set<std::string> seen;
  for (const LegacyInstallResult& r : results) {
    // The blank test catches a path made of spaces, which cleaning need not reduce; "." would name
    // the working directory and not an output.
    const std::string clean = pathx::Clean(r.OutputPath);
    if (strutil::TrimSpace(r.OutputPath).empty() || clean == ".")
      return Errorf("{}/{}/{} omitted its output path", r.Kit, r.Runtime, r.Scope);
    // Cleaned paths are compared, so two spellings of one path count as the same output and cannot
    // both claim it.
    if (!seen.insert(clean).second)
      return Errorf("multiple targets returned output path {}", clean);
    // Hashing uses a background context, so cancelling the run does not cost a finished install
    // its receipt.
    auto digest = HashLegacyArtifactPreimage(ctx::Context::Background(), clean);
    if (!digest.ok())
      return Errorf("verify {}/{}/{} output: {}", r.Kit, r.Runtime, r.Scope, digest.error());
    out.push_back({clean, digest->SHA256, digest->Size});
  }
  return out;
}

}  // namespace

// The recovery state, error and install results are left out when empty; the other fields are
// written even when zero or blank. A reader must take a missing key as "none".
json::Value LegacyTerminalEventToJSON(const LegacyTerminalEvent& e) {
  json::Object o;
  o.Set("planId", e.PlanID);
  o.Set("status", e.Status);
  if (!e.RecoveryState.empty()) o.Set("recoveryState", e.RecoveryState);
  if (!e.Error.empty()) o.Set("error", e.Error);
  o.Set("durationMs", static_cast<long long>(e.DurationMs));
  o.Set("summary", LegacyPlanSummaryToJSON(e.Summary));
  o.Set("archiveRoot", e.ArchiveRoot);
  if (!e.InstallResults.empty()) {
    json::Array a;
    for (const auto& r : e.InstallResults) a.push_back(LegacyInstallResultToJSON(r));
    o.Set("installResults", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

// Adds one operation to the counts by kind, then to the counts by mutation state. Pristine is
// counted on archive operations only and the other states on preserve operations only. An
// untouched artifact that is archived and then neutralized therefore adds one to Pristine, not
// two.
void SummarizeLegacyOp(LegacyPlanSummary& s, const LegacyOperation& op) {
  if (op.Op == kLegacyOpArchive) ++s.Archive;
  else if (op.Op == kLegacyOpNeutralize) ++s.Neutralize;
  else if (op.Op == kLegacyOpQuarantine) ++s.Quarantine;
  else if (op.Op == kLegacyOpInstall) ++s.InstallZolvane;
  else if (op.Op == kLegacyOpPreserve) ++s.Preserve;
  else if (op.Op == kLegacyOpConflict) ++s.Conflict;
  else if (op.Op == kLegacyOpSkip) ++s.Skip;
  const std::string& m = op.MutationState;
  if (m.empty()) return;
  if (m == kMutationPristine) {
    if (op.Op == kLegacyOpArchive) ++s.MutationStates.Pristine;
    return;
  }
  if (op.Op != kLegacyOpPreserve) return;
  if (m == kMutationModified) ++s.MutationStates.Modified;
  else if (m == kMutationUntracked) ++s.MutationStates.Untracked;
  else if (m == kMutationSharedZV) ++s.MutationStates.SharedZolvane;
  else if (m == kMutationIndeterminate) ++s.MutationStates.Indeterminate;
}

// Plugin mode is refused only when the plan's Claude Code installs are all global. With one global
// and one project install the plan passes, and LegacyInstallRequestFor then gives plugin mode to
// the project one alone; with no Claude Code install there is nothing to refuse.
Error ValidateLegacyInstallModes(const LegacyExecuteRequest& req, const LegacyPlan& plan) {
  if (!req.PluginMode) return {};
  bool global = false, project = false;
  for (const LegacyOperation& op : plan.Operations) {
    if (op.Op != kLegacyOpInstall || op.Runtime != kLegacyClaudeCode) continue;
    global = global || op.Scope == kLegacyGlobal;
    project = project || op.Scope == kLegacyProject;
  }
  if (global && !project)
    return Error::New(
        "legacy migrate: Claude Code plugin migration is project-only; global plugin intent is "
        "not supported");
  return {};
}

// Builds the request the same way for preflight, the batch and a single install, so the key made
// from it finds the same entry each time.
LegacyInstallRequest LegacyInstallRequestFor(const LegacyExecuteRequest& req,
                                             const LegacyOperation& op) {
  LegacyInstallRequest r;
  r.Kit = op.TargetKit;
  r.Runtime = op.Runtime;
  r.Scope = op.Scope;
  r.ProjectDir = LegacyInstallProjectDir(op);
  r.Force = req.ForceInstall;
  // The request-wide plugin flag is narrowed per operation: a Codex-style or global install in the
  // same plan gets an ordinary install.
  r.PluginMode = req.PluginMode && op.Runtime == kLegacyClaudeCode && op.Scope == kLegacyProject;
  return r;
}

// Keeps plan order, which IndexLegacyBatchResults relies on when it pairs results with requests by
// position.
std::vector<LegacyInstallRequest> LegacyInstallRequests(const LegacyExecuteRequest& req,
                                                        const LegacyPlan& plan) {
  std::vector<LegacyInstallRequest> out;
  for (const LegacyOperation& op : plan.Operations)
    if (op.Op == kLegacyOpInstall) out.push_back(LegacyInstallRequestFor(req, op));
  return out;
}

// The project directory is part of the key, so the same kit, runtime and scope installed into two
// projects give two entries.
std::string LegacyInstallRequestKey(const LegacyInstallRequest& r) {
  return Triple(r.Kit, r.Runtime, r.Scope) + '\0' + r.ProjectDir;
}

// Pairs result k with request k and accepts the batch only if the counts agree and each pair names
// the same kit, runtime and scope. Two results for three requests, or the right results in another
// order, are refused.
Result<std::map<std::string, LegacyInstallResult>> IndexLegacyBatchResults(
    const std::vector<LegacyInstallRequest>& reqs, const std::vector<LegacyInstallResult>& results) {
  if (results.size() != reqs.size())
    return Errorf("legacy migrate: atomic installer returned {} results for {} requests",
                  results.size(), reqs.size());
  std::map<std::string, LegacyInstallResult> out;
  for (size_t k = 0; k < results.size(); ++k) {
    const LegacyInstallRequest& r = reqs[k];
    if (Triple(results[k].Kit, results[k].Runtime, results[k].Scope) !=
        Triple(r.Kit, r.Runtime, r.Scope))
      return Errorf("legacy migrate: atomic installer result {} does not match {}/{}/{}", k, r.Kit,
                    r.Runtime, r.Scope);
    // The key comes from the request, because the check above does not cover the project
    // directory. Two requests with one key would make a lookup ambiguous, so the second is an
    // error.
    if (!out.emplace(LegacyInstallRequestKey(r), results[k]).second)
      return Errorf("legacy migrate: atomic installer returned duplicate result for {}/{}/{}",
                    r.Kit, r.Runtime, r.Scope);
  }
  for (const LegacyInstallRequest& r : reqs)
    if (!out.count(LegacyInstallRequestKey(r)))
      return Errorf("legacy migrate: atomic installer omitted {}/{}/{}", r.Kit, r.Runtime, r.Scope);
  return out;
}

// Joins the receipts the plan calls for with those of the outputs the installer reported, one per
// real file. If both lists name a file through different links and the digest and size agree, one
// receipt remains; if one says 120 bytes and the other 130, the file changed between the two
// readings or was misreported, and the capture fails.
Result<std::vector<LegacyInstallReceipt>> CaptureLegacyTransitionReceipts(
    const std::vector<LegacyInstallResult>& results, const LegacyPlan& plan) {
  auto required = CaptureLegacyInstallReceipts(plan);
  if (!required.ok()) return required.error();
  auto outputs = CaptureLegacyInstallResultReceipts(results);
  if (!outputs.ok()) return outputs.error();
  std::vector<LegacyInstallReceipt> all = *required;
  all.insert(all.end(), outputs->begin(), outputs->end());
  std::map<std::string, LegacyInstallReceipt> by_key;
  std::vector<LegacyInstallReceipt> out;
  // Taken by value because the path is rewritten to its resolved form before it is stored, so
  // receipts do not depend on a link that may later point elsewhere.
  for (LegacyInstallReceipt r : all) {
    auto resolved = ResolveLegacyPath(r.OutputPath);
    if (!resolved.ok())
      return Errorf("resolve replacement output {}: {}", r.OutputPath, resolved.error());
    r.OutputPath = resolved->Path;
    // The map finds repeats while the vector keeps the order, with the plan's receipts first.
    auto [it, fresh] = by_key.emplace(resolved->Key, r);
    if (fresh) {
      out.push_back(r);
    } else if (it->second.SHA256 != r.SHA256 || it->second.SizeBytes != r.SizeBytes) {
      return Errorf("replacement output {} produced conflicting receipts", resolved->Path);
    }
  }
  return out;
}

namespace {

// Refuses a plan with conflicts left, then prepares its installs.
Error PrepareLegacyRun(Run& run, const LegacyExecuteRequest& req,
                       LegacyZolvaneInstaller* installer) {
  // Conflicts are refused before the installer's preflight and before any lock, so such a plan
  // leaves the target as it was.
  int conflicts = 0;
  for (const LegacyOperation& op : run.Plan.Operations) conflicts += op.Op == kLegacyOpConflict;
  if (conflicts > 0) {
    Error err = Errorf("{}: legacy plan contains {} unresolved conflict(s)",
                       ErrUnresolvedConflict(), conflicts);
    run.Terminal("failed", "", err.Message(), false);
    return err;
  }
  auto prepared = PreflightLegacyInstalls(run.Ctx, req, run.Plan, installer);
  if (!prepared.ok()) {
    run.Terminal("failed", "", prepared.error().Message(), false);
    return Errorf("legacy migrate: install preflight: {}", prepared.error());
  }
  // From here on the run works from the plan with bound output roots; the requests, the journal's
  // copy and the final checks are all derived from it.
  run.Plan = std::move(prepared).value();
  return {};
}

// What the plan relies on, checked again now that the kit lifecycle lock
// is held, and the target's folders made.
Error RevalidateUnderLifecycleLock(const Run& run, const ctx::Context& held,
                                   const LegacyExecuteServices& services) {
  const LegacyPlan& plan = run.Plan;
  // This optional step runs before the ownership checks, so they see the skill store as recovery
  // left it. It gets the context that marks the lifecycle lock as held.
  if (services.RecoverSkillStore) {
    std::vector<std::string> warnings;
    Error err = services.RecoverSkillStore(held, run.Target, WorkDir(), &warnings);
    // Warnings are printed before the error is looked at, so they are not lost when recovery
    // fails.
    for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    if (err) {
      run.Terminal("failed", "", err.Message(), false);
      return Errorf("legacy migrate: {}", err);
    }
  }
  // Preflight made its checks before the lock was taken, and another process may have changed
  // ownership or the roots while this one waited.
  if (Error err = ValidateLegacyReplacementClaims(plan))
    return Errorf("legacy migrate: revalidate Zolvane ownership: {}", err);
  if (Error err = RefuseUnownedLegacyReplacementRoots(plan)) {
    run.Terminal("failed", "", err.Message(), false);
    return Errorf("legacy migrate: revalidate replacement roots: {}", err);
  }
  if (Error err = RevalidateLegacyInstallTargets(run.Target, plan))
    return Errorf("legacy migrate: {}", err);
  // The folders are made after the checks above, so a plan they refuse does not get a target
  // directory created here.
  if (Error err = fsutil::MkdirAll(run.Target, 0755))
    return Errorf("legacy migrate: create target dir: {}", err);
  if (auto meta = MigrationMetadataDir(run.Target, true); !meta.ok()) return meta.error();
  return {};
}

// This plan's transition journal: the one a killed run left, reconciled
// with the disk, or a new one persisted as prepared. Another plan's
// pending transition must be recovered first.
Result<LegacyTransitionJournal> OpenLegacyTransitionJournal(const std::string& target,
                                                            const LegacyPlan& plan) {
  // Two plans must not have transitions open on one target. If plan A was interrupted and plan B
  // is started, B is refused until A is recovered; starting A again passes and resumes its
  // journal.
  auto pending = FindPendingLegacyTransition(target);
  if (!pending.ok()) return pending.error();
  if (pending->Found && pending->Journal.PlanID != plan.PlanID)
    return Errorf(
        "legacy transition {} requires recovery before starting {}; run zv migrate rollback",
        pending->Journal.PlanID, plan.PlanID);
  auto existing = ReadLegacyTransitionJournal(target, plan.PlanID);
  if (!existing.ok()) return existing.error();
  LegacyTransitionJournal journal;
  if (existing->Found) {
    journal = std::move(existing->Journal);
    // The journal may lag behind what a killed run did on disk, so it is reconciled before its
    // completed operations are used to decide what to skip.
    if (Error err = ReconcileLegacyTransitionJournal(target, journal)) return err;
  } else {
    journal.SchemaVersion = 1;
    journal.PlanID = plan.PlanID;
    // The journal holds its own copy of the plan, so rollback and verification can work from the
    // journal without the caller's plan.
    journal.Plan = CloneLegacyPlan(plan);
    journal.State = std::string(kLegacyStatePrepared);
    // Indexes start at 0, so -1 means no operation is under way.
    journal.PendingOp = -1;
    // Written before the first operation, so there is no moment when files have changed and no
    // journal exists.
    if (Error err = WriteLegacyTransitionJournal(target, journal))
      return Errorf("legacy migrate: persist prepared transition: {}", err);
  }
  return journal;
}

// A started transition's state, carried from one operation to the next.
struct Transition {
  // The run outlives the transition, which refers to it and updates its summary and results. The
  // members from here to the journal are filled by position in StartTransition.
  Run& R;
  const ctx::Context& Held;
  const LegacyExecuteRequest& Req;
  LegacyZolvaneInstaller* Installer;
  LegacyTransitionJournal Journal;
  std::string CheckpointID;
  // A second record of completed operations beside the journal; an operation found in either one
  // is not run again.
  Checkpoint Compat;
  std::vector<LegacyInstallRequest> Requests;
  // An installer that takes every install at once runs them all at the
  // first install operation; the later ones take their results from it.
  LegacyZolvaneBatchInstaller* Batch = nullptr;
  bool BatchMode = false;
  // Stays empty until the batch has run and its results have been matched to the requests.
  std::optional<std::map<std::string, LegacyInstallResult>> BatchResults;
  // The same results in the installer's order, as the journal and the terminal event report them.
  std::vector<LegacyInstallResult> BatchList;
  // The index of the operation that ran the batch. The starting -1 matches no operation, so the
  // batch branches stay off in a run without a batch.
  int64_t BatchOp = -1;
  bool HasQuarantine = false;

  const LegacyPlan& Plan() const { return R.Plan; }
  const std::string& Target() const { return R.Target; }
  int64_t Total() const { return static_cast<int64_t>(R.Plan.Operations.size()); }
  Error RollBack() { return RollbackLegacyQuarantines(R.Target, Journal); }
  // Whether the plan has an install operation not yet completed.
  bool InstallsMissing() const {
    for (int64_t k = 0; k < Total(); ++k)
      if (Plan().Operations[static_cast<size_t>(k)].Op == kLegacyOpInstall &&
          !Contains(Journal.CompletedOps, k))
        return true;
    return false;
  }
};

Transition StartTransition(Run& run, const ctx::Context& held, const LegacyExecuteRequest& req,
                           LegacyZolvaneInstaller* installer, LegacyTransitionJournal journal) {
  Transition t{run, held, req, installer, std::move(journal)};
  // ExecuteLocked has already refused a request ID that differs from the plan's, so either choice
  // names the same plan.
  t.CheckpointID = req.PlanID.empty() ? run.Plan.PlanID : req.PlanID;
  t.Compat = ReadCheckpoint(run.Target, t.CheckpointID);
  // A resumed run starts with the results journaled earlier, so its terminal event covers installs
  // made before the interruption too.
  run.Results = t.Journal.InstallResults;
  t.Requests = LegacyInstallRequests(req, run.Plan);
  t.Batch = dynamic_cast<LegacyZolvaneBatchInstaller*>(installer);
  t.BatchMode = t.Batch != nullptr && t.Requests.size() >= 2;
  for (const LegacyOperation& op : run.Plan.Operations)
    t.HasQuarantine |= op.Op == kLegacyOpQuarantine;
  return t;
}

// An install operation's result from the one batch run, started at the
// first install operation.
Result<std::optional<LegacyInstallResult>> InstallFromBatch(Transition& t, int64_t i,
                                                            const LegacyOperation& op) {
  Result<std::optional<LegacyInstallResult>> done = std::optional<LegacyInstallResult>{};
  // The installer is called once, at the first install operation that reaches this point, because
  // it takes all requests together.
  if (!t.BatchResults) {
    auto got = t.Batch->InstallZolvanes(t.Held, t.Requests);
    if (got.ok()) {
      auto indexed = IndexLegacyBatchResults(t.Requests, *got);
      // The batch fields are set only after the results match the requests. On a mismatch the
      // batch operation index keeps its -1 and no install is marked completed.
      if (indexed.ok()) {
        t.BatchResults = std::move(indexed).value();
        t.BatchList = *got;
        t.BatchOp = i;
      } else {
        done = indexed.error();
      }
    } else {
      done = got.error();
    }
  }
  // The result is looked up by the operation's own request key, not by position, since an
  // operation's index in the plan differs from its index among the requests.
  if (t.BatchResults) {
    const LegacyInstallRequest r = LegacyInstallRequestFor(t.Req, op);
    auto it = t.BatchResults->find(LegacyInstallRequestKey(r));
    if (it == t.BatchResults->end())
      done = Errorf("legacy migrate: atomic installer omitted {}/{}/{}", op.TargetKit, op.Runtime,
                    op.Scope);
    else
      done = std::optional<LegacyInstallResult>{it->second};
  }
  return done;
}

// The journal after operation i: completed, its state advanced, an
// install's result kept and, once every install is done, the receipts of
// what replaces the quarantined files.
Error JournalCompletedOperation(Transition& t, int64_t i, const LegacyOperation& op,
                                const std::optional<LegacyInstallResult>& result) {
  // Changes the journal in memory; PersistCompletedOperation writes it. The exception is a receipt
  // failure, which goes through the recovery marking and ends the run.
  LegacyTransitionJournal& journal = t.Journal;
  if (!Contains(journal.CompletedOps, i)) journal.CompletedOps.push_back(i);
  journal.PendingOp = -1;
  if (op.Op == kLegacyOpArchive) journal.State = std::string(kLegacyStateArchived);
  if (op.Op == kLegacyOpQuarantine) journal.State = std::string(kLegacyStateQuarantined);
  if (op.Op != kLegacyOpInstall) return {};
  // A result for the same kit, runtime and scope replaces the earlier one, so repeating an install
  // in a resumed run does not list it twice.
  if (result) {
    const std::string key = Triple(result->Kit, result->Runtime, result->Scope);
    auto it = std::find_if(journal.InstallResults.begin(), journal.InstallResults.end(),
                           [&](const auto& r) { return Triple(r.Kit, r.Runtime, r.Scope) == key; });
    if (it != journal.InstallResults.end())
      *it = *result;
    else
      journal.InstallResults.push_back(*result);
  }
  // The batch has done the work of the other installs as well, so all are marked completed here.
  // With installs at 4, 5 and 6, the batch runs at 4 and the loop then passes over 5 and 6, adding
  // them to the summary without started or completed events.
  if (i == t.BatchOp) {
    for (int64_t k = 0; k < t.Total(); ++k)
      if (t.Plan().Operations[static_cast<size_t>(k)].Op == kLegacyOpInstall &&
          !Contains(journal.CompletedOps, k))
        journal.CompletedOps.push_back(k);
    journal.InstallResults = t.BatchList;
    // Replaces the single result that RunLegacyOperation has just appended, which would otherwise
    // stand alone for the whole batch.
    t.R.Results = t.BatchList;
  }
  // The installed state is kept back until the last install is done, because receipts can be taken
  // only when all replacements are in place.
  if (t.InstallsMissing()) {
    journal.State = std::string(kLegacyStateInstalling);
    return {};
  }
  journal.State = std::string(kLegacyStateInstalled);
  // Receipts exist to prove the replacement before originals are deleted; without a quarantine
  // operation there is no need for them at this point.
  if (!t.HasQuarantine) return {};
  auto receipts = CaptureLegacyTransitionReceipts(journal.InstallResults, t.Plan());
  if (!receipts.ok()) {
    Error err = MarkLegacyRecoveryRequired(
        t.Target(), journal,
        "replacement install completed without a verifiable planned output receipt: " +
            receipts.error().Message());
    t.R.Terminal("failed", "recovery_required", err.Message(), true);
    return err;
  }
  journal.InstallReceipts = *receipts;
  return {};
}

// Persists the journal after operation i. A completed install cannot be
// undone here, so its failure asks for recovery; any other operation's
// failure rolls the quarantines back.
Error PersistCompletedOperation(Transition& t, bool is_install) {
  // The journal is written before the checkpoint. If the run dies between the two, the journal
  // alone is enough for the operation to be skipped next time.
  Error err = WriteLegacyTransitionJournal(t.Target(), t.Journal);
  if (!err) return {};
  if (is_install) {
    Error marked = MarkLegacyRecoveryRequired(
        t.Target(), t.Journal,
        "replacement install completed but its durable completion receipt could not be "
        "persisted");
    t.R.Terminal("failed", "recovery_required", marked.Message(), true);
    return Errorf("legacy migrate: persist completed install: {}", err);
  }
  if (Error rb = t.RollBack())
    return Errorf("legacy migrate: persist completed operation: {}; restore failed: {}",
                  err.Message(), rb);
  return Errorf("legacy migrate: persist completed operation: {}", err);
}

// Records operation i (every install, after the batch run) in the
// compatibility checkpoint.
Error PersistCheckpoint(Transition& t, int64_t i, bool is_install) {
  std::vector<int64_t> add{i};
  // Mirrors the journal: a batch run at operation 4 that also covered 5 and 6 records all three
  // here, while any other operation records itself.
  if (i == t.BatchOp) {
    add.clear();
    for (int64_t k = 0; k < t.Total(); ++k)
      if (t.Plan().Operations[static_cast<size_t>(k)].Op == kLegacyOpInstall) add.push_back(k);
  }
  Error cp_err;
  for (int64_t k : add) {
    if (!Contains(t.Compat.CompletedOps, k)) t.Compat.CompletedOps.push_back(static_cast<int>(k));
    // Writes the whole list after each addition and stops at the first failure, so the file never
    // claims more than was added so far.
    if (Error err = WriteCheckpoint(t.Target(), t.CheckpointID, t.Compat.CompletedOps)) {
      cp_err = err;
      break;
    }
  }
  if (!cp_err) return {};
  // The install stays in place and the journal already has it, so the failure is reported for
  // recovery and the quarantines are not put back beside the new files.
  if (is_install) {
    t.R.Terminal("failed", "recovery_required",
                 "replacement install completed but compatibility checkpoint persistence "
                 "failed",
                 true);
    return Errorf("legacy migrate: persist compatibility checkpoint: {}", cp_err);
  }
  if (Error rb = t.RollBack())
    return Errorf("legacy migrate: persist checkpoint: {}; restore failed: {}", cp_err.Message(),
                  rb);
  return Errorf("legacy migrate: persist checkpoint: {}", cp_err);
}

// Runs operation i, write-ahead first. Empty to go on to the next one;
// otherwise what the run returns (an empty error when it stopped cleanly).
std::optional<Error> RunLegacyOperation(Transition& t, int64_t i) {
  // The result has three meanings: no value continues with the next operation, an empty error ends
  // the run early without a failure, and a real error ends it as failed. An empty error must
  // therefore not be confused with no value.
  Run& run = t.R;
  const LegacyOperation& op = t.Plan().Operations[static_cast<size_t>(i)];
  // Cancellation is honoured between operations, never in the middle of one by this function. If
  // the rollback succeeds the run ends as aborted; if not, it ends as failed and needs recovery.
  if (run.Ctx.Done()) {
    if (Error err = t.RollBack()) {
      run.Terminal("failed", "recovery_required", err.Message(), true);
      return err;
    }
    run.Terminal("aborted", "rolled_back", "", true);
    return Error();
  }
  // An operation recorded in either place was finished earlier. It still counts in the summary, so
  // a resumed run reports totals for the whole plan, but it sends no events.
  if (Contains(t.Compat.CompletedOps, i) || Contains(t.Journal.CompletedOps, i)) {
    SummarizeLegacyOp(run.Summary, op);
    return std::nullopt;
  }
  if (!run.Send(run.Event(i, "started"))) {
    (void)t.RollBack();
    return Error();
  }
  // The intent must be on disk before the operation touches anything; otherwise a run killed
  // halfway would leave changes that reconciliation has no record of. If it cannot be written, the
  // operation does not run.
  if (Error err = WriteAheadLegacyOperation(t.Target(), t.Journal, i, op)) {
    if (Error rb = t.RollBack())
      return Errorf("legacy migrate: persist write-ahead state: {}; restore failed: {}",
                    err.Message(), rb);
    return Errorf("legacy migrate: persist write-ahead state: {}", err);
  }
  // A hit returns with the intent persisted and the operation not started, and without a rollback,
  // so the on-disk state is that of a run interrupted at this point.
  if (Error f = fault::Hit("migrate.legacy.announced")) return f;

  Result<std::optional<LegacyInstallResult>> done =
      op.Op == kLegacyOpInstall && t.BatchMode
          ? InstallFromBatch(t, i, op)
          : ApplyLegacyOperation(t.Held, t.Req, t.Plan(), op, t.Installer);
  if (!done.ok()) {
    (void)run.Send(run.Event(i, "failed", done.error().Message()));
    Error err = Errorf("legacy migrate: op {} ({}): {}", i, op.Op, done.error());
    // The recovery state follows the outcome of the rollback: it stays rolled_back only when the
    // quarantines were restored, and a failed restore also adds its message to the error.
    std::string recovery = "rolled_back";
    if (Error rb = t.RollBack()) {
      err = Errorf("{}; legacy quarantine restore failed: {}", err.Message(), rb);
      recovery = "recovery_required";
    }
    run.Terminal("failed", recovery, err.Message(), true);
    return err;
  }

  const std::optional<LegacyInstallResult>& result = *done;
  if (result) run.Results.push_back(*result);
  SummarizeLegacyOp(run.Summary, op);
  const bool is_install = op.Op == kLegacyOpInstall;
  // These steps must stay in this order: update the journal, write it, then write the checkpoint.
  // Announcing completion comes last, so a listener that sees the event can rely on both records.
  if (Error err = JournalCompletedOperation(t, i, op, result)) return err;
  if (Error err = PersistCompletedOperation(t, is_install)) return err;
  if (Error f = fault::Hit("migrate.legacy.completed")) return f;
  if (Error err = PersistCheckpoint(t, i, is_install)) return err;
  LegacyProgress completed = run.Event(i, "completed");
  completed.InstallResult = result;
  if (!run.Send(completed)) {
    // A completed install is not undone here, so putting the quarantines back would leave old and
    // new side by side; the journal keeps the state for a later run.
    if (!is_install) (void)t.RollBack();
    return Error();
  }
  return std::nullopt;
}

// The end of the run: prove the replacement, then delete the quarantines
// and the transition's journal and checkpoint.
Error FinalizeLegacyTransition(Transition& t) {
  Run& run = t.R;
  LegacyTransitionJournal& journal = t.Journal;
  // Up to this point the quarantined originals still exist, so each failure in the proof below
  // stops before they are deleted and marks the journal for recovery.
  auto required = RequiredLegacyReplacementRoots(t.Plan());
  if (!required.ok()) {
    Error err = MarkLegacyRecoveryRequired(t.Target(), journal, required.error().Message());
    run.Terminal("failed", "recovery_required", err.Message(), true);
    return err;
  }
  // Receipts are normally taken at the last install. A plan that needs replacement roots but has
  // no install operation, because the replacement is already there, reaches this point without
  // them, and they are taken from the plan instead.
  if (!required->empty() && journal.InstallReceipts.empty()) {
    auto receipts = CaptureLegacyInstallReceipts(t.Plan());
    if (!receipts.ok()) {
      Error err = MarkLegacyRecoveryRequired(t.Target(), journal, receipts.error().Message());
      run.Terminal("failed", "recovery_required", err.Message(), true);
      return err;
    }
    journal.InstallReceipts = *receipts;
    journal.State = std::string(kLegacyStateInstalled);
    journal.PendingOp = -1;
    // The receipts are persisted before they are relied on, so a run that dies during the
    // deletions leaves the proof in the journal.
    if (Error err = WriteLegacyTransitionJournal(t.Target(), journal)) {
      Error marked = MarkLegacyRecoveryRequired(
          t.Target(), journal, "replacement receipt could not be persisted before finalization");
      run.Terminal("failed", "recovery_required", marked.Message(), true);
      return Errorf("legacy migrate: persist replacement receipt: {}", err);
    }
  }
  if (!required->empty())
    if (Error err = VerifyLegacyInstallReceipts(journal)) {
      Error marked = MarkLegacyRecoveryRequired(t.Target(), journal, err.Message());
      run.Terminal("failed", "recovery_required", marked.Message(), true);
      return marked;
    }
  // The deletions begin here, so the quarantines can no longer be counted on for a rollback and a
  // failure is reported as needing recovery.
  if (Error err = FinalizeLegacyQuarantines(t.Target(), journal)) {
    run.Terminal("failed", "recovery_required", err.Message(), true);
    return err;
  }
  if (Error f = fault::Hit("migrate.legacy.finalized")) return f;
  // The checkpoint goes before the journal. While the journal stands, a new run of this plan still
  // finds and reconciles it, whereas a checkpoint left alone would only make operations be
  // skipped.
  RemoveCheckpoint(t.Target());
  if (Error err = RemoveLegacyTransitionJournal(t.Target(), t.Plan().PlanID))
    return Errorf("legacy migrate: remove completed transition journal: {}", err);
  return {};
}

// Does the work of ExecuteLegacyKitTransition. The statusline guard runs while this function is
// returning, when its result is already formed, so a restore failure travels through restore_err.
Error ExecuteLocked(const ctx::Context& ctx, const std::string& target,
                    LegacyZolvaneInstaller* installer, const LegacyProgressSink& sink,
                    const LegacyPlan& plan_in, const LegacyExecuteRequest& req,
                    const LegacyExecuteServices& services, Error& restore_err) {
  Run run{ctx, target, sink, Clock::now(), plan_in, {}, {}};
  // An empty request ID accepts the cached plan; any other must name it exactly, so a request made
  // for an earlier plan does not run this one.
  if (!req.PlanID.empty() && req.PlanID != plan_in.PlanID)
    return Errorf("{}: request plan {} does not match cached plan {}", ErrPlanStale(),
                  strutil::Quote(req.PlanID), strutil::Quote(plan_in.PlanID));
  if (req.DryRun) return DryRun(run, req);
  // Preflight comes before the locks, so an installer's longer checks do not hold them; what may
  // change meanwhile is checked again under the lifecycle lock.
  if (Error err = PrepareLegacyRun(run, req, installer)) return err;

  // On every way out, in reverse order of taking: the migration lock file,
  // then the kit lifecycle lock, then whatever was prepared and not installed.
  OnExit discard([installer] {
    if (auto* p = dynamic_cast<LegacyZolvanePreparedInstaller*>(installer))
      p->DiscardPreparedZolvanes();
  });
  // The wait limit belongs to the acquisition alone. The later work uses a context derived from
  // the original one, so the deadline for getting the lock does not cut off the operations.
  const ctx::Context patient = lockhome::WithKitLifecycleLockPatience(
      ctx, ctx::Clock::now() + kLegacyLifecycleLockWait, nullptr);
  auto release_lifecycle =
      services.Lock ? services.Lock(patient, target) : LegacyLifecycleLock()(patient, target);
  if (!release_lifecycle.ok())
    return Errorf("legacy migrate: acquire kit lifecycle lock: {}", release_lifecycle.error());
  OnExit unlock_lifecycle(*release_lifecycle);
  // Tells the calls below that the lifecycle lock is already held by this run, so that they need
  // not take it themselves.
  const ctx::Context held = lockhome::WithKitLifecycleLockHeld(ctx);

  if (Error err = RevalidateUnderLifecycleLock(run, held, services)) return err;
  auto migration_lock = AcquireMigrationLock(target, req.ForceUnlock);
  if (!migration_lock.ok()) return migration_lock.error();
  OnExit unlock_migration([path = *migration_lock] { ReleaseMigrationLock(path); });

  // Captured under both locks and before the first operation, so a restore brings back the state
  // from before the transition. There may be nothing to keep, which is why the value is tested
  // before use.
  auto continuity = CaptureLegacyStatuslineContinuity(run.Plan);
  if (!continuity.ok()) return continuity.error();
  bool committed = false;
  // Declared after the migration lock, so it runs before the locks go.
  OnExit restore_statusline([&] {
    if (*continuity && !committed) restore_err = (*continuity)->Restore();
  });

  auto journal = OpenLegacyTransitionJournal(target, run.Plan);
  if (!journal.ok()) return journal.error();
  if (Error f = fault::Hit("migrate.legacy.prepared")) return f;
  Transition t = StartTransition(run, held, req, installer, std::move(journal).value());
  // Strictly in plan order, one at a time. The first operation that returns a value ends the run,
  // and finalization is reached only when all have completed or been skipped as already done.
  for (int64_t i = 0; i < t.Total(); ++i)
    if (std::optional<Error> stop = RunLegacyOperation(t, i)) return *stop;
  if (Error err = FinalizeLegacyTransition(t)) return err;
  if (*continuity) (*continuity)->Commit();
  // Set only after finalization succeeds. Each earlier way out, including a clean stop by the
  // sink, leaves it false and has the statusline restored.
  committed = true;
  // Sent while the locks are still held, since the guards release them only after this function
  // returns.
  run.Terminal("completed", "finalized", "", true);
  return {};
}

}  // namespace

// Combines the run's outcome with that of the statusline restore. A run that stopped without an
// error still returns one if the restore failed, and when both failed the two are joined so
// neither hides the other.
Error ExecuteLegacyKitTransition(const ctx::Context& ctx, const std::string& target,
                                 LegacyZolvaneInstaller* installer, const LegacyProgressSink& sink,
                                 const LegacyPlan& plan, const LegacyExecuteRequest& req,
                                 const LegacyExecuteServices& services) {
  Error restore_err;
  Error err = ExecuteLocked(ctx, target, installer, sink, plan, req, services, restore_err);
  if (!restore_err) return err;
  Error restore = Errorf("legacy migrate: restore statusline continuity: {}", restore_err);
  return err ? JoinLegacyErrors({err, restore}) : restore;
}

}  // namespace zv::migrate
