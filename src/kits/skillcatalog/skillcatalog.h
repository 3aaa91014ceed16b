// The local skill catalog: the skills the kits of a local kits directory
// offer ("available") and the skills copied into the install root
// ("installed"), each row built from its skill.yaml and SKILL.md front
// matter. It is the service behind the local face of `zv skills`; it keeps
// no state, reads the disk on every call and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skillloader/parser.h"
#include "kits/kitassets/kitassets.h"

namespace zv::skillcatalog {

struct Runtime {
  bool HasPython = false;
  bool HasNode = false;
  std::vector<std::string> Pkgs;  // Python packages, then Node packages
};

// One catalog row.
struct Skill {
  std::string Kit;
  std::string Name;  // the folder name; an available one without "zv-"
  std::string Version;
  std::string Description;
  std::vector<std::string> Tags;
  skillcatalog::Runtime Runtime;
  bool Installed = false;

  kitassets::Ref Ref() const { return {Kit, Name}; }
  std::string SummaryLine() const;
  std::vector<std::string> DetailLines() const;
  kitassets::AssetRow AssetRow() const;
  json::Value JSONValue() const;
};

// The SKILL.md front matter members the catalog reads.
struct frontmatter {
  std::string Description;
  std::vector<std::string> Keywords;
};
// Only the first 64 KiB count; never fails (no front matter: both empty).
frontmatter ParseFrontmatter(std::string_view bytes);

struct Resolver {
  std::string KitsDir;      // <KitsDir>/<kit>/skills/<skill>/
  std::string InstallRoot;  // <InstallRoot>/<kit>/skills/<skill>/
};

// KitsDir from ZOLVANE_KITS_DIR (else ./kits), InstallRoot the Claude Code
// plugins root; "skills: cannot determine the plugin root: %w" without one.
Result<Resolver> NewResolverFromEnv();

// What a removal would delete, in deletion order.
struct RemovePlan {
  kitassets::Ref Ref;
  bool NotInstalled = false;
  std::vector<std::string> Paths;
};

// The optional ability of a service to preview a removal.
class RemovePlanner {
 public:
  virtual ~RemovePlanner() = default;
  virtual Result<RemovePlan> PlanRemove(const ctx::Context& ctx, const kitassets::Ref& ref) = 0;
};

// The local catalog as the asset service of the generic commands, with the
// removal preview besides.
class Service : public kitassets::Service<Skill>, public RemovePlanner {
 public:
  explicit Service(skillcatalog::Resolver resolver) : Resolver(std::move(resolver)) {}
  Result<std::vector<Skill>> List(const ctx::Context& ctx,
                                  const kitassets::Filter& filter) override;
  Result<Skill> Show(const ctx::Context& ctx, const kitassets::Ref& ref) override;
  Result<std::pair<Skill, kitassets::InstallReport>> Install(
      const ctx::Context& ctx, const kitassets::Ref& ref,
      const kitassets::InstallOptions& opts) override;
  Result<kitassets::RemoveResult> Remove(const ctx::Context& ctx,
                                         const kitassets::Ref& ref) override;
  Result<std::vector<Skill>> Search(const ctx::Context& ctx, std::string_view query) override;
  Result<RemovePlan> PlanRemove(const ctx::Context& ctx, const kitassets::Ref& ref) override;

  skillcatalog::Resolver Resolver;
};

// The steps the service is made of, shared by listing, install and remove.
// One side of the catalog, sorted by "<kit>/<name>"; kit empty: every kit.
Result<std::vector<Skill>> ListAvailable(const Resolver& r, const std::string& kit);
Result<std::vector<Skill>> ListInstalled(const Resolver& r, const std::string& kit);
// One row from a skill folder; none when "<kit>/<name>" is no asset reference.
std::optional<Skill> LoadSkill(const std::string& kit, const std::string& name,
                               const std::string& folder, bool installed);
std::optional<Skill> LookupInstalled(const Resolver& r, const std::string& kit,
                                     const std::string& name);
// The available folder: the name itself, else "zv-" and the name. The kit,
// its skills folder and the skill folder must each be a real folder, not a
// link: a link in the kits folder (an untrusted checkout's ./kits) could
// name any folder the user can read, and the listing does not show it.
std::optional<std::string> AvailableSkillDir(const Resolver& r, const std::string& kit,
                                             const std::string& name);
// The first link among those folders that kept availableSkillDir from
// answering, for the refusal to name; empty when there is none.
std::string LinkedSkillDir(const Resolver& r, const std::string& kit, const std::string& name);
std::optional<Skill> LookupAvailable(const Resolver& r, const std::string& kit,
                                     const std::string& name);
// The folder's skill.yaml read strictly; none when absent or refused.
std::optional<skillloader::Skill> LoadSkillManifest(const std::string& folder);
// <InstallRoot>/<kit>/skills/<asset>.
std::string InstalledSkillDir(const Resolver& r, const kitassets::Ref& ref);

}  // namespace zv::skillcatalog
