// The doctor check skill_roots_shared: one skills folder that two different
// runtimes read, reached through their own roots directly, through a link,
// or because one runtime's root is set into another's folder. The skill
// store projects each runtime's skills into its root, so a projection that
// differs between the runtimes collides in that one folder.
//
// Each runtime row names its skills roots (the rows' skills_roots fact);
// the check makes them absolute, keeps the folders that exist, groups them
// by file-system identity and reports every group with two or more
// runtimes. A member reached through a link below the members' common
// ancestor is marked "via link", and the group's root is the real path of
// its first member that is not. Link resolution goes component by
// component, follows relative targets, tolerates targets it cannot read and
// stops after 255 links, so a cycle ends. The path splitting and the
// common ancestor exist for both path families: "/" and case-sensitive on
// POSIX, drive or share volumes, backslashes and case folding on Windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

struct SkillsRootCandidate {
  std::string Runtime;
  std::string Scope;  // "global" or "project"
  std::string Path;
  std::string ProjectDir;  // the project of a "project" candidate
};

struct SharedSkillsRootMember {
  SkillsRootCandidate Candidate;  // Path absolute and clean
  bool Linked = false;
};

struct SharedSkillsRoot {
  std::string Root;
  std::string Identity;
  std::vector<SharedSkillsRootMember> Members;
};

// Every row's global skills roots in table order, then, when the working
// folder can be read, every row's roots for it as a project. Rows whose
// resolver fails or gives an empty path are left out.
std::vector<SkillsRootCandidate> RuntimeSkillsRootCandidates();

struct SkillRootsSharedCheck final : doctor::Check {
  // Empty: RuntimeSkillsRootCandidates.
  std::function<std::vector<SkillsRootCandidate>()> Candidates;
  // Empty: whether the skill store is on for the member's scope.
  std::function<bool(bool global, const std::string& project)> StoreOn;

  std::string Name() const override { return "skill_roots_shared"; }
  // Never an error; does not look at the context.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// ---- paths ------------------------------------------------------------------

// A path's components: the root ("/"; on Windows the volume followed by one
// backslash, or a lone backslash) and then every non-empty name.
std::vector<std::string> SplitPosixPath(const std::string& path);
std::vector<std::string> SplitWindowsPath(const std::string& path);
std::string JoinPathComponents(const std::vector<std::string>& components, bool windows);

// The longest common leading components of two or more paths, joined; ""
// when they share none (another volume). Windows components compare
// ignoring case.
std::string CommonAncestor(const std::vector<std::string>& paths, bool windows);

// How links are looked at; the defaults use the file system.
struct LinkOps {
  std::function<bool(const std::string&)> IsLink;
  std::function<Result<std::string>(const std::string&)> ReadLink;
};
LinkOps FileSystemLinks();

inline constexpr int kMaxLinkHops = 255;

// Whether a component strictly below ancestor, down to path itself, is a
// link.
bool LinkBelow(const std::string& path, const std::string& ancestor, bool windows, const LinkOps& ops);

// The path with its links resolved component by component (see above).
// Windows targets lose a leading "\\?\" or "\??\", and one naming a volume
// ("Volume{...}") is a mount point, not followed.
std::string ResolveLinks(const std::string& path, bool windows, const LinkOps& ops);

}  // namespace zv::doctorchecks
