// Advance, reconciliation, invalidation, retry and handoff of the engine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "core/orchestrateplan/engine.h"
#include "core/orchestrateplan/evidence.h"
#include "core/orchestrateplan/fingerprint.h"
#include "core/orchestrateplan/paths.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrateplan {

// Moves a plan forward and keeps its saved state in line with what really happened. Status and
// Advance both take the run lock, load the state, let Reconcile bring in supervisor results and
// let Invalidate recheck accepted work. Advance then fills the free slots with ready jobs: Handoff
// copies their inputs, a fingerprint is taken, and the new attempts are saved before anything is
// launched. Supervised jobs of one call share a single run, while internal jobs are handed back to
// the caller as JSON. Failed attempts pass through Retry, which may schedule another try for a
// later Advance.
ZV_DEFINE_SENTINEL(ErrVerificationPending, "verification pending")
ZV_DEFINE_SENTINEL(ErrStaleJob, "stale job requires explicit recovery")

namespace {

constexpr const char* kUnsupportedLaunchReason =
    "CLI process supervision is unsupported on this platform (requires darwin); prepare a new run "
    "that routes this job through runtime: internal, or prepare it on a darwin host";
constexpr const char* kOwnChanged = "accepted workspace or artifact fingerprint changed";
constexpr const char* kDependencyStale = "dependency evidence is stale";

// Connects the engine to the supervisor client. Reconcile goes through RequestResume with the
// graph, so that the run can be matched with the one that was launched.
class SupervisorBackend : public RunBackend {
 public:
  explicit SupervisorBackend(std::string home) : home_(std::move(home)) {}
  Result<orchestrate::RunRecord> Reconcile(const ctx::Context& ctx, const std::string& run_id,
                                           const orchestrate::JobGraph& graph) override {
    if (!orchestrate::SupervisionSupported()) return orchestrate::ErrUnsupportedPlatform();
    orchestrate::Supervisor s;
    s.Runs = orchestrate::Store{home_};
    return s.RequestResume(ctx, run_id, graph);
  }
  Result<orchestrate::SpawnResult> Spawn(const ctx::Context&, const std::string&,
                                         const orchestrate::JobGraph&) override {
    // Callers read this error as nothing having been started, and block the job instead of marking
    // it "uncertain".
    return orchestrate::ErrUnsupportedPlatform();
  }

 private:
  std::string home_;
};

// Text that cannot be parsed becomes zero, which gives a deadline equal to the start time or a
// retry without any wait.
std::chrono::nanoseconds DurationOf(const std::string& text) {
  auto d = timefmt::ParseDuration(text);
  return d.ok() ? *d : std::chrono::nanoseconds(0);
}

// Tells whether a job holds one of the concurrency slots. An "uncertain" job keeps its slot
// because its process may still be running, and so does any job whose newest attempt is unsettled.
bool Active(const JobState& j) {
  if (j.Status == "dispatched" || j.Status == "uncertain" || j.Status == "awaiting-accept") {
    return true;
  }
  const Attempt* a = Last(j);
  return a != nullptr && !a->Settled;
}

bool DependencyStale(const State& state, const Job& job) {
  for (const auto& d : job.DependsOn) {
    auto it = state.Jobs.find(d);
    if (it != state.Jobs.end() && it->second.Status == "stale") return true;
  }
  return false;
}

// A dependency missing from the state counts as not accepted, whereas DependencyStale ignores it.
// A job without dependencies passes.
bool DependenciesAccepted(const State& state, const Job& job) {
  for (const auto& d : job.DependsOn) {
    auto it = state.Jobs.find(d);
    if (it == state.Jobs.end() || it->second.Status != "success") return false;
  }
  return true;
}

json::Value DispatchJSON(const Job& job, const std::string& attempt_id) {
  json::Object o;
  o.Append("job", JobJSON(job));
  o.Append("attempt_id", attempt_id);
  return json::Value(std::move(o));
}

// Copies src to a destination that does not exist yet; the destination is
// left in place whatever happens, for recovery.
Error CopyExclusive(const std::string& src, const std::string& dst) {
  auto in = OpenRegular(src);
  if (!in.ok()) return in.error();
  // O_EXCL makes the open fail if the destination exists, even when it appeared just now, and
  // O_NOFOLLOW refuses a link as the last path component.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fsutil::NewPathError("open", dst, fsutil::Errno(errno));
  fsutil::File out(fd, dst);
  Error first;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in->fd(), buf, sizeof buf);
    // A read interrupted by a signal has lost nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      first = fsutil::NewPathError("read", src, fsutil::Errno(errno));
      break;
    }
    if (n == 0) break;
    if (Error e = out.Write(std::string_view(buf, static_cast<size_t>(n)))) {
      first = e;
      break;
    }
  }
  // The first error is the one reported, but the remaining steps still run so that both files get
  // closed. Sync comes before Close so that write errors show up here.
  Error cin = in->Close();
  if (!first) first = cin;
  Error sync = out.Sync();
  if (!first) first = sync;
  Error cout = out.Close();
  if (!first) first = cout;
  return first;
}

}  // namespace

