/*
 * Implements the emitter and setup-writer sides of a member from its HomeLayout. Prepare checks
 * the request, freezes a copy, lets PrepareApply bind the member's emission to that copy, and
 * packs both with a callback that plans skill projections when it is called. The mutation anchors
 * and paths pass straight to the free functions for layouts. The setup side works from
 * GlobalRootOrFallback instead of a Result, so listing targets has no failure path.
 */
#include "adapters/writefamily/layoutmember.h"

#include <utility>

#include "base/pathx/pathx.h"
#include "core/kitloader/kitloader.h"

namespace zv::writefamily {

// The lambda holds its own copy of the layout, and GlobalRoot runs when the lambda is called, so
// an unresolvable home does not fail here.
RootSpec LayoutRootSpec(const HomeLayout& l) {
  return RootSpec{l.member, l.dirName, [l] { return GlobalRoot(l); }};
}

namespace {

// None without a non-empty "skills" list, else the planned files under the
// resolved native root. Formerly `skillProjections`.
Result<std::vector<framework::SkillProjection>> PlanSkillProjections(
    const ctx::Context& ctx, const HomeLayout& l, const PlanSkillsFn& plan,
    const framework::EmitRequest& req) {
  std::vector<framework::SkillProjection> none;
  auto it = req.Kit->Exports.find("skills");
  if (it == req.Kit->Exports.end() || !it->second.is_list() || it->second.as_list().empty())
    return none;
  // Roots are resolved after the check for skills, so a kit without any gets an empty result even
  // where the roots cannot be resolved.
  auto roots = ResolveRoots(LayoutRootSpec(l), req);
  if (!roots.ok()) return roots.error();
  auto files = plan(ctx, EntryList(l.member, it->second).entries, req);
  if (!files.ok()) return files.error();
  return ProjectPlannedSkills(*roots, std::move(files).value());
}

}  // namespace

Result<std::unique_ptr<framework::PreparedEmission>> LayoutEmitter::Prepare(
    const ctx::Context& ctx, const framework::EmitRequest& req) {
  if (Error e = CheckPrepareRequest(layout_.member, req); e) return e;
  framework::EmitRequest copy = framework::SnapshotEmitRequest(req);
  // PrepareApply gets a reference to a local that is moved into the emission below, so the
  // function it returns must not keep a reference to the snapshot.
  auto apply = PrepareApply(ctx, copy);
  if (!apply.ok()) return apply.error();
  std::unique_ptr<framework::PreparedEmission> prepared = std::make_unique<PreparedFamilyEmission>(
      LayoutRootSpec(layout_), std::move(copy), std::move(apply).value(),
      [l = layout_, plan = planSkills_](const ctx::Context& c, const framework::EmitRequest& r) {
        return PlanSkillProjections(c, l, plan, r);
      });
  return prepared;
}

Result<std::vector<std::string>> LayoutEmitter::GlobalMutationAnchors() const {
  return writefamily::GlobalMutationAnchors(layout_);
}
Result<std::vector<std::string>> LayoutEmitter::GlobalMutationPaths() const {
  return writefamily::GlobalMutationPaths(layout_);
}
Result<std::vector<std::string>> LayoutEmitter::ProjectMutationAnchors(
    const std::string& project_dir) const {
  return writefamily::ProjectMutationAnchors(layout_, project_dir);
}
Result<std::vector<std::string>> LayoutEmitter::ProjectMutationPaths(
    const std::string& project_dir) const {
  return writefamily::ProjectMutationPaths(layout_, project_dir);
}

std::vector<OwnedWrite> NativeSkillWrites(const Roots& roots,
                                          std::vector<framework::PlannedSkillFile> files) {
  std::vector<OwnedWrite> out;
  out.reserve(files.size());
  // Alias "lint" with path "SKILL.md" gives "skills/lint/SKILL.md"; the bytes are moved out of the
  // by-value list.
  for (framework::PlannedSkillFile& f : files)
    out.push_back(OwnedWrite{roots.base, roots.nativeRoot, "skills/" + f.Alias + "/" + f.Path,
                             "skill", kClassNative, std::move(f.Data), kFileMode});
  return out;
}

std::vector<kitinstall::ContentPath> LayoutInstallable::KitContentTargets() const {
  return {{layout_.member.ID, "skill", pathx::Join({GlobalRootOrFallback(layout_), "skills"})}};
}

std::vector<framework::TargetPath> LayoutInstallable::InstallTargets() const {
  const std::string root = GlobalRootOrFallback(layout_);
  std::vector<framework::TargetPath> out;
  for (const std::string& dir : layout_.contentDirs)
    out.push_back({layout_.member.ID, dir + "_dir", pathx::Join({root, dir})});
  return out;
}

std::vector<framework::Write> LayoutInstallable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  std::vector<framework::Write> out;
  const framework::ContentPath* skills = nullptr;
  for (const framework::ContentPath& t : targets) {
    if (t.Adapter == layout_.member.ID && t.Kind == "skill") {
      skills = &t;
      break;
    }
  }
  // Without a target path the join below would no longer start at a skills root, so nothing is
  // mapped.
  if (skills == nullptr || skills->Path.empty()) return out;
  for (const framework::KitSkill& sk : content.Skills) {
    std::optional<std::string> data = skill_(sk);
    if (!data) continue;
    out.push_back(
        {pathx::Join({skills->Path, sk.Name, "SKILL.md"}), std::move(*data), 0600, false});
  }
  return out;
}

}  // namespace zv::writefamily
