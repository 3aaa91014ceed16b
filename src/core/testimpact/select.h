// Group selection: a request, the manifest, the active policy decision and
// any outside evidence become a Plan, one decision per group with the
// selected groups in phases ("narrow" for what the change owns, "required"
// for what policy, the manifest's gates or the full-suite fallback demand).
//
// Selection is conservative. Every doubt (an unmapped path, incomplete or
// uncertain evidence, invalid outside evidence, an unusable policy, a
// required check the manifest does not map) is a fallback reason, and any
// fallback reason selects the whole full suite; an unusable policy or an
// unmapped required check also makes the plan not executable. Outside
// evidence only ever adds groups. Select reads no files and starts no
// processes, so recorded inputs give the same plan again.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/evidence.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"
#include "state/policy/evaluate.h"

namespace zv::testimpact {

struct Decision {
  std::string GroupID;
  bool Selected = false;
  bool Required = false;  // the policy, the manifest or the fallback demands it
  double Score = 0;
  std::vector<std::string> Reasons;
  std::vector<std::string> Sources;
};

struct Phase {
  std::string Name;
  std::vector<std::string> Groups;
};

struct Plan {
  int SchemaVersion = 1;
  testimpact::Request Request;
  std::vector<Candidate> Candidates;
  std::vector<Decision> Decisions;
  std::vector<Phase> Phases;
  std::map<std::string, std::vector<std::string>> RequiredChecks;
  std::vector<std::string> UnresolvedChecks;
  std::vector<std::string> FallbackReasons;
  std::vector<testimpact::Evidence> Evidence;
  policy::Decision Policy;
  bool Executable = true;
  bool DocsOnly = false;
};

// Evidence from the "native" provider in evidence is ignored: Select
// computes the native evidence itself.
Result<Plan> Select(const Request& request, const Manifest& manifest, const policy::Decision& active,
                    const std::vector<testimpact::Evidence>& evidence);

json::Value DecisionJSON(const Decision& d);
json::Value PlanJSON(const Plan& p);

}  // namespace zv::testimpact
