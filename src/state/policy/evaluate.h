// What a project's policy says about one operation: writing a path, running
// a command, or landing a diff with the checks already run.
//
// Evaluate never guesses. A set that did not load, or whose rules conflict,
// refuses every operation with the outcome "error"; matching protected-path
// and command rules must agree on one action or the answer is
// "ambiguous_match". Required checks can only raise the outcome, staleness
// only annotates matches, and ZOLVANE_POLICY_BYPASS (exactly "1" or "true")
// may turn a warn, rewrite or block into allow when the caller allows it.
//
// Paths of the request are folded ("a/../b" is "b") before matching, so a
// protected path cannot be walked around by spelling; MatchPath itself stays
// literal for its other callers. The test-impact planner calls Evaluate.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "state/policy/analysis.h"

namespace zv::policy {

inline constexpr std::string_view kBypassEnv = "ZOLVANE_POLICY_BYPASS";

struct Request {
  std::string Path;
  std::vector<std::string> Argv;
  std::vector<std::string> Changed;
  std::vector<std::string> Ran;
  bool AllowBypass = false;
};

struct Match {
  std::string Rule;
  std::string Kind;
  std::string Action;
  std::string Reason;
  std::string Matched;
  std::string Origin;
  std::string Source;
  bool Stale = false;
  std::string StaleWhy;
};

struct CheckRequirement {
  std::string Check;
  std::string Rule;
  std::string Action;
  bool Satisfied = false;
};

struct CheckSkip {
  std::string Check;
  std::string Rule;
};

struct Decision {
  std::string Outcome;
  std::string Reason;
  std::string Explanation;
  std::vector<Match> Matches;
  std::string Rewrite;
  std::vector<CheckRequirement> Required;
  std::vector<CheckSkip> Skippable;
  std::vector<Conflict> Conflicts;
  bool Bypassed = false;
  std::vector<Match> Suppressed;
};

// Reads the set (unchanged) and the bypass variable; never fails.
Decision Evaluate(const Set& set, const Request& req);

// "." and ".." folded out of a slash-or-backslash path, lexically: a
// climb above the start stays as leading "..", never dropped.
std::string FoldPath(std::string_view path);

json::Value MatchToJSON(const Match& m);
json::Value DecisionToJSON(const Decision& d);

}  // namespace zv::policy