std::shared_ptr<RunBackend> NewBackend(std::string home) {
  return std::make_shared<SupervisorBackend>(std::move(home));
}

// Doubles the backoff for each attempt after the first, up to one hour. With a backoff of 10
// minutes, attempts 1, 2 and 3 give 10, 20 and 40 minutes, and attempt 4 would give 80 and is cut
// to 60. The loop stops at the cap, so a high attempt count cannot overflow.
std::chrono::nanoseconds RetryDelay(std::chrono::nanoseconds backoff, size_t attempts) {
  constexpr std::chrono::nanoseconds kCap = std::chrono::hours(1);
  std::chrono::nanoseconds d = backoff;
  for (size_t i = 1; i < attempts && d < kCap; ++i) d *= 2;
  return std::min(d, kCap);
}

// Rebuilds the graph of one run from the spec and the state. Launch and reconciliation both use it
// and their digests must agree, so a change to the fields or their order affects runs already
// launched.
orchestrate::JobGraph GraphFor(const State& state, const std::string& run_id, const Spec& spec) {
  orchestrate::JobGraph g;
  g.Concurrency = spec.Concurrency;
  for (const auto& job : spec.Jobs) {
    auto it = state.Jobs.find(job.ID);
    if (it == state.Jobs.end()) continue;
    const Attempt* found = nullptr;
    // Searches all attempts, not only the newest, so a job that was since retried in another run
    // still appears in the graph of its old run.
    for (const auto& a : it->second.Attempts) {
      if (a.RunID == run_id) {
        found = &a;
        break;
      }
    }
    if (found == nullptr) continue;
    orchestrate::JobSpec js;
    js.Id = job.ID;
    if (job.Invoke) {
      js.Command = job.Invoke->Command;
      js.Args = job.Invoke->Args;
      js.Env = job.Invoke->Env;
    }
    js.WorkDir = job.Cwd;
    js.TimeoutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(DurationOf(job.Timeout)).count();
    js.MaxOutputBytes = job.MaxOutputBytes;
    js.AttemptId = found->ID;
    js.Runtime = job.Runtime;
    js.Provider = job.Provider;
    js.Model = job.Model;
    js.ModelFamily = job.ModelFamily;
    g.Jobs.push_back(std::move(js));
  }
  return g;
}

