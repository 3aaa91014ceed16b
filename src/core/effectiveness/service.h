// The effectiveness service: the one way every face of zv (skill runs, the
// insights commands, evaluation suites, the desktop window, the dashboard)
// reads and changes effectiveness data in the operational store.
//
// It holds no open handle between calls: every operation opens the store,
// does its work and closes it, so several processes share the store through
// its lease alone. Consent reads wait 50 ms for the lease, recording 100 ms,
// setting consent and snapshots 2 seconds; a lease not granted in time is
// "effectiveness store unavailable: busy". Nothing is written unless the
// user turned local collection on, and a batch is validated before the
// store is touched.
//
// A managed skill run goes through FingerprintSkillMeasured,
// StartManagedWithFingerprint and FinishManaged; each of them measures its
// own overhead (wall and process CPU time, logical bytes, store growth).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/effectiveness/analysis.h"
#include "core/effectiveness/contribution.h"
#include "core/effectiveness/insightwork.h"
#include "core/effectiveness/native.h"
#include "core/kitsource/kitsource.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

// What starting a managed execution gave: the execution (empty id when
// collection is off or its first write failed) and the failure. The
// execution comes back even when only adding its start measurement failed,
// since its first write already stands.
struct ManagedStart {
  effectivenessmodel::Execution Execution;
  Error Err;
};

// What fingerprinting a skill gave: the fingerprint (empty on failure), the
// resource measurement of the fingerprinting when one was taken, and the
// failure.
struct Fingerprint {
  std::string Value;
  std::optional<effectivenessmodel::ResourceMeasurement> Measurement;
  Error Err;
};

// Bound to one home (empty: the store's default home); holds nothing open
// between calls.
struct Service {
  std::string Home;
  // The approved-artifact catalog as JSON; empty: the one carried in the
  // program. Tests put rows here.
  std::string ApprovedCatalog;

  // The stored consent; the default one (everything off, policy "1") on a
  // home without a store, which stays uncreated.
  Result<effectivenessmodel::Consent> Consent(const ctx::Context& ctx) const;
  // Stores collection and sharing (sharing only with collection), policy
  // version "1" and the current time; creates the store when needed.
  Error SetConsent(const ctx::Context& ctx, const effectivenessmodel::Consent& c) const;
  // Validates the batch first, then writes it in one transaction when
  // collection is on.
  Error Record(const ctx::Context& ctx, const std::vector<effectivenessmodel::Execution>& executions,
               const std::vector<effectivenessmodel::Evaluation>& evaluations) const;
  // Every record up to 50,000 a list; the empty snapshot on a home without
  // a store.
  Result<effectivenessmodel::Snapshot> Snapshot(const ctx::Context& ctx) const;
  // Validates the query and analyses the snapshot.
  Result<Report> Query(const ctx::Context& ctx, const effectiveness::Query& q) const;
  // One execution with all its evaluations and direct children.
  Result<effectiveness::Evidence> Evidence(const ctx::Context& ctx, std::string_view id) const;
  // Controlled comparison of two variants of the query's experiment.
  Result<Comparison> Compare(const ctx::Context& ctx, std::string_view baseline,
                             std::string_view candidate, const effectiveness::Query& q) const;

  // Without consent: an empty fingerprint, no measurement and "local
  // measurement is disabled". The measurement comes back even when the
  // fingerprint failed.
  Fingerprint FingerprintSkillMeasured(const ctx::Context& ctx, const kitsource::Source& source,
                                       const kitsource::KitID& kit,
                                       std::string_view skill_path) const;

  // Without consent: an execution with an empty id and no error. An execution
  // with an id carries the ids a run hands to its agent.
  ManagedStart StartManagedWithFingerprint(
      const ctx::Context& ctx, const effectivenessmodel::Identity& skill, std::string_view runtime,
      const std::optional<effectivenessmodel::ResourceMeasurement>& fingerprint) const;

  // Records the final state ("completed", "failed", "cancelled", "timeout")
  // of a started execution; an execution with an empty id writes nothing.
  // Runs on its own 2-second deadline, so an interrupted run is still saved.
  Error FinishManaged(const effectivenessmodel::Execution& execution, std::string_view state) const;

  // Insight work (insightwork.h). The current proposals merged with the
  // stored items, then the stored planned items no longer proposed:
  Result<std::vector<InsightWork>> ListInsightWork(const ctx::Context& ctx,
                                                   const effectiveness::Query& q) const;
  // "defer", "dismiss" or "awaiting-verification" of one suggestion.
  Result<InsightWork> UpdateInsightWork(const ctx::Context& ctx,
                                        const InsightWorkRequest& r) const;
  // Scoped work with a plan in a registered project; safe to run again.
  Result<InsightWork> CreateInsightWork(const ctx::Context& ctx,
                                        const InsightWorkRequest& r) const;
  // The paired comparison of planned work, stored as its outcome.
  Result<InsightWork> VerifyInsightWork(const ctx::Context& ctx,
                                        const VerifyInsightWorkRequest& r) const;

  // The frozen aggregate of a closed month (contribution.h): computed and
  // stored as pending on its first preview with a cell, returned as stored
  // ever after.
  Result<ContributionPreview> PreviewContribution(const ctx::Context& ctx,
                                                  std::string_view month) const;
  // Sends the frozen payload of the month to the endpoint (empty:
  // $ZOLVANE_CONTRIBUTION_ENDPOINT) under sharing consent.
  Result<ContributionReceipt> SubmitContribution(const ctx::Context& ctx, std::string_view month,
                                                 std::string_view digest,
                                                 std::string_view endpoint) const;

  // Native collection (native.h). Each needs collection consent and reads
  // nothing without it. One file, optionally tied to a managed execution
  // of the same runtime:
  CollectedFile CollectLinkedFile(const ctx::Context& ctx, const std::string& path,
                                  std::string_view runtime, std::string_view source_id,
                                  std::string_view execution_id) const;
  // Every ".jsonl" file below the roots, links never followed.
  Result<CollectionResult> CollectRoots(const ctx::Context& ctx,
                                        const std::vector<TranscriptRoot>& roots) const;
  // The runtime's default roots (empty: every collectable runtime's).
  Result<CollectionResult> CollectConfigured(const ctx::Context& ctx,
                                             std::string_view runtime) const;

 private:
  Result<std::vector<InsightWork>> CurrentWork(const ctx::Context& ctx,
                                               const effectiveness::Query& q) const;
  Result<InsightWork> SelectWork(const ctx::Context& ctx, const InsightWorkRequest& r) const;
  std::optional<InsightWork> RetainedWork(const InsightWorkRequest& r) const;
  Result<std::string> IndexInsightPlan(const ctx::Context& ctx, const std::string& project_dir,
                                       const std::string& plan_dir) const;
};

// 32 lower-case hex digits from the operating system's random source; a
// failing source stops the process.
std::string NewID();
// SHA-256 of the bytes in 64 lower-case hex digits.
std::string Digest(std::string_view bytes);

// The content fingerprint of the files below skill_path in the kit, with
// their bounds (4,096 files, 16 MiB a file when the source reads bounded,
// 64 MiB in all); every byte read is added to *read_bytes when given.
Result<std::string> FingerprintSkill(const ctx::Context& ctx, const kitsource::Source& source,
                                     const kitsource::KitID& kit, std::string_view skill_path,
                                     int64_t* read_bytes);

}  // namespace zv::effectiveness
