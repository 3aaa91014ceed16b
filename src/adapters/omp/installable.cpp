/*
 * Maps OMP's content kinds to paths in the profile folder and turns a kit's content into a list of
 * pending writes. The two target lists only name locations; MapKitContent takes its paths from the
 * rows it is handed, and nothing here touches the disk.
 */
#include "adapters/omp/installable.h"

#include "adapters/omp/agentsmd.h"
#include "adapters/omp/roots.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::omp {

std::string Installable::ID() const { return std::string(kTarget); }

namespace {

// Lets the target lists answer without an error path. The fallback keeps a literal "~", so it
// serves for display and is not a path to open directly.
std::string ProfileOrTilde() {
  auto root = ResolveGlobalRoot();
  return root.ok() ? *root : pathx::Join({"~", ".omp", "agent"});
}

}  // namespace

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  const std::string profile = ProfileOrTilde();
  const std::string id(kTarget);
  return {{id, "skill", pathx::Join({profile, "skills"})},
          {id, "agents_md", pathx::Join({profile, "AGENTS.md"})}};
}

std::vector<framework::TargetPath> Installable::InstallTargets() const {
  const std::string profile = ProfileOrTilde();
  const std::string id(kTarget);
  return {{id, "rules_dir", pathx::Join({profile, "rules"})},
          {id, "skills_dir", pathx::Join({profile, "skills"})},
          {id, "agents_dir", pathx::Join({profile, "agents"})},
          {id, "agents_md", pathx::Join({profile, "AGENTS.md"})}};
}

std::vector<framework::Write> Installable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  // A path left empty means no row of that kind was given, and its content is then skipped
  // silently.
  std::string skills, agents;
  for (const framework::ContentPath& t : targets) {
    if (t.Adapter != kTarget) continue;
    if (t.Kind == "skill") skills = t.Path;
    if (t.Kind == "agents_md") agents = t.Path;
  }
  std::vector<framework::Write> out;
  if (!skills.empty()) {
    for (const framework::KitSkill& sk : content.Skills) {
      // The name becomes a path component below.
      if (!SafeLeafName(sk.Name)) continue;
      out.push_back({pathx::Join({skills, sk.Name, "SKILL.md"}), sk.Content, 0600, false});
    }
  }
  if (!agents.empty() && !strutil::TrimSpace(content.AgentsMDContent).empty())
    out.push_back({agents, BuildOMPAgentsMDSection(content.KitName, content.AgentsMDContent),
                   0600, true});
  return out;
}

}  // namespace zv::omp
