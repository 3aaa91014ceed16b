// The Cursor emitter: projects one kit into a project's .cursor folder
// (rules, skills, agents, runnable scripts, hooks.json and mcp.json entries)
// and records what it owns in the kit's cursor-ownership.json, so that a
// later emission never overwrites what the user changed or another kit owns.
// Content Cursor has no place for (commands, schemas, output styles, script
// copies) is kept beside the index in the kit's lifecycle folder.
//
// This build writes the project form only: a request for the user's Cursor
// home, an explicit lifecycle folder, a project or destination of its own or
// agent model reconciliation is refused before anything is written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter/emit.h"
#include "adapters/adapter/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::cursor {

class Emitter;

class PreparedCursorEmission : public adapter::PreparedEmission,
                               public adapter::PreparedSkillProjections {
 public:
  explicit PreparedCursorEmission(adapter::EmitRequest snapshot);
  Result<adapter::EmitReport> Apply(const ctx::Context& ctx,
                                    const adapter::ApplyOptions& opts) override;
  // The skill folders Apply would write below <cursor root>/skills.
  Result<std::vector<adapter::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

 private:
  adapter::EmitRequest snapshot_;
};

class Emitter : public adapter::Emitter {
 public:
  Result<adapter::EmitReport> Emit(const ctx::Context& ctx,
                                   const adapter::EmitRequest& req) override;
  // Checks the request and freezes a copy of it; writes nothing.
  Result<std::unique_ptr<adapter::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const adapter::EmitRequest& req) override;
  std::string Target() const override;
};

// The Cursor root and the anchor folder of a request: <OutDir>/.cursor and
// OutDir. "OutDir is required for project cursor emit" without OutDir.
struct CursorRoots {
  std::string Root;
  std::string Anchor;
};
Result<CursorRoots> ResolveCursorRoot(const adapter::EmitRequest& req);
// <parent of the Cursor root>/.zolvane/adapters/cursor/<kit>.
std::string ResolveLifecycleDir(const std::string& cursor_root, const adapter::EmitRequest& req);

}  // namespace zv::cursor
