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
#include "commands/assetscmd/assetscmd.h"
#include "core/skillloader/parser.h"

namespace zv::skillscmd {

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
  skillscmd::Runtime Runtime;
  bool Installed = false;

  assetscmd::Ref Ref() const { return {Kit, Name}; }
  std::string SummaryLine() const;
  std::vector<std::string> DetailLines() const;
  assetscmd::AssetRow AssetRow() const;
  json::Value JSONValue() const;
};

// The SKILL.md front matter members the catalog reads.
struct frontmatter {
  std::string Description;
  std::vector<std::string> Keywords;
};
// Only the first 64 KiB count; never fails (no front matter: both empty).
frontmatter parseFrontmatter(std::string_view bytes);

struct Resolver {
  std::string KitsDir;      // <KitsDir>/<kit>/skills/<skill>/
  std::string InstallRoot;  // <InstallRoot>/<kit>/skills/<skill>/
};

// KitsDir from ZOLVANE_KITS_DIR (else ./kits), InstallRoot the Claude Code
// plugins root; "skills: cannot determine the plugin root: %w" without one.
Result<Resolver> NewResolverFromEnv();

// What a removal would delete, in deletion order.
struct RemovePlan {
  assetscmd::Ref Ref;
  bool NotInstalled = false;
  std::vector<std::string> Paths;
};

// The optional ability of a service to preview a removal.
class RemovePlanner {
 public:
  virtual ~RemovePlanner() = default;
  virtual Result<RemovePlan> PlanRemove(const ctx::Context& ctx, const assetscmd::Ref& ref) = 0;
};

}  // namespace zv::skillscmd
