// The documents the desktop page and the dashboard hand to the service: a
// query, the consent to store, an evaluation to record, a contribution to
// send, and the insight work requests. Each is one JSON object with the
// service's camel-case members.
//
// The decoding is strict, as for every record people and agents hand in: a
// member the document does not define, at any depth, fails with
// `json: unknown field "<name>"` before any value is read, and a member of
// the wrong type fails with `effectiveness: member "<name>" has the wrong
// type`. A member left out, or null, keeps its zero value; a null or absent
// document is the empty one. The values themselves (tokens, time ranges,
// actions) are the service's to judge, so a document that decodes may still
// be refused there with the service's own words.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/effectiveness/analysis.h"
#include "core/effectiveness/insightwork.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

struct ContributionSubmitRequest {
  std::string Month, Digest;
  std::string Endpoint;  // empty: $ZOLVANE_CONTRIBUTION_ENDPOINT
};

// {"previousPeriod", "entity", "revision", "skill", "agent", "runtime",
// "model", "taskType", "cohort", "experimentId", "rubric", "since", "until"}
Result<effectiveness::Query> QueryFromJSON(const json::Value& v);
// {"collection", "sharing", "policyVersion", "updatedAt"}
Result<effectivenessmodel::Consent> ConsentFromJSON(const json::Value& v);
json::Value ToJSON(const effectivenessmodel::Consent& c);
// The evaluation record's own members.
Result<effectivenessmodel::Evaluation> EvaluationFromJSON(const json::Value& v);
// {"month", "digest", "endpoint"}
Result<ContributionSubmitRequest> ContributionSubmitRequestFromJSON(const json::Value& v);
// {"query", "suggestionId", "evidenceRevision", "projectId", "action"}
Result<InsightWorkRequest> InsightWorkRequestFromJSON(const json::Value& v);
// {"suggestionId", "query", "baseline", "candidate"}
Result<VerifyInsightWorkRequest> VerifyInsightWorkRequestFromJSON(const json::Value& v);

}  // namespace zv::effectiveness
