// The plan run directory and the engine's state document.
//
// Each prepared plan lives in its own run directory: the normalized plan
// jobs.yaml (written once), the state document state.json, the metrics
// journal metrics.jsonl, the run lock .plan.lock and the fingerprint cache.
// Engine is a small value naming the directory and carrying the services an
// operation needs (a clock, a progress writer, the supervisor backend that
// launches and reports supervised jobs). Every plan operation takes
// the run lock first and holds it until its last write, reloads both files
// under it and cross-checks them (the state names the digest of the stored
// plan's exact bytes), so no state survives in memory between commands and
// an edited plan is refused instead of half trusted.
//
// The files are written with fsutil's durable atomic write (mode 0600, in a
// 0700 folder) after the name passed ContainedPath, so a run directory
// reached through a link is refused; private files are read up to 64 MiB.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/orchestrate/jobgraph.h"
#include "core/orchestrate/runstore.h"
#include "core/orchestrate/supervisor.h"
#include "core/orchestrateplan/receipt.h"
#include "core/orchestrateplan/plandoc.h"
#include "platform/lockhome/lockhome.h"

namespace zv::orchestrateplan {

using Time = std::chrono::system_clock::time_point;

inline constexpr size_t kPrivateFileLimit = 67108864;

struct Fingerprint {
  std::string BaseRevision;
  std::string Dirty;
  std::map<std::string, std::string> Inputs;
  std::map<std::string, std::string> Owned;
  bool operator==(const Fingerprint&) const = default;
};

struct VerificationState {
  std::string RunID;
  std::string Status;
  bool operator==(const VerificationState&) const = default;
};

struct Attempt {
  std::string ResultVerdict;
  std::string ResultErrorClass;
  std::string ResultReason;
  std::optional<Observation> Observed;
  std::optional<VerificationState> Verification;
  bool ReceiptAccepted = false;
  std::optional<Time> FinishedAt;
  std::string Checks;
  std::string ArbiterVerdict;
  std::optional<int64_t> Interventions;
  std::optional<Usage> Use;
  std::string ID;
  std::string RunID;
  Time StartedAt{};
  Time DeadlineAt{};
  std::string Status;
  bool Settled = false;
  std::string ErrorClass;
  std::string Authority;
  Fingerprint Before;
  bool ReacceptPending = false;
  std::string ReacceptBasis;
  std::optional<VerificationState> AcceptedVerification;
  std::string AcceptedChecks;
  std::vector<VerificationState> PriorVerifications;
  std::optional<VerificationState> AbandonedVerification;
  std::map<std::string, std::string> DependencyEvidence;
  std::vector<Time> ReacceptedAt;
};

struct JobState {
  std::string Status;
  std::vector<Attempt> Attempts;
  std::optional<Fingerprint> Accepted;
  std::vector<Artifact> Artifacts;
  std::optional<Time> NextRetryAt;
  std::string Reason;
  std::map<std::string, std::string> DependencyEvidence;
};

struct State {
  int64_t Version = 2;
  std::string SpecDigest;
  std::map<std::string, JobState> Jobs;
};


struct RunResult {
  bool Pending = false;
  std::string Error;
  State Run;  // JSON member "state"
  std::vector<json::Value> Internal;
  std::vector<std::string> RunIDs;
};

// "verification pending": acceptance launched or looked at a verification
// run that has not settled; the caller repeats the same acceptance.
const Error& ErrVerificationPending();
// "stale job requires explicit recovery": ordinary acceptance of a stale job.
const Error& ErrStaleJob();

// The engine's way to the process supervisor: the supervisor's record of a
// run, and the launch of one.
class RunBackend {
 public:
  virtual ~RunBackend() = default;
  virtual Result<orchestrate::RunRecord> Reconcile(const ctx::Context& ctx,
                                                   const std::string& run_id,
                                                   const orchestrate::JobGraph& graph) = 0;
  virtual Result<orchestrate::SpawnResult> Spawn(const ctx::Context& ctx,
                                                 const std::string& run_id,
                                                 const orchestrate::JobGraph& graph) = 0;
};

// The supervisor over the product home. Launches are refused where process
// supervision is missing, and so are lookups.
std::shared_ptr<RunBackend> NewBackend(std::string home);

// An operation's outcome: a result, an error, or both (the state as saved
// beside the failure that stopped the operation).
struct Outcome {
  std::optional<RunResult> Res;
  Error Err;
};

struct Engine {
  std::string RunDir;
  // Null: supervised launches and lookups fail as unavailable.
  std::shared_ptr<RunBackend> Backend;
  std::function<Time()> Clock;
  // Where fingerprint progress and cache warnings go; null is silent.
  std::function<void(std::string_view)> Progress;
  // The clock of fingerprint walks: the system clock unless set. It decides
  // which files have been quiet long enough to be cached, apart from the
  // engine's own Clock, which only stamps what the state records.
  std::function<Time()> WalkClock;