// Changes the status only if every condition holds. Callers set "failed" beforehand, and that
// stays when no retry is allowed.
void Engine::Retry(JobState& js, const Job& job) const {
  Attempt* last = Last(js);
  if (last == nullptr) return;
  // The error class from the receipt takes precedence over the one the supervisor reported.
  const std::string& cls = last->ResultErrorClass.empty() ? last->ErrorClass : last->ResultErrorClass;
  const auto& classes = job.RetryPolicy.Classes;
  // MaxAttempts counts the first attempt too: a value of 3 allows two retries. An error class that
  // the policy doesn't list is not retried.
  if (!last->Settled || static_cast<int64_t>(js.Attempts.size()) >= job.RetryPolicy.MaxAttempts ||
      std::find(classes.begin(), classes.end(), cls) == classes.end()) {
    return;
  }
  if (job.Destructive || job.Effect == "external-destructive" || job.Effect == "high-impact-write") {
    js.Reason = "external/destructive authority does not authorize automatic retry";
    return;
  }
  auto fp = TakeFingerprint(*this, job);
  // The workspace must look as it did before the attempt, because a second try on top of
  // half-finished changes would start from unknown content.
  if (!fp.ok() || !SameFingerprint(*fp, last->Before)) {
    js.Reason = "partial mutation or changed inputs require explicit recovery";
    return;
  }
  auto delay = RetryDelay(DurationOf(job.RetryPolicy.Backoff), js.Attempts.size());
  js.NextRetryAt = Now() + std::chrono::duration_cast<Time::duration>(delay);
  js.Status = "retry-wait";
}

// A job never accepted, or one whose fingerprint cannot be taken, counts as not current.
// VerifyArtifacts returns an error, so the negation gives true when the artifacts match.
bool Engine::OwnEvidenceCurrent(const JobState& js, const Job& job) const {
  auto fp = TakeFingerprint(*this, job);
  if (!fp.ok() || !js.Accepted || !SameFingerprint(*js.Accepted, *fp)) return false;
  return !VerifyArtifacts(js.Artifacts, job);
}

// Carries supervisor results into the newest attempt of each job. It changes the state only in
// memory, and the caller has to save it.
void Engine::Reconcile(const ctx::Context& ctx, const Spec& spec, State& state) const {
  std::vector<std::string> seen;
  for (const auto& job : spec.Jobs) {
    auto it = state.Jobs.find(job.ID);
    if (it == state.Jobs.end() || it->second.Attempts.empty()) continue;
    JobState& js = it->second;
    Attempt& last = js.Attempts.back();
    // There is no process to ask about for an internal job, so only its deadline is checked. The
    // attempt stays unsettled and goes on holding its slot.
    if (job.Runtime == kInternalRuntime) {
      if (!last.Settled && Now() > last.DeadlineAt) {
        js.Status = "uncertain";
        js.Reason = "internal deadline exceeded; cancellation and settlement require harness evidence";
      }
      continue;
    }
    if (last.Settled || std::find(seen.begin(), seen.end(), last.RunID) != seen.end()) continue;
    // Jobs launched together share a run id, so each run is queried once per pass, even if the
    // query fails.
    seen.push_back(last.RunID);
    if (!Backend) continue;
    const std::string run_id = last.RunID;
    orchestrate::JobGraph graph = GraphFor(state, run_id, spec);
    auto rec = Backend->Reconcile(ctx, run_id, graph);
    if (!rec.ok()) {
      js.Status = "uncertain";
      js.Reason = "supervisor reconciliation unavailable";
      continue;
    }
    if (orchestrate::Digest(graph) != rec->LaunchDigestValue) {
      js.Status = "uncertain";
      js.Reason = "supervisor launch digest mismatch";
      continue;
    }
    // Applies the record to all jobs of this run, since the outer loop skips the others through
    // the seen list.
    for (const auto& other : spec.Jobs) {
      auto ot = state.Jobs.find(other.ID);
      if (ot == state.Jobs.end() || ot->second.Attempts.empty()) continue;
      JobState& os = ot->second;
      Attempt& oa = os.Attempts.back();
      if (oa.RunID != run_id || oa.Settled) continue;
      auto entry = rec->Jobs.find(other.ID);
      // The attempt id must match as well, so that the outcome of another attempt is not credited
      // to this one.
      if (entry == rec->Jobs.end() || !entry->second || entry->second->AttemptID != oa.ID) {
        os.Status = "uncertain";
        os.Reason = "supervisor attempt mismatch";
        continue;
      }
      const orchestrate::JobRunState& e = *entry->second;
      if (orchestrate::Terminal(e.Status)) {
        oa.Settled = true;
        if (!oa.FinishedAt) oa.FinishedAt = Now();
        oa.Status = e.Status;
        oa.ErrorClass = e.ErrorClass;
        if (e.Status == orchestrate::status::kCompleted && e.ExitCode && *e.ExitCode == 0) {
          // Exit code 0 does not make the job a success; that takes a receipt through Accept.
          os.Status = "awaiting-accept";
        } else {
          // Set before Retry reads it, so a policy can list "timeout" among its classes.
          if (e.Status == orchestrate::status::kTimedOut) oa.ErrorClass = "timeout";
          os.Status = "failed";
          Retry(os, other);
        }
      } else if (e.Status == orchestrate::status::kOrphaned ||
                 e.Status == orchestrate::status::kUnknown) {
        // The attempt is left unsettled, so the job keeps its slot and a later pass asks again.
        // Other statuses that are not terminal change nothing.
        os.Status = "uncertain";
        os.Reason = "supervisor cannot prove process settlement";
      }
    }
  }
}

