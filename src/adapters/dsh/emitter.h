// The DSH emitter: projects one kit into a project's .dsh folder, or into
// the user-wide DSH root (DSH_HOME, else ~/.dsh) for a global request that
// does not skip activation. DSH takes skill folders natively and, in the
// user-wide form only, the kit's rules as a managed block of its AGENTS.md;
// every other export (rules in a project, agents, commands, hooks, scripts,
// MCP servers and any other key) is kept as an inactive sidecar copy in the
// adapter's lifecycle root, where DSH never reads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/dsh/globalrules.h"
#include "adapters/framework/emit.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/layoutmember.h"

namespace zv::dsh {

class Emitter : public writefamily::LayoutEmitter {
 public:
  Emitter();

  // Called by the rules merge between saving its pending claim and writing
  // AGENTS.md; empty in the registered emitter.
  AfterSnapshotFn afterSnapshot;

 protected:
  Result<writefamily::PreparedFamilyEmission::ApplyFn> PrepareApply(
      const ctx::Context& ctx, const framework::EmitRequest& snapshot) const override;
};

// An entry's skill folder: its name, else the first element of its path
// below "skills/".
std::string SkillDirName(const std::string& name, const std::string& path);

// The files of the native skills, with the warnings of the skills skipped.
struct PlannedSkills {
  std::vector<framework::PlannedSkillFile> files;
  std::vector<std::string> warnings;
  Error error;  // the warnings gathered before it stay valid
};
PlannedSkills PlanNativeSkills(const ctx::Context& ctx,
                               const std::vector<writefamily::ExportEntry>& entries,
                               const framework::EmitRequest& req);

}  // namespace zv::dsh
