// The OpenCode emitter: projects one kit into OpenCode's native folders.
//
// Two forms. The project form (a project or staging folder in OutDir, also
// used for a global request that skips activation) writes skills, agents
// and commands under <OutDir>/.opencode, the kit's AGENTS.md section beside
// it and the kit's MCP servers in the project's opencode.json(c). The
// global form writes the same into OpenCode's configuration root (see
// ResolveGlobalRoot), AGENTS.md and the configuration file inside it. Both
// keep sidecar copies of the exports OpenCode has no place for and their
// records in <parent of the native root>/.zolvane/adapters/opencode/<kit>/
// (or LifecycleDir). The kit's hooks become one plugin script and its folder
// (hookbridge.h); the kit's scripts export lands in that folder too, the
// root its MCP servers' ${CLAUDE_PLUGIN_ROOT} names.
#pragma once

#include <memory>
#include <string>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/driver.h"

namespace zv::opencode {

class Emitter : public framework::Emitter,
                public framework::GlobalMutationPathsEmitter,
                public framework::ProjectMutationPathsEmitter {
 public:
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override { return "opencode"; }

  // R/skills, R/agents, R/commands, R/AGENTS.md, R/opencode.json,
  // R/opencode.jsonc, then the kits' hook bridge folders in R/plugins.
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  // R and its parent.
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;

  // P/.opencode, P/AGENTS.md, P/opencode.json, P/opencode.jsonc; none for a
  // blank project.
  Result<std::vector<std::string>> ProjectMutationPaths(
      const std::string& project) const override;
  // P itself; none for a blank project.
  Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project) const override;
};

// How OpenCode's roots are found ("opencode", ".opencode", the global form
// in OpenCode's configuration root).
writefamily::RootSpec OpenCodeRootSpec();

// The emission itself, on a request that passed Prepare.
Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const framework::EmitRequest& req);

// The skills the emission will write, without writing anything.
Result<std::vector<framework::SkillProjection>> OpenCodeSkillProjections(
    const ctx::Context& ctx, const framework::EmitRequest& req);

}  // namespace zv::opencode