// Works in three passes: mark accepted jobs whose own files changed, restore or explain stale
// jobs, then spread staleness to the jobs that depend on them. The last pass must follow the
// second, or it would spread staleness that is about to be lifted.
void Engine::Invalidate(State& state, const Spec& spec) const {
  for (const auto& job : spec.Jobs) {
    JobState& js = state.Jobs[job.ID];
    if (js.Status == "success" && !OwnEvidenceCurrent(js, job)) {
      js.Status = "stale";
      js.Reason = kOwnChanged;
    }
  }
  // Repeats until nothing changes, because restoring one job can free the next. If C depends on B
  // and B on A, and the spec lists them as C, B, A, restoring all three takes three rounds, and a
  // fourth finds nothing to do.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& job : spec.Jobs) {
      JobState& js = state.Jobs[job.ID];
      if (js.Status != "stale" || DependencyStale(state, job)) continue;
      if (!js.Accepted) {
        if (js.Reason == kDependencyStale) {
          RestoreUnaccepted(js);
          changed = true;
        }
        continue;
      }
      Error current = DependencyEvidenceCurrent(state, js.Accepted->Inputs, job);
      if (current) {
        // Only the general dependency reason is replaced. A more exact reason stays, and since the
        // text then no longer matches, the loop comes to an end.
        if (js.Reason == kDependencyStale) {
          js.Reason = current.Message();
          changed = true;
        }
      } else if (!DependencyEvidenceUnchanged(state, js, job)) {
        if (js.Reason == kDependencyStale) {
          // Empty evidence on a job with dependencies means that none was stored at acceptance,
          // which calls for different advice than evidence that differs.
          js.Reason = !job.DependsOn.empty() && js.DependencyEvidence.empty()
                          ? "accepted before dependency evidence was recorded; rerun accept with "
                            "--reaccept"
                          : "dependency was accepted again with different evidence";
          changed = true;
        }
      } else if (OwnEvidenceCurrent(js, job)) {
        // The files again match what was accepted, so a recovery under way is no longer needed and
        // is given up before the job returns to success.
        if (Attempt* last = Last(js)) AbandonRecovery(*last);
        js.Status = "success";
        js.Reason.clear();
        changed = true;
      } else if (js.Reason != kOwnChanged) {
        js.Reason = kOwnChanged;
        changed = true;
      }
    }
  }
  // Repeated for the same reason as above: a job that becomes stale here can make its own
  // dependents stale in the next round.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& job : spec.Jobs) {
      JobState& js = state.Jobs[job.ID];
      if (js.Status == "success" && DependencyStale(state, job)) {
        js.Status = "stale";
        js.Reason = kDependencyStale;
        changed = true;
      }
    }
  }
}

