// The Pi emitter: installs one kit into a project's Pi folder, <OutDir>/.pi:
// one skill folder .pi/skills/zv-<name>/ per skill, the kit's hook extension
// .pi/extensions/zolvane-hooks-<kit>/ (hooks, the bridge module, scripts and
// sidecars, and under .zolvane/ the kit's ownership records), the kit's rules
// in .pi/rules/, its agents in .pi/agents/, and the inactive .pi/mcp.json.
//
// Prepare validates, resolves every location and plans every file in memory
// without writing; Apply writes the extension files, then each content
// category, then the ownership index, and re-checks the written hooks.json.
// A global install writes the same layout into the active Pi profile
// (PI_CODING_AGENT_DIR, else ~/.pi/agent) and into no other profile. Every
// emission also writes the shared agent runner
// (extensions/zolvane-agent/index.ts), whose Agent tool plays the agents.
//
// Design: docs/design/emitters.md
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"

namespace zv::pi {

inline constexpr std::string_view kTarget = "pi";

class Emitter : public framework::Emitter,
                public framework::ProjectOnlyEmitter,
                public framework::GlobalMutationPathsEmitter {
 public:
  std::string Target() const override;
  bool ProjectOnly() const override { return false; }
  // The active profile, resolved through its existing ancestor.
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;
  // What any kit may own in that profile (OwnedGlobalMutationPaths).
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
};

// The fixed preload that makes a crashed failure-closed hook exit 70.
std::string_view SecuritySentinelModule();

}  // namespace zv::pi
