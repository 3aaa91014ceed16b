// The plan run directory and the engine's state document.
//
// Each prepared plan lives in its own run directory: the normalized plan
// jobs.yaml (written once), the state document state.json, the metrics
// journal metrics.jsonl, the run lock .plan.lock and the fingerprint cache.
// Engine is a small value naming the directory and carrying the services an
// operation needs (a clock, a progress writer). Every plan operation takes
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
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

struct Engine {
  std::string RunDir;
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
};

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
