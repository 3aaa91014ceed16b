#include "commands/kitcmd/coexistence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "adapters/adapter/homes.h"
#include "adapters/adapter/skills.h"
#include "adapters/codex/outputs.h"
#include "adapters/pi/exclusions.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/kitcmd/installmarker.h"
#include "commands/kitcmd/paths.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool SkillPresentIn(const std::string& root, const std::string& skill) {
  const std::string dir = PiPortableSkillDirName(skill);
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(pathx::Join({root, dir, "SKILL.md"})), ec);
}

bool AnySkillPresentIn(const std::string& root, const std::vector<std::string>& skills) {
  return std::any_of(skills.begin(), skills.end(),
                     [&](const std::string& s) { return SkillPresentIn(root, s); });
}

std::string ExtensionName(const std::string& kit) {
  return std::string(pi::kExtensionPrefix) + kit;
}

}  // namespace

std::string PiPortableSkillDirName(std::string_view skill) {
  const std::string name = adapter::CanonicalSkillName(strutil::TrimSpace(skill));
  if (name.empty()) return "";
  if (name.rfind("zv-", 0) == 0) return name;
  return "zv-" + name;
}

bool IsCoexistenceUserHome(const std::string& path) {
  auto home = UserHome();
  if (!home.ok() || strutil::TrimSpace(home.value()).empty()) return false;
  std::error_code ec;
  const bool same = fs::equivalent(fs::path(home.value()), fs::path(path), ec);
  return !ec && same;
}

std::string ResolvePiCoexistenceProjectDir(const std::string& base_dir) {
  std::string dir(strutil::TrimSpace(base_dir));
  std::error_code ec;
  if (dir.empty()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return "";
    dir = cwd.string();
  }
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return "";
  const std::string cleaned = pathx::Clean(abs.string());
  if (IsCoexistenceUserHome(cleaned)) return "";
  return cleaned;
}

std::string ProjectOverlappingAgentsSkillsRoot(const std::string& project,
                                               const std::vector<std::string>& skills) {
  if (strutil::TrimSpace(project).empty()) return "";
  const std::string root = pathx::Join({project, ".agents", "skills"});
  return AnySkillPresentIn(root, skills) ? root : "";
}

bool PiProjectMarkerExists(const std::string& project, const std::string& kit) {
  if (strutil::TrimSpace(project).empty() || strutil::TrimSpace(kit).empty()) return false;
  return HasRefreshInstallMarker(pathx::Join({project, ".pi", "extensions", ExtensionName(kit)}),
                                 "pi");
}

bool PiGlobalMarkerExists(const std::string& kit) {
  if (strutil::TrimSpace(kit).empty()) return false;
  auto profile = pi::ActiveCodingAgentDir();
  if (!profile.ok()) return false;
  return HasRefreshInstallMarker(pathx::Join({profile.value(), "extensions", ExtensionName(kit)}),
                                 "pi");
}

std::vector<std::string> CollectPiInstallCoexistenceWarnings(const std::string& kit, bool global,
                                                             const std::string& base_dir,
                                                             const std::vector<std::string>& skills) {
  std::vector<std::string> out;
  const std::string project = ResolvePiCoexistenceProjectDir(base_dir);
  if (global) {
    if (PiProjectMarkerExists(project, kit)) {
      out.push_back("the same kit is also installed in the Pi project at " + project +
                    "; project and global skills/rules/agents may both load there");
    }
    return out;
  }
  if (PiGlobalMarkerExists(kit)) {
    out.push_back(
        "the same kit is also installed in the active Pi coding-agent profile; project and "
        "global skills/rules/agents may both load");
  }
  const std::string root = ProjectOverlappingAgentsSkillsRoot(project, skills);
  if (!root.empty()) {
    out.push_back("Pi project skills in .pi/skills shadow the Codex copies of the same name in " +
                  root + " when Pi runs in this trusted project; Pi uses its own copy");
  }
  return out;
}

std::vector<std::string> CollectOMPInstallCoexistenceWarnings(
    bool global, const std::string& base_dir, const std::vector<std::string>& skills) {
  if (global) return {};
  const std::string root =
      ProjectOverlappingAgentsSkillsRoot(ResolvePiCoexistenceProjectDir(base_dir), skills);
  if (root.empty()) return {};
  return {"OMP project skills in .omp/skills shadow the Codex copies of the same name in " + root +
          " when OMP runs in this project; OMP uses its own copy"};
}

