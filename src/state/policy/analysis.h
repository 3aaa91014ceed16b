// A project's policy analysed as a whole: which pairs of rules disagree
// about an input both describe, and which rules have drifted from what
// they were compiled from or point at nothing.
//
// Analyze builds the Set evaluation answers from. A document with even one
// conflict is never enforced (evaluation refuses every operation), so the
// engine never has to guess which of two rules wins. Staleness never
// disables a rule: it is reported, and evaluation marks the matches of
// drifted compiled rules. The test-impact planner calls Analyze too.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/policy/document.h"

namespace zv::policy {

struct Conflict {
  std::vector<std::string> Rules;  // the two ids, ascending
  std::vector<std::string> Kinds;  // their kinds, in the same order
  std::string Detail;              // names the rules in document order
};

inline constexpr std::string_view kStaleSourceMissing = "source_missing";
inline constexpr std::string_view kStaleSourceChanged = "source_changed";
inline constexpr std::string_view kStaleTargetAbsent = "target_absent";

struct Staleness {
  std::string Rule;
  std::string State;
  std::string Detail;
  // A note about the project's files, not a drift of the rule.
  bool Informational() const { return State == kStaleTargetAbsent; }
};

struct Set {
  std::string Path;  // the document's path, also when loading failed
  policy::Document Document;
  std::vector<Conflict> Conflicts;
  std::vector<policy::Staleness> Staleness;
  bool Loaded = false;
};

// The document path of a project: dir/.zolvane/policy.yaml.
std::string DocumentPath(const std::string& dir);

struct Analysis {
  policy::Set Set;
  // The load failure, unchanged (ErrNoDocument among others); Set then
  // holds only Path. Conflicts are data, not an error.
  Error Err;
};
Analysis Analyze(const std::string& dir);

std::vector<Conflict> DetectConflicts(const std::vector<Rule>& rules);
std::vector<Staleness> DetectStaleness(const std::string& dir, const std::vector<Rule>& rules);

json::Value ConflictToJSON(const Conflict& c);
json::Value StalenessToJSON(const Staleness& s);

}  // namespace zv::policy
