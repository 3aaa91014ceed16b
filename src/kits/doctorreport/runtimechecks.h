// Two checks the doctor command defines itself, over the shared runtime
// packages only: runtime_support_tier (which installed coding agents are
// certified on this system by a measured run and which are only assumed to
// work; an advisory note) and codex_agent_model_login (Codex agents a kit
// installed whose model the current Codex login cannot use). Neither
// fails: a list that cannot be read is a skip, so a run stays healthy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::doctorreport {

// Where the tier note sends problem reports: the support tracker's
// new-issue page, fixed at build time.
inline constexpr const char* kSupportTrackerURL = "https://github.com/zolvane/zv-support/issues/new";

struct RuntimeSupportTierCheck final : doctor::Check {
  std::function<std::vector<std::string>()> Detect;  // empty: DetectGridRuntimes
  std::string GOOS, GOARCH;  // empty GOOS: this build's system and architecture

  std::string Name() const override { return "runtime_support_tier"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct CodexAgentModelLoginCheck final : doctor::Check {
  // empty: the agent model service over the product home
  std::function<Result<std::vector<std::string>>()> Warnings;

  std::string Name() const override { return "codex_agent_model_login"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The registered agent adapters whose program resolves, and the runtime
// rows whose coding-agent programs are on PATH; sorted, each once.
std::vector<std::string> DetectGridRuntimes();

}  // namespace zv::doctorreport