// Copies accepted artifacts of other jobs to where this job expects them. Inputs without FromJob
// are left alone, and an error stops at the first input that fails.
Error Engine::Handoff(const State& state, const Spec& spec, const Job& job) const {
  for (const auto& in : job.Inputs) {
    if (in.FromJob.empty()) continue;
    auto pit = state.Jobs.find(in.FromJob);
    const Job* producer = FindJob(spec, in.FromJob);
    if (pit == state.Jobs.end() || pit->second.Status != "success" || producer == nullptr) {
      return Error::New("handoff dependency not accepted");
    }
    std::string accepted;
    for (const auto& a : pit->second.Artifacts) {
      if (a.Path == in.FromPath) accepted = a.SHA256;
    }
    // The artifact must be part of the accepted result. If the input also names a digest, the two
    // must be equal.
    if (accepted.empty() || (!in.SHA256.empty() && in.SHA256 != accepted)) {
      return Error::New("handoff must name an accepted artifact digest");
    }
    auto src = ContainedPath(producer->Cwd, in.FromPath);
    if (!src.ok()) return src.error();
    auto sh = FileHash(*src);
    if (!sh.ok()) return sh.error();
    // The file may have changed since its acceptance, so it is hashed again before it is copied.
    if (*sh != accepted) return Error::New("handoff source changed");
    auto dst = ContainedPath(job.Cwd, in.Path);
    if (!dst.ok()) return dst.error();
    auto dh = FileHash(*dst);
    if (dh.ok()) {
      // A destination with the right content is taken as done, so a repeated Advance passes over
      // files copied earlier. Different content is never overwritten.
      if (*dh == accepted) continue;
      return Errorf("handoff refuses to overwrite destination {}", in.Path);
    }
    if (!fsutil::IsNotExist(dh.error())) return dh.error();
    if (Error e = fsutil::MkdirAll(pathx::Dir(*dst), 0700)) return e;
    // Resolved again because MkdirAll may have created directories, so the check applies to the
    // path as it now stands.
    auto again = ContainedPath(job.Cwd, in.Path);
    if (!again.ok()) return again.error();
    if (Error e = CopyExclusive(*src, *again)) return e;
    // Hashes the copy itself, which catches a source that changed between the check above and the
    // read.
    auto after = FileHash(*again);
    if (!after.ok() || *after != accepted) {
      return Error::New("handoff changed during copy; preserve destination for recovery");
    }
  }
  return {};
}

Outcome Engine::Status(const ctx::Context& ctx) const {
  auto lock = LockRun(ctx);
  if (!lock.ok()) return {std::nullopt, lock.error()};
  auto loaded = Load();
  if (!loaded.ok()) return {std::nullopt, loaded.error()};
  auto& [spec, state] = *loaded;
  Reconcile(ctx, spec, state);
  Invalidate(state, spec);
  if (Error e = Save(state)) return {std::nullopt, e};
  if (Error e = WriteMetrics(state, spec)) return {std::nullopt, e};
  RunResult r;
  r.Run = std::move(state);
  return {std::move(r), {}};
}

