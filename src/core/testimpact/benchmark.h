// The benchmark comparison: how group selection fares on a corpus of
// synthetic fixtures against an independent failure oracle.
//
// For every fixture the selector plans once; each trial then runs two arms
// in fresh private temporary workspaces, the baseline arm every manifest
// group and the selected arm the plan, alternating which goes first. A
// trial is valid when the baseline reproduces the oracle exactly and the
// selected arm shows nothing the oracle cannot explain; a missed
// regression is an oracle failure the baseline reproduced and the
// selected arm did not. The arms' commands run with the user's rights, in
// a workspace that is not a repository and with every tool home and
// temporary folder redirected into the arm's own folder: isolation from
// the user's configuration, not a sandbox. A workspace that cannot be
// removed makes its arm invalid and ends the comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/evaluation/evaluation.h"
#include "core/testimpact/corpus.h"
#include "core/testimpact/evidence.h"
#include "core/testimpact/execute.h"
#include "core/testimpact/select.h"

namespace zv::testimpact {

inline constexpr std::string_view kBenchmarkScope = "synthetic regression corpus; not production savings";
inline constexpr std::string_view kBenchmarkFailed = "benchmark failed: invalid trial or missed regression";

struct ComparisonTrial {
  std::string Fixture;
  std::string Revision;
  int64_t Repeat = 0;
  std::vector<std::string> Order;
  bool Valid = true;
  bool TaskSuccess = false;
  std::vector<std::string> Missed;
  Receipt Baseline;
  Receipt Selected;
  std::vector<Group> Commands;
  testimpact::Plan Plan;
};

struct Comparison {
  bool Success = true;
  int64_t MissedRegressions = 0;
  int64_t InvalidTrials = 0;
  std::vector<ComparisonTrial> Trials;
  std::optional<int64_t> CostMicros;
  std::string CostSource = "unknown";
  std::string Scope = std::string(kBenchmarkScope);
};

json::Value ComparisonTrialJSON(const ComparisonTrial& t);
json::Value ComparisonJSON(const Comparison& c);

using Selector = std::function<Result<Plan>(const std::vector<Evidence>& evidence, const Request& request,
                                            const Manifest& manifest, const policy::Decision& active)>;

// The comparison on every path; Err set (and Success false) when it failed.
struct Compared {
  testimpact::Comparison Comparison;
  Error Err;
};
Compared Compare(const ctx::Context& ctx, const Corpus& corpus);
Compared CompareWithRunner(const ctx::Context& ctx, const Corpus& corpus, const Selector& select,
                           const evaluation::ProcessRunner& run);

// One arm: the plan's groups in a fresh workspace of the fixture's files.
struct ArmResult {
  testimpact::Receipt Receipt;
  bool Valid = false;
  Error Err;
};
ArmResult RunComparisonWithProcess(const ctx::Context& ctx, const evaluation::ProcessRunner& run,
                                   const BenchmarkFixture& fixture, const Plan& plan);

}  // namespace zv::testimpact
