// Dependency evidence and the small state rules of recovery.
//
// A job that consumes other jobs' work is accepted against one accepted
// state of each dependency: its accepted fingerprint and artifacts. The
// evidence digest names that state; dispatch records the dependencies'
// digests on the attempt and acceptance on the job, so a dependent restores
// itself after invalidation only when every dependency's evidence is
// exactly what it was accepted against. The checks here also hold handed-
// off inputs to the artifact they came from, word the hint a stale job's
// refusal carries, and unwind a stale job or a pending re-acceptance.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/errors/result.h"
#include "core/orchestrateplan/engine.h"

namespace zv::orchestrateplan {

// The digest of a job's accepted evidence; empty without an accepted
// fingerprint (or without a job state).
std::string EvidenceDigest(const JobState* job);

// Dependency id to evidence digest; none for a job without dependencies.
std::optional<std::map<std::string, std::string>> DependencyEvidence(const State& state,
                                                                     const Job& job);

// Whether the dependencies are accepted and handed-off inputs (by the
// digests in inputs) still match the artifacts they came from.
Error DependencyEvidenceCurrent(const State& state, const std::map<std::string, std::string>& inputs,
                                const Job& job);

// Whether the dependencies' evidence is exactly what the job was accepted
// against.
bool DependencyEvidenceUnchanged(const State& state, const JobState& job_state, const Job& job);

// The second half of a stale job's refusal: what to do next.
std::string StaleRecoveryHint(const State& state, const Job& job);

// Gives a stale job that was never accepted the status its attempts imply.
void RestoreUnaccepted(JobState& job);

// True when v is absent or finished ("success" or "failed").
bool VerificationSettled(const std::optional<VerificationState>& v);

// Unwinds a pending re-acceptance of the attempt.
void AbandonRecovery(Attempt& attempt);

}  // namespace zv::orchestrateplan
