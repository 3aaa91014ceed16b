// A write-family member that keeps one folder of its own (Grok Build's
// ~/.grok, DSH's ~/.dsh) as data: its layout (roots.h) gives the emitter's
// target, mutation paths, Prepare and skill projections, the driver's roots
// and the setup writer's targets, so a member writes only its emission and
// its skill rules.
//
// Such a member registers an agent adapter, an emitter and a setup writer. A
// global install writes the member's home (its row's variable, else the
// row's folder in the user's home), anchored at its parent, with the records
// in the product home; a project install writes the row's folder in the
// project. What stays a member's own is what differs in kind: DSH merges the
// kit's rules into its AGENTS.md and checks skill names as kebab-case; Grok
// Build writes rules, agents, hooks and runnable scripts natively and lands
// its writes in groups.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/framework/emit.h"
#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/driver.h"
#include "adapters/writefamily/roots.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/kitinstall/uninstall.h"

namespace zv::writefamily {

// The driver's roots of the layout: its folder in a project, its global root.
RootSpec LayoutRootSpec(const HomeLayout& l);

// A member's planning of its native skills from the kit's "skills" entries.
using PlanSkillsFn = std::function<Result<std::vector<framework::PlannedSkillFile>>(
    const ctx::Context&, const std::vector<ExportEntry>&, const framework::EmitRequest&)>;

// The emitter every such member shares: the target is the layout's id, an
// install may change the layout's content (roots.h) below the global root's
// parent or the project folder, and Prepare checks and freezes the request
// and writes nothing. A member adds its emission (PrepareApply) and how it
// plans its skills, which also answers the skill projections.
class LayoutEmitter : public framework::Emitter,
                      public framework::GlobalMutationPathsEmitter,
                      public framework::ProjectMutationPathsEmitter {
 public:
  LayoutEmitter(const HomeLayout& l, PlanSkillsFn plan_skills)
      : layout_(l), planSkills_(std::move(plan_skills)) {}
  std::string Target() const override { return layout_.member.ID; }
  // "<id> emitter: kit and source are required", "<id> emitter: invalid kit
  // name %q: %w", else what PrepareApply refuses.
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) final;

  Result<std::vector<std::string>> GlobalMutationAnchors() const override;
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project_dir) const override;
  Result<std::vector<std::string>> ProjectMutationPaths(
      const std::string& project_dir) const override;

 protected:
  // The member's emission of the frozen request, with what it read from the
  // request while preparing bound in.
  virtual Result<PreparedFamilyEmission::ApplyFn> PrepareApply(
      const ctx::Context& ctx, const framework::EmitRequest& snapshot) const = 0;

 private:
  const HomeLayout& layout_;
  PlanSkillsFn planSkills_;
};

// The owned writes of planned skill files: <native root>/skills/<alias>/<path>,
// kind "skill", native class, file mode.
std::vector<OwnedWrite> NativeSkillWrites(const Roots& roots,
                                          std::vector<framework::PlannedSkillFile> files);

// How a kit skill lands in the user-wide root: the bytes to write, or none
// to skip it.
using SkillContentFn = std::function<std::optional<std::string>(const framework::KitSkill&)>;

// The setup writer's side of such a member.
class LayoutInstallable : public kitinstall::Installable {
 public:
  LayoutInstallable(const HomeLayout& l, SkillContentFn skill)
      : layout_(l), skill_(std::move(skill)) {}
  std::string ID() const override { return layout_.member.ID; }
  // "skill" at <root>/skills; the literal ~/<dir> stands for the root when
  // it cannot be resolved.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // "<name>_dir" of each content folder of the root (or of ~/<dir>), in the
  // layout's order.
  std::vector<framework::TargetPath> InstallTargets() const;
  // Each skill the member's rule keeps as <skill target>/<name>/SKILL.md, at
  // the first "skill" target of the member. Rules, MCP servers and plugins
  // are not mapped.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const;

 private:
  const HomeLayout& layout_;
  SkillContentFn skill_;
};

}  // namespace zv::writefamily
