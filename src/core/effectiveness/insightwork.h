// Insight work: improvement suggestions of an insights report turned into
// tracked local work items (deferred, dismissed, planned, awaiting
// verification, then verified by a paired comparison).
//
// Items live in <home>/insight-work/state.json, one compact JSON object of
// items by work id (members sorted, no trailing newline, 8 MiB at most),
// changed only under <home>/insight-work/state.lock (2 seconds) and
// replaced whole through a temporary file, so readers never lock. A member
// the items do not define makes the file unreadable until repaired, so a
// rewrite never carries foreign data. Creation also writes a plan folder
// insight-<work id>/plan.md in a registered project and enters it in the
// plan index; a published plan.md is never rewritten, and one without the
// item's marker is never touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/effectiveness/analysis.h"

namespace zv::effectiveness {

struct InsightWork {
  std::string ID;  // 24 hex digits of SHA-256(suggestion id ":" evidence revision)
  Improvement Suggestion;
  // "proposed", "deferred", "dismissed", "planned", "awaiting-verification",
  // "improved", "not-improved" or "insufficient-evidence".
  std::string State;
  std::string ProjectID, ProjectIdentity, PlanID, PlanSlug, Objective;
  json::Value Baseline;  // the report row captured as the baseline, as JSON
  std::vector<std::string> Scope, NonGoals, Acceptance;
  std::optional<json::Value> Comparison;
  std::string IndexWarning;
};

struct InsightWorkRequest {
  effectiveness::Query Query;
  std::string SuggestionID, EvidenceRevision, ProjectID, Action;
};

struct VerifyInsightWorkRequest {
  std::string SuggestionID;  // the work id
  effectiveness::Query Query;
  std::string Baseline, Candidate;
};

json::Value ToJSON(const InsightWork& w);
// Strict: a member the item or its suggestion does not define fails.
Result<InsightWork> InsightWorkFromJSON(const json::Value& v);

// The proposed item of a suggestion and its baseline row.
InsightWork ProposedWork(const Improvement& suggestion, const Row& baseline);
// The text of the item's plan.md.
std::string InsightPlanBody(const InsightWork& w);

}  // namespace zv::effectiveness
