// Acceptance, verification and re-acceptance of the engine.
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "core/orchestrateplan/engine.h"
#include "core/orchestrateplan/evidence.h"
#include "core/orchestrateplan/fingerprint.h"
#include "core/orchestrateplan/paths.h"

namespace zv::orchestrateplan {

namespace {

// Turns a receipt for a job's newest attempt into an accepted or rejected result, all under the
// run lock. AcceptOp loads the state, refreshes it with Reconcile and Invalidate, and then
// compares fingerprints, dependency evidence and artifacts before it lets VerifyChecks run the
// job's executable checks as a separate supervised run. The id of that run is saved before the
// launch, so repeating the call picks up the same run instead of starting another. After the
// checks, fingerprint and artifacts are examined a second time, and only then does the job become
// a success. ReacceptStale follows the same path for a stale job, without running the job again.
constexpr const char* kVerifyUnsupportedReason =
    "verification checks need CLI process supervision, which is unsupported on this platform "
    "(requires darwin); prepare a new run without executable verification, or prepare it on a "
    "darwin host";

// The order of the artifacts is kept, so a receipt that names the same files in another order
// gives a different digest in ReacceptBasis.
json::Value ArtifactsJSON(const std::vector<Artifact>& artifacts) {
  json::Array list;
  for (const auto& a : artifacts) {
    json::Object o;
    o.Append("path", a.Path);
    o.Append("sha256", a.SHA256);
    if (!a.FromJob.empty()) o.Append("from_job", a.FromJob);
    if (!a.FromPath.empty()) o.Append("from_path", a.FromPath);
    list.emplace_back(std::move(o));
  }
  return json::Value(std::move(list));
}

// Every check job of the graph completed with exit code 0.
bool ChecksPassed(const orchestrate::JobGraph& graph, const orchestrate::RunRecord& rec) {
  // Walks the graph, not the record, so a check that is missing from the record, has a null entry
  // or has no exit code counts as not passed.
  for (const auto& js : graph.Jobs) {
    auto it = rec.Jobs.find(js.Id);
    if (it == rec.Jobs.end() || !it->second) return false;
    const auto& e = *it->second;
    if (e.Status != orchestrate::status::kCompleted || !e.ExitCode || *e.ExitCode != 0) return false;
  }
  return true;
}

// Copies the state, so the caller sees the run next to an error such as a pending verification.
// Fail returns the error with no run at all.
Outcome WithState(State& state, Error err) {
  RunResult r;
  r.Run = state;
  return {std::move(r), std::move(err)};
}

Outcome Fail(Error err) { return {std::nullopt, std::move(err)}; }

}  // namespace

// Compares only the base revision and the declared inputs. Other differences between the
// fingerprints are ignored, because a finished attempt may have changed its own files.
bool SameInputs(const Fingerprint& a, const Fingerprint& b) {
  return a.BaseRevision == b.BaseRevision && a.Inputs == b.Inputs;
}

std::string RejectionReason(const Receipt& receipt) {
  if (!receipt.ErrorClass.empty()) {
    return "receipt reported success=false (error_class=" + receipt.ErrorClass + ")";
  }
  return "receipt reported success=false";
}

// Callers reach this only after VerifyChecks returned no error, so "pass" means the commands
// really ran and exited with 0. A job with both Verification and Checks reports "pass".
std::string AcceptedChecksState(const Job& job) {
  if (!job.Verification.empty()) return "pass";
  if (!job.Checks.empty()) return "harness-attested";
  return "not-requested";
}

// Names the exact content a re-acceptance is about. ReacceptStale stores the digest and compares
// it on the next call to decide whether a verification run already under way still applies.
std::string ReacceptBasis(const Fingerprint& f, const std::vector<Artifact>& artifacts) {
  json::Object doc;
  doc.Append("fingerprint", FingerprintJSON(f));
  doc.Append("artifacts", artifacts.empty() ? json::Value() : ArtifactsJSON(artifacts));
  return Digest(json::Compact(json::Value(std::move(doc))));
}

// Has to give the same graph on each call for the same attempt and job, because its digest is
// compared with the one recorded at launch. The checks run one at a time, in the order in which
// the job lists them.
orchestrate::JobGraph VerificationGraph(const std::string& attempt_id, const Job& job) {
  orchestrate::JobGraph g;
  g.Concurrency = 1;
  auto timeout = timefmt::ParseDuration(job.Timeout);
  // Text that cannot be parsed gives 0, and fractions of a millisecond are cut off. Each check
  // gets the whole job timeout, not a share of it.
  int64_t ms = timeout.ok() ? std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count()
                            : 0;
  for (size_t i = 0; i < job.Verification.size(); ++i) {
    orchestrate::JobSpec js;
    js.Id = "check-" + std::to_string(i + 1);
    js.Command = job.Verification[i].Command;
    js.Args = job.Verification[i].Args;
    js.Env = job.Verification[i].Env;
    js.WorkDir = job.Cwd;
    // Chains each check to the one before: with three checks, check-2 waits for check-1 and
    // check-3 waits for check-2, while check-1 waits for nothing.
    if (i > 0) js.DependsOn = {"check-" + std::to_string(i)};
    js.TimeoutMs = ms;
    js.MaxOutputBytes = job.MaxOutputBytes;
    js.AttemptId = attempt_id;
    js.Runtime = "verification";
    g.Jobs.push_back(std::move(js));
  }
  return g;
}

// Returns no error only when every check passed. The first call creates and launches the run, and
// later calls only ask the backend how that run stands, so the caller repeats acceptance until it
// settles.
Error Engine::VerifyChecks(const ctx::Context& ctx, const Job& job, State& state) const {
  if (job.Verification.empty()) return {};
  JobState& js = state.Jobs[job.ID];
  Attempt* last = Last(js);
  if (last == nullptr) return Error::New("job has no dispatched attempt");
  bool created = false;
  if (!last->Verification) {
    auto id = orchestrate::NewRunID();
    if (!id.ok()) return id.error();
    last->Verification = VerificationState{*id, "preparing"};
    // Saved before the launch, so an interruption right after it still leaves a run id to
    // reconcile.
    if (Error e = Save(state)) return e;
    created = true;
  }
  const std::string run_id = last->Verification->RunID;
  orchestrate::JobGraph graph = VerificationGraph(last->ID, job);
  if (!Backend) return Errorf("verification supervisor unavailable; retained run {}", run_id);
  // Only the call that created the run id launches it. A retained "preparing" or "uncertain" run
  // is never launched a second time, since it may already be running.
  if (created) {
    auto spawned = Backend->Spawn(ctx, run_id, graph);
    if (!spawned.ok()) {
      Error launch = spawned.error();
      // This error means that nothing was started, so the outcome is a definite failure. Other
      // launch errors leave open whether the run exists and are recorded as "uncertain" below.
      if (errors::Is(launch, orchestrate::ErrUnsupportedPlatform())) {
        last->Verification->Status = "failed";
        // A re-acceptance gives up only the recovery, while a first acceptance blocks the job
        // itself.
        if (last->ReacceptPending) {
          AbandonRecovery(*last);
        } else {
          BlockUnsupported(*last, js, kVerifyUnsupportedReason, Now());
          last->Checks = "fail";
        }
        return SaveThen(state, launch);
      }
      last->Verification->Status = "uncertain";
      if (Error e = Save(state)) return e;
      return Errorf("verification launch uncertain; reconcile retained run {}", run_id);
    }
  }
  auto rec = Backend->Reconcile(ctx, run_id, graph);
  if (!rec.ok()) return Errorf("verification reconciliation unavailable; retained run {}", run_id);
  // A run launched from a different graph says nothing about the checks the job has now, so its
  // result is not used.
  if (rec->LaunchDigestValue != orchestrate::Digest(graph)) {
    return Error::New("verification graph digest mismatch");
  }
  // Settled means finished, not passed: a check that exits with 1 settles the run and leads to the
  // failure branch below.
  if (rec->AllSettled()) {
    if (ChecksPassed(graph, *rec)) {
      last->Verification->Status = "success";
      return Save(state);
    }
    last->Verification->Status = "failed";
    last->Checks = "fail";
    if (Error e = Save(state)) return e;
    return Errorf("verification failed; evidence retained in run {}", run_id);
  }
  last->Verification->Status = "running";
  if (Error e = Save(state)) return e;
  // ReacceptStale looks for ErrVerificationPending to tell a run that needs more time from one
  // that went wrong.
  return Errorf("{}; repeat acceptance for run {}", ErrVerificationPending(), run_id);
}

// Closes the books on a recovery run that was given up earlier, before a new one may start. The
// outcome goes into PriorVerifications as history and does not decide the present re-acceptance.
Error Engine::SettleAbandoned(const ctx::Context& ctx, const Job& job, Attempt& attempt) const {
  if (!attempt.AbandonedVerification) return {};
  const VerificationState ab = *attempt.AbandonedVerification;
  Error unreconcilable = Errorf(
      "abandoned recovery run {} cannot be reconciled; prepare a new run for this job", ab.RunID);
  if (!Backend) return unreconcilable;
  orchestrate::JobGraph graph = VerificationGraph(attempt.ID, job);
  auto rec = Backend->Reconcile(ctx, ab.RunID, graph);
  if (!rec.ok()) {
    // With these two statuses the launch was never confirmed, so a missing record is filed as a
    // failed run. For any other status the run was known to exist, and a missing record cannot be
    // explained.
    if (errors::Is(rec.error(), orchestrate::ErrRunNotFound()) &&
        (ab.Status == "preparing" || ab.Status == "uncertain")) {
      attempt.PriorVerifications.push_back(VerificationState{ab.RunID, "failed"});
      attempt.AbandonedVerification.reset();
      return {};
    }
    return unreconcilable;
  }
  if (rec->LaunchDigestValue != orchestrate::Digest(graph)) return unreconcilable;
  if (!rec->AllSettled()) {
    return Errorf("{}; abandoned recovery run {} is still running, so repeat re-acceptance after it "
                  "settles",
                  ErrVerificationPending(), ab.RunID);
  }
  attempt.PriorVerifications.push_back(
      VerificationState{ab.RunID, ChecksPassed(graph, *rec) ? "success" : "failed"});
  attempt.AbandonedVerification.reset();
  return {};
}

Outcome Engine::Accept(const ctx::Context& ctx, const std::string& job_id,
                       const Receipt& receipt) const {
  return AcceptOp(ctx, job_id, receipt, false);
}

Outcome Engine::Reaccept(const ctx::Context& ctx, const std::string& job_id,
                         const Receipt& receipt) const {
  return AcceptOp(ctx, job_id, receipt, true);
}

Outcome Engine::AcceptOp(const ctx::Context& ctx, const std::string& job_id,
                         const Receipt& receipt, bool reaccept) const {
  auto lock = LockRun(ctx);
  if (!lock.ok()) return Fail(lock.error());
  auto loaded = Load();
  if (!loaded.ok()) return Fail(loaded.error());
  auto& [spec, state] = *loaded;
  // Reconcile comes first because it may settle the attempt, and Invalidate may then turn a
  // success into "stale". The status tests below rely on both.
  Reconcile(ctx, spec, state);
  Invalidate(state, spec);
  auto it = state.Jobs.find(job_id);
  if (it == state.Jobs.end() || it->second.Attempts.empty()) {
    return Fail(Error::New("job has no dispatched attempt"));
  }
  JobState& js = it->second;
  // Only the newest attempt can be accepted, so a late receipt for an attempt that was since
  // retried is turned away.
  if (js.Attempts.back().ID != receipt.AttemptID) {
    return Fail(Error::New("receipt attempt does not match current attempt"));
  }
  const Job* job = FindJob(spec, job_id);
  if (job == nullptr) return Fail(Error::New("job has no dispatched attempt"));
  if (reaccept) {
    // Repeating a finished re-acceptance returns the state as it is and does not look at the new
    // receipt's content.
    if (js.Status == "success" && js.Attempts.back().ReceiptAccepted) return WithState(state, {});
    if (js.Status == "stale") return ReacceptStale(ctx, spec, state, *job, receipt);
    std::string status = js.Status;
    return Fail(SaveThen(
        state, Errorf("re-acceptance only recovers a stale job; job status is {}", status)));
  }
  // A receipt that was already taken, accepted or rejected, is not processed again. A stale job
  // goes on to the recovery hint below.
  if (js.Attempts.back().ReceiptAccepted && js.Status != "stale") return WithState(state, {});
  Attempt* last = &js.Attempts.back();
  if (last->ErrorClass == "unsupported_platform") {
    return Fail(Error::New("attempt was blocked by an unsupported platform; prepare a new run"));
  }
  if (js.Status == "stale") {
    Error err = Errorf("{}: {}; {}", ErrStaleJob(), js.Reason, StaleRecoveryHint(state, *job));
    return Fail(SaveThen(state, err));
  }
  // A receipt that leaves Success unset counts as a failure.
  bool success = receipt.Success.value_or(false);
  // For a supervised job, success needs "awaiting-accept", which Reconcile sets only after exit
  // code 0. A failure receipt needs only a settled attempt. Internal jobs have no supervisor to
  // ask, so they skip this test.
  if (job->Runtime != kInternalRuntime &&
      (!last->Settled || (success && js.Status != "awaiting-accept"))) {
    return Fail(Error::New("supervisor must verify settlement and successful exit before acceptance"));
  }
  if (Error e = ValidateReceipt(receipt)) return Fail(e);
  if (success) {
    auto fp = TakeFingerprint(*this, *job);
    if (!fp.ok()) return Fail(fp.error());
    if (Error e = DependencyEvidenceCurrent(state, fp->Inputs, *job)) return Fail(e);
    // Compares the evidence taken at dispatch with the present one. It differs when a dependency
    // was accepted again in the meantime, so the attempt may have worked from older results.
    // Attempts without recorded evidence skip the comparison.
    if (!last->DependencyEvidence.empty()) {
      auto now_ev = DependencyEvidence(state, *job);
      if (!now_ev || *now_ev != last->DependencyEvidence) {
        return Fail(Error::New(
            "a dependency was accepted again with different evidence while this attempt ran; "
            "prepare a new run for this job; a failed receipt retries only when the attempt left "
            "its owned paths untouched"));
      }
    }
    if (!SameInputs(*fp, last->Before)) {
      return Fail(Error::New("input or base revision changed during attempt"));
    }
    if (Error e = VerifyArtifacts(receipt.Artifacts, *job)) return Fail(e);
    // Set before VerifyChecks saves the state, so a pending verification is stored on a settled
    // attempt. For an internal job this also keeps Reconcile from marking it "uncertain" once the
    // deadline passes.
    last->Settled = true;
    js.Status = "awaiting-accept";
    if (Error e = VerifyChecks(ctx, *job, state)) return WithState(state, e);
    last = &state.Jobs[job_id].Attempts.back();
    // The checks are commands run in the job's directory and can change files themselves, so the
    // inputs and artifacts are examined again.
    auto fp2 = TakeFingerprint(*this, *job);
    if (!fp2.ok()) return Fail(fp2.error());
    if (!SameInputs(*fp2, last->Before)) return Fail(Error::New("verification changed inputs"));
    if (Error e = VerifyArtifacts(receipt.Artifacts, *job)) return Fail(e);
    last->Checks = AcceptedChecksState(*job);
    // The fingerprint taken after the checks becomes the baseline that OwnEvidenceCurrent compares
    // with later.
    js.Accepted = std::move(*fp2);
    js.Artifacts = receipt.Artifacts;
    js.DependencyEvidence = DependencyEvidence(state, *job).value_or(std::map<std::string, std::string>{});
    js.Status = "success";
    last->ResultVerdict = "accepted";
    if (job->Runtime == kInternalRuntime) last->Status = "completed";
    last->Settled = true;
  } else {
    // A verification still open is followed up before the rejection. The rejection goes ahead once
    // the checks have passed or failed; otherwise the caller gets the error and repeats the call.
    if (last->Verification && last->Verification->Status != "success" &&
        last->Verification->Status != "failed") {
      Error e = VerifyChecks(ctx, *job, state);
      last = &state.Jobs[job_id].Attempts.back();
      if (e && (!last->Verification || last->Verification->Status != "failed")) {
        return WithState(state, e);
      }
    }
    // Only internal jobs get here unsettled, because the test above already turned away unsettled
    // supervised attempts.
    if (!last->Settled) {
      last->Settled = true;
      last->Status = "failed";
    }
    last->ResultVerdict = "rejected";
    last->ResultErrorClass = receipt.ErrorClass;
    last->ResultReason = RejectionReason(receipt);
    js.Status = "failed";
    js.Reason = last->ResultReason;
    // Reconcile may already have scheduled a retry for this attempt, and that time is kept.
    // Otherwise Retry decides, using the error class stored just above, and may leave the job
    // "failed".
    if (js.NextRetryAt) {
      js.Status = "retry-wait";
    } else {
      Retry(js, *job);
    }
  }
  if (!last->FinishedAt) last->FinishedAt = Now();
  last->Observed = receipt.Observed;
  last->ArbiterVerdict = receipt.ArbiterVerdict;
  last->Interventions = receipt.Interventions;
  last->Use = receipt.Use;
  // Marks the receipt as taken, which makes a repeated call return early.
  last->ReceiptAccepted = true;
  if (Error e = Save(state)) return Fail(e);
  if (Error e = WriteMetrics(state, spec)) return Fail(e);
  return WithState(state, {});
}

Outcome Engine::ReacceptStale(const ctx::Context& ctx, const Spec& spec, State& state,
                              const Job& job, const Receipt& receipt) const {
  JobState& js = state.Jobs[job.ID];
  Attempt* last = &js.Attempts.back();
  // Recovery renews an earlier acceptance and cannot create a first one, so the attempt must have
  // been accepted before.
  if (!last->ReceiptAccepted || last->ResultVerdict != "accepted" || !js.Accepted) {
    return Fail(SaveThen(state, Error::New("re-acceptance needs an attempt that was accepted "
                                           "before; prepare a new run for this job")));
  }
  if (Error e = ValidateReceipt(receipt)) return Fail(e);
  if (!receipt.Success.value_or(false)) {
    return Fail(Error::New(
        "re-acceptance requires a success receipt naming the current artifact digests"));
  }
  auto fp = TakeFingerprint(*this, job);
  if (!fp.ok()) return Fail(fp.error());
  // Looks at the inputs alone, unlike AcceptOp: the base revision may have moved since the attempt
  // ran.
  if (fp->Inputs != last->Before.Inputs) {
    return Fail(Error::New(
        "declared inputs changed since the attempt ran; prepare a new run to redo this job"));
  }
  if (Error e = DependencyEvidenceCurrent(state, fp->Inputs, job)) return Fail(e);
  if (Error e = VerifyArtifacts(receipt.Artifacts, job)) return Fail(e);
  if (!job.Verification.empty()) {
    if (Error e = SettleAbandoned(ctx, job, *last)) {
      if (Error s = Save(state)) return Fail(s);
      return WithState(state, e);
    }
    std::string basis = ReacceptBasis(*fp, receipt.Artifacts);
    // Covers files that changed from content A to content B while the checks for A were still
    // running. That run is followed until it settles, and its result is not used for B.
    if (last->Verification && last->ReacceptPending && last->ReacceptBasis != basis &&
        !VerificationSettled(last->Verification)) {
      std::string older = last->Verification->RunID;
      Error e = VerifyChecks(ctx, job, state);
      last = &state.Jobs[job.ID].Attempts.back();
      if (e && errors::Is(e, ErrVerificationPending())) {
        return WithState(state, Errorf("{}; content changed since run {} started, so repeat "
                                       "re-acceptance after it settles",
                                       ErrVerificationPending(), older));
      }
      if (e && !VerificationSettled(last->Verification)) {
        return WithState(state, Errorf("{}; restoring the accepted files abandons this recovery, "
                                       "otherwise prepare a new run for this job",
                                       e.Message()));
      }
    }
    bool pending = last->ReacceptPending;
    // Puts the verification and checks of the earlier acceptance aside on the first call only. A
    // repeated call would overwrite them with values from the unfinished recovery.
    if (!pending) {
      last->AcceptedVerification = last->Verification;
      last->AcceptedChecks = last->Checks;
    }
    // A fresh run is needed on the first call, when the content changed, or when the last run
    // failed. With the same basis and no failure, the existing run is kept and resumed.
    if (last->Verification &&
        (!pending || last->ReacceptBasis != basis || last->Verification->Status == "failed")) {
      last->PriorVerifications.push_back(*last->Verification);
      last->Verification.reset();
    }
    last->ReacceptPending = true;
    last->ReacceptBasis = basis;
    // Saved before the checks, so that a repeated call finds the basis and can match it with the
    // run.
    if (Error e = Save(state)) return Fail(e);
    if (Error e = VerifyChecks(ctx, job, state)) return WithState(state, e);
    last = &state.Jobs[job.ID].Attempts.back();
  }
  auto fp2 = TakeFingerprint(*this, job);
  if (!fp2.ok()) return Fail(fp2.error());
  // Compares with the fingerprint from the start of this call, not with the attempt's Before,
  // since the base revision is allowed to differ from that one.
  if (!SameInputs(*fp2, *fp)) return Fail(Error::New("verification changed inputs"));
  if (Error e = VerifyArtifacts(receipt.Artifacts, job)) return Fail(e);
  last->Checks = AcceptedChecksState(job);
  last->ReacceptPending = false;
  last->ReacceptBasis.clear();
  last->AcceptedVerification.reset();
  last->AcceptedChecks.clear();
  last->ReacceptedAt.push_back(Now());
  js.Accepted = std::move(*fp2);
  js.Artifacts = receipt.Artifacts;
  js.DependencyEvidence = DependencyEvidence(state, job).value_or(std::map<std::string, std::string>{});
  js.Status = "success";
  js.Reason.clear();
  // Run again because this job is no longer stale, so jobs that were stale only through it may now
  // return to success.
  Invalidate(state, spec);
  if (Error e = Save(state)) return Fail(e);
  if (Error e = WriteMetrics(state, spec)) return Fail(e);
  return WithState(state, {});
}

}  // namespace zv::orchestrateplan