std::vector<std::string> CollectOpenCodeInstallCoexistenceWarnings(
    bool global, const std::string& base_dir, const std::vector<std::string>& skills) {
  if (global) return {};
  const std::string project = ResolvePiCoexistenceProjectDir(base_dir);
  if (project.empty()) return {};
  std::vector<std::string> out;
  for (const char* rel : {".claude/skills", ".agents/skills"}) {
    const std::string root = pathx::Join({project, rel});
    if (AnySkillPresentIn(root, skills)) {
      out.push_back("OpenCode also loads project skills from " + root +
                    "; skills with the same name as .opencode/skills copies are offered twice "
                    "in OpenCode sessions");
    }
  }
  return out;
}

bool CodexProjectPiShadowApplies(bool global, const std::vector<std::string>& targets,
                                 const std::vector<std::string>& companions) {
  return !global && Has(targets, "codex") && !Has(targets, "pi") && !Has(companions, "pi");
}

std::vector<std::string> CollectCodexProjectPiShadowWarnings(
    const std::string& kit, const std::string& base_dir, const std::vector<std::string>& skills) {
  // Pi reads the project's shared root whatever it holds, so the skill
  // files themselves are not looked at.
  if (skills.empty()) return {};
  const std::string project = ResolvePiCoexistenceProjectDir(base_dir);
  if (project.empty() || !PiGlobalMarkerExists(kit) || PiProjectMarkerExists(project, kit))
    return {};
  return {"the same kit is installed in the global Pi profile, and Pi loads " +
          pathx::Join({project, ".agents", "skills"}) +
          " before that profile, so Pi uses these Codex copies of the kit's skills when it runs "
          "in this trusted project; to keep Pi's own copies here, run `zv kit init " +
          kit +
          " --target pi` in this project, which also adds the kit's Pi hooks, rules and agents "
          "there"};
}

std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& companions,
                                                    const std::vector<std::string>& skills) {
  std::vector<std::string> out;
  auto append = [&out](std::vector<std::string> more) {
    for (std::string& w : more) out.push_back(std::move(w));
  };
  if (Has(targets, "pi")) append(CollectPiInstallCoexistenceWarnings(kit, global, base_dir, skills));
  if (Has(targets, "omp")) append(CollectOMPInstallCoexistenceWarnings(global, base_dir, skills));
  if (Has(targets, "opencode"))
    append(CollectOpenCodeInstallCoexistenceWarnings(global, base_dir, skills));
  if (CodexProjectPiShadowApplies(global, targets, companions))
    append(CollectCodexProjectPiShadowWarnings(kit, base_dir, skills));
  return out;
}

}  // namespace zv::kitcmd

namespace zv::kitcmd {

PiExclusionReconcileResult ReconcilePiAgentsSkillExclusions(
    const pi::BeforeMutation& prepare, const pi::AfterMutation& register_write) {
  PiExclusionReconcileResult out;
  auto not_reconciled = [](const Error& e) {
    return "pi: duplicate skill exclusions not reconciled: " + e.Message();
  };
  auto root = codex::ResolveNativeSkillsRoot(true, "", false);
  if (!root.ok()) return {"", {}, {not_reconciled(root.error())}};
  auto home = adapter::ResolveZolvaneHome("");
  if (!home.ok()) return {"", {}, {not_reconciled(home.error())}};
  auto r = pi::ReconcileAgentsSkillExclusions(
      root.value(), pathx::Join({home.value(), "pi-agents-skill-exclusions.json"}), prepare,
      register_write);
  if (!r.ok()) return {"", {}, {not_reconciled(r.error())}};
  out.warnings = r->warnings;
  if (r->added > 0) {
    out.notices.push_back(fmt::format(
        "pi: excluded {} duplicate Zolvane skill(s) under {} in {}; Pi keeps its own copies and no "
        "longer reports them as skill conflicts",
        r->added, root.value(), r->settingsPath));
  }
  if (r->removed > 0) {
    out.notices.push_back(
        fmt::format("pi: removed {} Zolvane skill exclusion(s) that no longer apply from {}",
                    r->removed, r->settingsPath));
  }
  if (r->added > 0 || r->removed > 0) out.changedSettingsPath = r->settingsPath;
  return out;
}

}  // namespace zv::kitcmd
