// Decision profiles: a consumer's facts turned into a ready Request.
//
// A profile reads the state strictly into the consumer's record, applies
// the consumer's field rules, and builds the typed questions with their
// fixed instruction texts and option vocabularies. Failures are located
// RequestErrors (schemas.h), except the test-impact builder's four plain
// texts, which the test-impact planner reads. Every profile but test-impact
// writes the record back in the engine's compact JSON form as the state;
// test-impact keeps the caller's bytes. A profile only builds a request:
// the decision service prepares and bounds it again before sending.
//
// The vocabularies and fixed questions are filled once and copied into
// every request, so a caller may change what it gets back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "install/semanticdecision/request.h"

namespace zv::semanticdecision {

// One structural fact of an end-to-end test, shared with test planning.
struct E2EFact {
  std::string ID;
  bool GlobalMutation = false;
  bool ProcessMutation = false;
  bool ExternalRuntime = false;
  bool HarnessCalls = false;
  bool UnknownEffects = false;
};

struct TestGroupFacts {
  std::string ID;
  std::vector<std::string> OwnedPaths;
  std::vector<std::string> Dependencies;
  bool Mandatory = false;
  bool Critical = false;
  std::string Class;
  std::vector<std::string> TestNames;
  int64_t CoChanges = 0;
  int64_t Failures = 0;
};

struct TestImpactFacts {
  std::vector<std::string> ChangedPaths;
  std::string Summary;
  std::vector<TestGroupFacts> Groups;
};

// The vocabularies, in their own order.
const std::vector<std::string>& TaskKinds();
const std::vector<std::string>& EffectKinds();
const std::vector<std::string>& ImportanceLevels();
// Execution-class keys in byte order.
const std::vector<std::string>& ExecutionClasses();

// Copies of the fixed questions of fix-complexity and orchestration-risk.
std::vector<Question> FixComplexityQuestions();
std::vector<Question> OrchestrationRiskQuestions();

// The consumer's request, or a RequestError.
Result<Request> BuildProfile(std::string_view consumer, std::string_view state);
Result<Request> BuildE2EProfile(std::string_view state);
// Plain errors: "invalid test-impact facts", "invalid test-impact group",
// "test-impact text exceeds limit", "test-impact request exceeds limit".
Result<Request> BuildTestImpactProfile(std::string_view state);

// The facts record in its member order, the members that may be left out
// omitted when empty or 0; the test-impact planner's digests and batch
// states are taken over its compact form.
json::Value TestGroupFactsJSON(const TestGroupFacts& g);
json::Value TestImpactFactsJSON(const TestImpactFacts& f);

// Strict reads of the shared records (unknown members refused).
Error ReadE2EFact(const json::Value& v, const std::string& path, E2EFact* out);
Error ReadTestImpactFacts(const json::Value& v, TestImpactFacts* out);

}  // namespace zv::semanticdecision