Outcome Engine::Advance(const ctx::Context& ctx) const {
  auto lock = LockRun(ctx);
  if (!lock.ok()) return {std::nullopt, lock.error()};
  auto loaded = Load();
  if (!loaded.ok()) return {std::nullopt, loaded.error()};
  auto& [spec, state] = *loaded;
  Reconcile(ctx, spec, state);
  Invalidate(state, spec);
  // Starts from the limit and takes off one for each active job: with a concurrency of 4, two
  // dispatched jobs and one awaiting acceptance leave room for one more.
  int64_t free = spec.Concurrency;
  for (const auto& [id, js] : state.Jobs) {
    if (Active(js)) --free;
  }
  Time now = Now();
  std::vector<const Job*> internal;
  std::vector<const Job*> supervised;
  for (const auto& job : spec.Jobs) {
    if (free <= 0) break;
    JobState& js = state.Jobs[job.ID];
    if (js.Status != "queued" && js.Status != "retry-wait") continue;
    if (js.NextRetryAt && now < *js.NextRetryAt) continue;
    if (!DependenciesAccepted(state, job)) continue;
    // A failed handoff blocks only this job, uses no slot, and lets the loop go on to the next
    // one.
    if (Error e = Handoff(state, spec, job)) {
      js.Status = "blocked";
      js.Reason = e.Message();
      continue;
    }
    // Taken after Handoff, so that the copied inputs are part of the attempt's Before fingerprint.
    auto fp = TakeFingerprint(*this, job);
    if (!fp.ok()) {
      js.Status = "blocked";
      js.Reason = fp.error().Message();
      continue;
    }
    // Retry saw an unchanged workspace when it scheduled the wait, but files can change during the
    // backoff, so this is checked again at dispatch.
    if (js.Status == "retry-wait" && (Last(js) == nullptr || !SameFingerprint(*fp, Last(js)->Before))) {
      js.Status = "blocked";
      js.Reason = "workspace changed during retry backoff";
      continue;
    }
    auto id = orchestrate::NewRunID();
    if (!id.ok()) return {std::nullopt, id.error()};
    Attempt a;
    a.ID = *id;
    a.Status = "dispatched";
    a.StartedAt = now;
    a.DeadlineAt = now + std::chrono::duration_cast<Time::duration>(DurationOf(job.Timeout));
    a.Before = std::move(*fp);
    a.Authority = job.Authority;
    // AcceptOp compares this with the evidence at acceptance to notice a dependency that was
    // accepted again while the attempt ran.
    if (auto ev = DependencyEvidence(state, job)) a.DependencyEvidence = *ev;
    js.Attempts.push_back(std::move(a));
    js.Status = "dispatched";
    js.Reason.clear();
    js.NextRetryAt.reset();
    --free;
    (job.Runtime == kInternalRuntime ? internal : supervised).push_back(&job);
  }
  std::string run_id;
  if (!supervised.empty()) {
    auto id = orchestrate::NewRunID();
    if (!id.ok()) return {std::nullopt, id.error()};
    run_id = *id;
    for (const Job* job : supervised) state.Jobs[job->ID].Attempts.back().RunID = run_id;
  }
  // Attempts and run id are stored before the launch. After an interruption, the next Reconcile
  // can ask about the run instead of dispatching the jobs twice.
  if (Error e = Save(state)) return {std::nullopt, e};
  RunResult r;
  for (const Job* job : internal) {
    r.Internal.push_back(DispatchJSON(*job, state.Jobs[job->ID].Attempts.back().ID));
  }
  if (!run_id.empty()) {
    Error launch;
    if (!Backend) {
      launch = Error::New("CLI supervisor backend unavailable");
    } else {
      auto spawned = Backend->Spawn(ctx, run_id, GraphFor(state, run_id, spec));
      if (!spawned.ok()) launch = spawned.error();
    }
    bool unsupported = launch && errors::Is(launch, orchestrate::ErrUnsupportedPlatform());
    // The run id is reported even if the launch failed for some other reason, because the run may
    // exist and has to be followed up.
    if (!unsupported) r.RunIDs.push_back(run_id);
    if (launch) {
      for (const Job* job : supervised) {
        JobState& js = state.Jobs[job->ID];
        Attempt& a = js.Attempts.back();
        if (a.RunID != run_id) continue;
        if (unsupported) {
          BlockUnsupported(a, js, kUnsupportedLaunchReason, Now());
        } else {
          // The error does not prove that nothing started, so the attempts stay unsettled and are
          // not dispatched again until Reconcile has an answer.
          js.Status = "uncertain";
          js.Reason = "launch outcome uncertain; reconcile intended run before recovery";
        }
      }
      if (Error e = Save(state)) return {std::nullopt, e};
      // The state is returned along with the error, so the caller can see which jobs were blocked
      // or left uncertain.
      r.Run = std::move(state);
      return {std::move(r), launch};
    }
  }
  if (Error e = WriteMetrics(state, spec)) return {std::nullopt, e};
  r.Run = std::move(state);
  return {std::move(r), {}};
}

}  // namespace zv::orchestrateplan
