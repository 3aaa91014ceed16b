// Where the drift check looks: the plugin roots, the project's native
// lifecycle folder, and the targets below them.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "kits/kitaudit/kitaudit.h"
#include "core/kitsource/local_fs.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/backups/util.h"

namespace zv::kitaudit {

namespace {

std::string Env(const char* name) {
  return env::Get(name);
}

// A path that does not fit the 4096-byte buffer makes getcwd fail, and that errno comes back as
// the error instead of a cut path.
Result<std::string> WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::Errno(errno);
  return std::string(buf);
}

// An empty project_dir stands for the working directory. The result goes through AbsPath either
// way, so a relative argument such as "app" is turned into a full path before a root is built from
// it.
Result<std::string> ProjectDir(const std::string& project_dir) {
  std::string dir = project_dir;
  if (dir.empty()) {
    auto wd = WorkingDir();
    if (!wd.ok()) return Errorf("audit: cannot determine current project: {}", wd.error());
    dir = *wd;
  }
  auto abs = framework::AbsPath(dir);
  if (!abs.ok()) return Errorf("audit: resolve project directory: {}", abs.error());
  return *abs;
}

// A path that can't be statted counts as no folder, so the sweeps below pass over it without an
// error.
bool IsDir(const std::string& path) {
  auto fi = fsutil::Stat(path);
  return fi.ok() && fi->IsDir();
}

}  // namespace

// The first non-empty setting wins: ZOLVANE_PLUGIN_DIR is taken as it stands, while
// ZOLVANE_CLAUDE_HOME gets "plugins" appended, so "/srv/c" gives "/srv/c/plugins". A variable set
// to the empty string falls through to the next one.
Result<std::string> ResolvePluginRoot() {
  if (std::string dir = Env("ZOLVANE_PLUGIN_DIR"); !dir.empty()) return dir;
  if (std::string claude = Env("ZOLVANE_CLAUDE_HOME"); !claude.empty())
    return pathx::Join({claude, "plugins"});
  std::string home = Env("HOME");
  if (home.empty()) home = Env("USERPROFILE");
  if (home.empty()) {
    return Errorf("audit: cannot determine home directory: {}",
                  Error::New("neither $HOME nor $USERPROFILE is set"));
  }
  return pathx::Join({home, ".claude", "plugins"});
}

Result<std::string> ResolveProjectPluginRoot(const std::string& project_dir) {
  return ProjectDir(project_dir);
}

Result<std::string> ResolveProjectNativeLifecycleRoot(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, ProjectDir(project_dir));
  // Links are resolved before the lifecycle path is appended, so the root is built on the
  // project's real location and not on the link it was reached by.
  auto canonical = kitsource::EvalSymlinks(abs);
  if (!canonical.ok())
    return Errorf("audit: resolve canonical project directory: {}", canonical.error());
  return pathx::Join({*canonical, ".zolvane", "adapters", runtimeinfo::kClaudeCode});
}

Result<std::vector<Target>> AuditTargets(const std::string& root, const std::string& kit) {
  // A named kit becomes a target without a look at the disk: "torvik" gives "zv-torvik" below
  // root. AuditKit then copes with a folder that is missing or is not ours.
  if (!kit.empty()) {
    std::string name = "zv-" + kit;
    return std::vector<Target>{{name, pathx::Join({root, name})}};
  }
  std::vector<Target> out;
  auto names = backups::SortedDirNames(root);
  if (!names.ok()) {
    // A plugin root that does not exist means nothing is installed, which is an empty result and
    // no failure.
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("audit: read plugin root: {}", names.error());
  }
  for (const std::string& name : *names) {
    std::string dir = pathx::Join({root, name});
    // Other tools' plugins may share this root, so only folders whose plugin.json proves ownership
    // are kept. A folder that fails the test is audited only when its kit is named.
    if (IsDir(dir) && IsZolvanePlugin(name, dir)) out.push_back({name, dir});
  }
  return out;
}

Result<std::vector<Target>> AuditNativeTargets(const std::string& root, const std::string& kit) {
  // Native folders carry the bare kit name, without the "zv-" prefix of plugin folders.
  if (!kit.empty()) return std::vector<Target>{{kit, pathx::Join({root, kit})}};
  std::vector<Target> out;
  auto names = backups::SortedDirNames(root);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("audit: read project-native lifecycle root: {}", names.error());
  }
  for (const std::string& name : *names) {
    std::string dir = pathx::Join({root, name});
    if (!IsDir(dir)) continue;
    // Lstat looks at the entry itself, so a link in place of the manifest does not make the folder
    // a target.
    auto manifest = fsutil::Lstat(pathx::Join({dir, ".zolvane", "install-manifest.json"}));
    if (manifest.ok() && manifest->IsRegular()) out.push_back({name, dir});
  }
  return out;
}

// The first target that returns an error ends the whole audit, and the results gathered so far are
// dropped. Findings about a kit's content travel inside KitAudit instead, so they don't stop the
// others.
Result<AuditResult> RunAudit(const std::string& kit, bool strict, bool plugin_mode,
                             const std::string& project_dir) {
  AuditResult r;
  bool native = !project_dir.empty() && !plugin_mode;
  r.InstallMode = native ? "native" : "plugin";
  // User scope needs both an empty project_dir and plugin_mode off. With plugin_mode on and no
  // project_dir the scope is "project", and ProjectDir falls back to the working directory.
  r.Scope = project_dir.empty() && !plugin_mode ? "user" : "project";
  if (native) {
    ZV_ASSIGN_OR_RETURN(std::string root, ResolveProjectNativeLifecycleRoot(project_dir));
    ZV_ASSIGN_OR_RETURN(std::vector<Target> targets, AuditNativeTargets(root, kit));
    for (const Target& t : targets) {
      ZV_ASSIGN_OR_RETURN(KitAudit ka, AuditNativeKit(t.Name, t.Dir, strict));
      r.Kits.push_back(std::move(ka));
    }
    return r;
  }
  std::string root;
  if (r.Scope == "user") {
    ZV_ASSIGN_OR_RETURN(root, ResolvePluginRoot());
  } else {
    ZV_ASSIGN_OR_RETURN(root, ResolveProjectPluginRoot(project_dir));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Target> targets, AuditTargets(root, kit));
  for (const Target& t : targets) {
    ZV_ASSIGN_OR_RETURN(KitAudit ka, AuditKit(t.Name, t.Dir, strict));
    r.Kits.push_back(std::move(ka));
  }
  return r;
}

}  // namespace zv::kitaudit
