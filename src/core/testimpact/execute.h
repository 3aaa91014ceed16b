// Trusted execution: the plan's selected check groups run one after
// another in the repository, and a Receipt records the run and each group.
//
// Trusted, not sandboxed: the commands are the repository's own, run with
// the user's rights and environment, confined only to a working folder
// inside the repository, a time limit and a process tree killed when the
// command ends. Before anything runs the plan is checked against the
// manifest, the checkout and the current source fingerprint, so a plan made
// for other sources is refused as stale instead of run; the fingerprint is
// checked again after every group, and a narrow failure broadens the run to
// the full suite and every gated group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/evaluation/evaluation.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/select.h"

namespace zv::testimpact {

inline constexpr int64_t kDefaultGroupTimeoutSeconds = 900;

struct GroupReceipt {
  std::string GroupID;
  std::string Phase;
  // "skipped", "incomplete", "passed", "failed", "timeout", "cancelled" or
  // "infrastructure_error".
  std::string Status;
  bool Required = false;
  std::vector<std::string> Reasons;
  std::string BroadeningReason;
  int AttemptCount = 0;
  int64_t StartedAt = 0;  // Unix milliseconds
  int64_t EndedAt = 0;
  int64_t DurationMS = 0;
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> CostMicros;
  std::string CostSource;
};

struct Receipt {
  int SchemaVersion = 1;
  // "running", then "completed", "failed", "blocked", "stale" or
  // "cancelled".
  std::string Status;
  bool Success = false;
  std::string Revision;
  std::string FingerprintBefore;
  std::string FingerprintAfter;
  std::string ManifestDigest;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  std::string BroadeningReason;
  bool SourceChanged = false;
  std::vector<GroupReceipt> Groups;
};

json::Value GroupReceiptJSON(const GroupReceipt& g);
json::Value ReceiptJSON(const Receipt& r);

struct Executed {
  testimpact::Receipt Receipt;
  Error Err;  // Receipt.Success exactly when there is none
};

// A running receipt for the plan: one entry per manifest group, in
// manifest order, "incomplete" when a phase lists it, else "skipped".
Receipt NewReceipt(const Manifest& manifest, const Plan& plan);

// Runs the plan with run (evaluation::RunProcess in production).
Executed ExecuteWithProcess(const ctx::Context& ctx, const evaluation::ProcessRunner& run, const Manifest& manifest,
                            const Plan& plan);

Error ValidateExecutionPlan(const Manifest& manifest, const Plan& plan);
// The group's folder below the repository root, through every link.
Result<std::string> TrustedCwd(const std::string& root, const std::string& cwd);
// The full suite, the mandatory and critical groups and the groups of the
// plan's required checks, in manifest order.
std::vector<std::string> BroadeningGroups(const Manifest& manifest, const Plan& plan);

}  // namespace zv::testimpact
