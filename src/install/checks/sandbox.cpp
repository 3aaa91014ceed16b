/*
 * Probes the host's isolation backends and reports which of them can enforce something. One pass
 * over the candidates fills the JSON details and two sets of text: summaries of the usable
 * backends, and a state line for every candidate. The first set is the evidence when any backend
 * is usable, the second explains the warning when none is.
 */
#include "install/checks/sandbox.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::checks {

namespace {

// The order matters: usable is tested first, so the second case is left with backends that are
// installed and supported but whose canary gave no proof.
std::string CandidateState(const sandbox::Candidate& c) {
  if (c.Usable()) return "usable";
  if (c.Detected && c.Implemented) return "detected, canary proved nothing";
  if (c.Detected) return "detected, not implemented";
  return "not detected";
}

}  // namespace

Error SkillExecSandboxCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  const sandbox::Report report = sandbox::Probe(ctx, Env ? *Env : sandbox::DefaultEnv());
  std::vector<std::string> summaries, lines;
  json::Array usable, candidates;
  json::Object enforced;
  for (const sandbox::Candidate& c : report.Candidates) {
    candidates.push_back(sandbox::CandidateJSON(c));
    const std::string state = CandidateState(c);
    lines.push_back(fmt::format("{} ({}): {}", c.Backend, c.Kind, state));
    // Unusable backends stop here, yet they already stand in candidates and lines.
    if (!c.Usable()) continue;
    std::vector<std::string> caps;
    for (const char* cap : sandbox::kCapabilities)
      if (c.Enforces(cap)) caps.emplace_back(cap);
    usable.emplace_back(c.Backend);
    enforced.Set(c.Backend, json::Value(json::Array(caps.begin(), caps.end())));
    summaries.push_back(fmt::format("{} enforces {}", c.Backend, strutil::Join(caps, ", ")));
  }
  out.Details["goos"] = json::Value(report.GOOS);
  // With no usable backend this holds a default json::Value instead of an empty array.
  out.Details["usable"] = usable.empty() ? json::Value() : json::Value(std::move(usable));
  out.Details["enforced"] = json::Value(std::move(enforced));
  out.Details["candidates"] = json::Value(std::move(candidates));
  if (!summaries.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "each run uses the first backend that enforces all it requires: " +
                   strutil::Join(summaries, "; ");
  } else {
    out.Status = doctor::kWarn;
    out.Evidence = "no isolation backend enforces skill exec; brokered runs are denied. Candidates: " +
                   strutil::Join(lines, "; ");
  }
  return {};
}

}  // namespace zv::checks
