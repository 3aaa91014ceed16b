/*
 * Probes a fixed set of paths under a project folder and collects the hits in a Builder, which
 * Detect finally flattens into sorted lists. Each probe reports a runtime through Surface, and
 * probes that find a kit also record it through Install. The order of the probes matters, because
 * Surface keeps the first non-empty path given for a runtime.
 */
#include "core/projects/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::projects {
namespace {

// Formerly isFile.
bool IsFile(const std::string& p) {
  // stat follows links, so a link to a file counts and a dangling one does not. Whatever exists
  // and is no folder passes.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Formerly `isDir`.
bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sub-folders of dir (links followed), by name; none when unlistable.
std::vector<std::string> Subdirs(const std::string& dir) {
  std::vector<std::string> out;
  auto names = fsutil::ListDirNames(dir, {.by_name = true, .keep_partial = true});
  if (!names.ok()) return out;
  for (std::string& name : *names)
    if (IsFolder(pathx::Join({dir, name}))) out.push_back(std::move(name));
  return out;
}

// Gathers signals while Detect probes. The map and set give sorted, unique runtimes and kit ids,
// while installs keeps one entry for each place a kit was found.
struct Builder {
  std::map<std::string, RuntimeSurface> surfaces;
  std::set<std::string> kits;
  std::vector<KitInstall> installs;

  // A later signal fills only what is still empty.
  void Surface(const std::string& runtime, const std::string& settings, const std::string& install) {
    // The lookup creates an empty surface on a runtime's first signal, so callers need not
    // register runtimes beforehand.
    RuntimeSurface& s = surfaces[runtime];
    s.Runtime = runtime;
    if (s.SettingsPath.empty()) s.SettingsPath = settings;
    if (s.InstallPath.empty()) s.InstallPath = install;
  }
  // Formerly install.
  void Install(KitInstall k) {
    kits.insert(k.KitID);
    installs.push_back(std::move(k));
  }
};

}  // namespace

Detection Detect(const std::string& root) {
  Builder b;
  auto at = [&](std::string_view rel) { return pathx::Join({root, rel}); };
  if (IsFile(at(".claude/settings.json"))) b.Surface(std::string(runtimeinfo::kClaudeCode), ".claude/settings.json", "");
  if (IsFile(at(".codex/config.toml")))
    b.Surface(std::string(runtimeinfo::kCodex), ".codex/config.toml", "");
  for (const std::string& name : Subdirs(at(".claude/plugins"))) {
    if (name == ".claude-plugin") continue;
    if (!IsFile(at(".claude/plugins/" + name + "/.claude-plugin/plugin.json"))) continue;
    // The id loses the prefix but the recorded path keeps it: folder zv-docs gives kit docs at
    // .claude/plugins/zv-docs. A kit that is also found as an adapter then shares one id but has
    // two installs.
    std::string id = strutil::HasPrefix(name, "zv-") ? name.substr(3) : name;
    b.Surface(std::string(runtimeinfo::kClaudeCode), "", ".claude/plugins");
    b.Install({id, std::string(runtimeinfo::kClaudeCode), ".claude/plugins/" + name});
  }
  for (const std::string& name : Subdirs(at(".zolvane/adapters/claude-code"))) {
    if (!IsFile(at(".zolvane/adapters/claude-code/" + name + "/.zolvane/install-manifest.json")))
      continue;
    // The install path .claude takes effect only if the plugin loop above found nothing, since
    // that loop has already set .claude/plugins.
    b.Surface(std::string(runtimeinfo::kClaudeCode), ".claude/settings.json", ".claude");
    b.Install({name, std::string(runtimeinfo::kClaudeCode), ".zolvane/adapters/" + std::string(runtimeinfo::kClaudeCode) + "/" + name});
  }
  for (const std::string& name : Subdirs(at(".agents/skills"))) {
    const std::string kit = at(".agents/skills/" + name);
    // A kit counts only with a SKILL.md exactly one folder down, as in
    // .agents/skills/kit/skill/SKILL.md. One lying directly in the kit folder is not enough.
    bool has_skill = false;
    for (const std::string& skill : Subdirs(kit))
      if (IsFile(pathx::Join({kit, skill, "SKILL.md"}))) has_skill = true;
    if (!has_skill) continue;
    b.Surface(std::string(runtimeinfo::kCodex), "", ".agents/skills");
    b.Install({name, std::string(runtimeinfo::kCodex), ".agents/skills/" + name});
  }
  // Comes after the skills loop, so the marketplace file becomes the Codex install path only when
  // no skill kit was found.
  if (IsFile(at(".agents/plugins/marketplace.json")))
    b.Surface(std::string(runtimeinfo::kCodex), "", ".agents/plugins/marketplace.json");

  Detection d;
  d.KitIDs.assign(b.kits.begin(), b.kits.end());
  for (auto& [runtime, s] : b.surfaces) d.Surfaces.push_back(std::move(s));
  d.Installs = std::move(b.installs);
  std::sort(d.Installs.begin(), d.Installs.end(), [](const KitInstall& x, const KitInstall& y) {
    return x.Runtime + x.KitID + x.Path < y.Runtime + y.KitID + y.Path;
  });
  return d;
}

}  // namespace zv::projects
