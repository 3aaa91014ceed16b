// The OpenCode emitter: projects one kit into OpenCode's native folders.
//
// This build has the project form (a project or staging folder in OutDir,
// also used for a global request that skips activation): skills, agents and
// commands under <OutDir>/.opencode, the kit's AGENTS.md section beside it,
// sidecar copies of the exports OpenCode has no place for, and the records
// in <OutDir>/.zolvane/adapters/opencode/<kit>/ (or LifecycleDir), and the
// kit's MCP servers in the project's opencode.json. The global form and the
// hook bridge plugin are refused with errors that name what is missing.
#pragma once

#include <memory>
#include <string>

#include "adapters/adapter/emit.h"
#include "adapters/opencode/driver.h"

namespace zv::opencode {

class Emitter : public adapter::Emitter, public adapter::ProjectMutationPathsEmitter {
 public:
  Result<adapter::EmitReport> Emit(const ctx::Context& ctx,
                                   const adapter::EmitRequest& req) override;
  Result<std::unique_ptr<adapter::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const adapter::EmitRequest& req) override;
  std::string Target() const override { return "opencode"; }

  // P/.opencode, P/AGENTS.md, P/opencode.json, P/opencode.jsonc; none for a
  // blank project.
  Result<std::vector<std::string>> ProjectMutationPaths(
      const std::string& project) const override;
  // P itself; none for a blank project.
  Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project) const override;
};

// How OpenCode's roots are found ("opencode", ".opencode", no global form
// in this build).
RootSpec OpenCodeRootSpec();

// The emission itself, on a request that passed Prepare.
Result<adapter::EmitReport> EmitPrepared(const ctx::Context& ctx, const adapter::EmitRequest& req);

// The skills the emission will write, without writing anything.
Result<std::vector<adapter::SkillProjection>> OpenCodeSkillProjections(
    const ctx::Context& ctx, const adapter::EmitRequest& req);

}  // namespace zv::opencode