  // The clock's time in UTC, else the system time.
  Time Now() const;
  // Validates the run directory and takes .plan.lock (3 s wait).
  Result<lockhome::Lock> LockRun(const ctx::Context& ctx) const;
  // Reads and cross-checks jobs.yaml and state.json.
  Result<std::pair<Spec, State>> Load() const;
  Error Save(State& state) const;
  // Save, then the save error if any, else err.
  Error SaveThen(State& state, Error err) const;
  Error WriteMetrics(const State& state, const Spec& spec) const;
  // Creates the run directory from plan bytes.
  Result<RunResult> Prepare(const ctx::Context& ctx, std::string_view plan) const;

  // Brings the state up to date and reports it.
  Outcome Status(const ctx::Context& ctx) const;
  // Dispatches every ready job: internal ones come back as dispatches, the
  // others are launched together as one supervised run.
  Outcome Advance(const ctx::Context& ctx) const;
  // Accepts the job's current attempt by its bound receipt; Reaccept
  // recovers a stale job.
  Outcome Accept(const ctx::Context& ctx, const std::string& job_id, const Receipt& receipt) const;
  Outcome Reaccept(const ctx::Context& ctx, const std::string& job_id,
                   const Receipt& receipt) const;

  // The passes every operation runs first, and the retry rule.
  void Reconcile(const ctx::Context& ctx, const Spec& spec, State& state) const;
  void Invalidate(State& state, const Spec& spec) const;
  void Retry(JobState& job_state, const Job& job) const;
  bool OwnEvidenceCurrent(const JobState& job_state, const Job& job) const;
  // Copies the accepted artifacts the job takes from its producers.
  Error Handoff(const State& state, const Spec& spec, const Job& job) const;
  // Runs or collects the job's verification commands.
  Error VerifyChecks(const ctx::Context& ctx, const Job& job, State& state) const;
  Error SettleAbandoned(const ctx::Context& ctx, const Job& job, Attempt& attempt) const;

 private:
  Outcome AcceptOp(const ctx::Context& ctx, const std::string& job_id, const Receipt& receipt,
                   bool reaccept) const;
  Outcome ReacceptStale(const ctx::Context& ctx, const Spec& spec, State& state, const Job& job,
                        const Receipt& receipt) const;
};

// The launch graph of the jobs whose attempts carry run_id.
orchestrate::JobGraph GraphFor(const State& state, const std::string& run_id, const Spec& spec);
// One check job per verification command, run one after another.
orchestrate::JobGraph VerificationGraph(const std::string& attempt_id, const Job& job);
// Base revision and declared inputs equal.
bool SameInputs(const Fingerprint& a, const Fingerprint& b);
std::string RejectionReason(const Receipt& receipt);
std::string ReacceptBasis(const Fingerprint& f, const std::vector<Artifact>& artifacts);
// What stands behind an acceptance: "pass", "harness-attested" or
// "not-requested".
std::string AcceptedChecksState(const Job& job);
// The retry delay after the n-th attempt: backoff doubled per attempt
// after the first, at most one hour.
std::chrono::nanoseconds RetryDelay(std::chrono::nanoseconds backoff, size_t attempts);

// The job's last attempt, or null.
const Attempt* Last(const JobState& job);
Attempt* Last(JobState& job);

// state.json's text: two-space indent, members in record order, map keys
// sorted, no trailing line feed.
std::string EncodeState(const State& state);
Result<State> DecodeState(std::string_view text);
json::Value AttemptJSON(const Attempt& a);
json::Value FingerprintJSON(const Fingerprint& f);
json::Value ResultJSON(const RunResult& r);
// metrics.jsonl's text.
std::string EncodeMetrics(const State& state, const Spec& spec);

}  // namespace zv::orchestrateplan
