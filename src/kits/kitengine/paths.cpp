#include "kits/kitengine/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

Result<PluginRow> PluginRowOf(std::span<const std::string> targets) {
  auto rows = framework::RowsOffering(&framework::Behaviour::plugin_delivery, targets);
  if (rows.empty()) rows = framework::RowsOffering(&framework::Behaviour::plugin_delivery);
  if (rows.empty()) return Error::New("no runtime takes a kit as its plugin");
  return rows.front();
}

std::string PluginRowId(std::span<const std::string> targets) {
  auto row = PluginRowOf(targets);
  return row.ok() ? std::string(row->Id) : std::string();
}

namespace {

// The plugin folder of kit, named by the row that takes plugins.
Result<std::string> PluginFolder(const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf());
  return row.Caps->PluginFolderName(kit);
}

}  // namespace

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  return env::Get(name);
}

// Missing, or below a file: either way nothing is there yet, and the walk up
// to the nearest existing ancestor decides.
bool Absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Result<std::string> WorkingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) {
    return Errorf("install_path: cannot determine working directory: {}",
                  Error::New(ec.message()));
  }
  return p.string();
}

}  // namespace

const Error& ErrEmptyKitName() {
  static const Error e = Error::Sentinel("install_path: kit name must not be empty");
  return e;
}

std::string_view CurrentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Result<std::string> UserHome() {
  std::string home = Env("HOME");
  if (home.empty()) home = Env("USERPROFILE");
  if (home.empty()) {
    return Errorf("install_path: cannot determine home directory: {}",
                  Error::New("$HOME is not defined"));
  }
  return home;
}

bool ContainsParentTraversal(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const std::string& seg : strutil::Split(p, "/")) {
    if (seg == "..") return true;
  }
  return false;
}

Result<std::string> CanonicalExistingPluginDir(const std::string& dir) {
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (ec) {
    return Errorf("resolve plugin root {}: {}", strutil::Quote(dir), Error::New(ec.message()));
  }
  fs::file_status st = fs::status(resolved, ec);
  if (ec) {
    return Errorf("inspect resolved plugin root {}: {}", strutil::Quote(resolved.string()),
                  Error::New(ec.message()));
  }
  if (!fs::is_directory(st)) {
    return Error::New(fmt::format("plugin root is not a directory: {}", strutil::Quote(dir)));
  }
  return pathx::Clean(resolved.string());
}

Result<std::string> CanonicalInstallPluginRoot(const std::string& root, bool refuse_link) {
  if (!pathx::IsAbs(root)) {
    return Error::New(fmt::format("plugin root must be absolute: {}", strutil::Quote(root)));
  }
  if (ContainsParentTraversal(root)) {
    return Error::New(
        fmt::format("plugin root traversal is not allowed: {}", strutil::Quote(root)));
  }
  std::string clean = pathx::Clean(root);
  std::error_code ec;
  fs::file_status ls = fs::symlink_status(clean, ec);
  if (!ec && fs::exists(ls)) {
    if (refuse_link && fs::is_symlink(ls)) {
      return Error::New(fmt::format("plugin root must not itself be a symlink or junction: {}",
                                    strutil::Quote(root)));
    }
    return CanonicalExistingPluginDir(clean);
  }
  if (ec && !Absent(ec)) {
    return Errorf("inspect plugin root {}: {}", strutil::Quote(clean), Error::New(ec.message()));
  }
  std::vector<std::string> missing;
  std::string cur = clean;
  for (;;) {
    std::string parent = pathx::Dir(cur);
    missing.push_back(pathx::Base(cur));
    if (parent == cur) break;
    cur = parent;
    std::error_code aec;
    fs::file_status as = fs::symlink_status(cur, aec);
    if (aec && !Absent(aec)) {
      return Errorf("inspect plugin root ancestor {}: {}", strutil::Quote(cur),
                    Error::New(aec.message()));
    }
    if (!aec && fs::exists(as)) {
      Result<std::string> canon = CanonicalExistingPluginDir(cur);
      if (!canon.ok()) return canon.error();
      std::vector<std::string> parts = {canon.value()};
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) parts.push_back(*it);
      return pathx::Clean(pathx::JoinAll(parts));
    }
  }
  return Error::New(
      fmt::format("resolve plugin root {}: no existing ancestor", strutil::Quote(clean)));
}

std::string ResolveInstallPathFromPaths(const std::string& kit, const std::string& user_home,
                                        const std::string& plugin_root) {
  std::string root = plugin_root.empty() ? framework::UserPluginsRoot(user_home) : plugin_root;
  auto folder = PluginFolder(kit);
  return pathx::Join({root, folder.ok() ? *folder : kit});
}

Result<std::string> ResolveInstallPath(const std::string& kit) {
  if (kit.empty()) return ErrEmptyKitName();
  std::string root = Env("ZOLVANE_PLUGIN_DIR");
  bool from_env = !root.empty();
  if (!from_env) {
    Result<std::string> home = UserHome();
    if (!home.ok()) return home.error();
    // The Claude home's plugins folder, the root the Claude Code adapter
    // registers and activates the plugin in: a user who moved the Claude
    // home (ZOLVANE_CLAUDE_HOME) gets the plugin inside it, not in
    // ~/.claude, where the adapter would refuse it as a foreign root.
    Result<std::string> claude = framework::ResolveClaudeHome("");
    root = claude.ok() ? pathx::Join({claude.value(), "plugins"})
                       : framework::UserPluginsRoot(home.value());
  }
  Result<std::string> canon = CanonicalInstallPluginRoot(root, from_env);
  if (!canon.ok()) return Errorf("install_path: resolve plugin root: {}", canon.error());
  ZV_ASSIGN_OR_RETURN(std::string folder, PluginFolder(kit));
  return pathx::Join({pathx::Clean(root), folder});
}

Result<std::string> ResolveCanonicalInstallPath(const std::string& kit) {
  Result<std::string> p = ResolveInstallPath(kit);
  if (!p.ok()) return p.error();
  Result<std::string> parent = CanonicalInstallPluginRoot(pathx::Dir(p.value()), false);
  if (!parent.ok()) return Errorf("install_path: canonicalize plugin root: {}", parent.error());
  return pathx::Join({parent.value(), pathx::Base(p.value())});
}

namespace {

std::string AdaptersDirFromPaths(const std::string& user_home, const std::string& product_home) {
  std::string home = product_home.empty() ? pathx::Join({user_home, ".zolvane"}) : product_home;
  return pathx::Join({home, "adapters"});
}

}  // namespace

Result<std::string> ResolveUserAdaptersDir() {
  ZV_ASSIGN_OR_RETURN(std::string home, UserHome());
  return AdaptersDirFromPaths(home, Env("ZOLVANE_HOME"));
}

Result<std::string> ResolveAdapterInstallPathFromPaths(const std::string& kit,
                                                       const std::string& runtime, bool global,
                                                       const std::string& project,
                                                       const std::string& user_home,
                                                       const std::string& product_home) {
  if (kit.empty()) return ErrEmptyKitName();
  std::string rt = runtime.empty() ? std::string(runtimeinfo::DefaultTarget()) : runtime;
  if (global) return pathx::Join({AdaptersDirFromPaths(user_home, product_home), rt, kit});
  std::string base = project;
  if (base.empty()) {
    Result<std::string> wd = WorkingDir();
    if (!wd.ok()) return wd.error();
    base = wd.value();
  }
  const auto* plugin = framework::BehaviourOf(rt).plugin_delivery;
  return pathx::Join({base, plugin != nullptr ? plugin->PluginFolderName(kit) : kit});
}

Result<std::string> ResolveAdapterInstallPath(const std::string& kit, const std::string& runtime,
                                              bool global, const std::string& project) {
  if (kit.empty()) return ErrEmptyKitName();
  std::string user_home;
  if (global) {
    Result<std::string> home = UserHome();
    if (!home.ok()) return home.error();
    user_home = home.value();
  }
  return ResolveAdapterInstallPathFromPaths(kit, runtime, global, project, user_home,
                                            Env("ZOLVANE_HOME"));
}

std::string ResolveProjectAdapterLifecyclePath(const std::string& project,
                                               const std::string& runtime, const std::string& kit) {
  return pathx::Join({project, ".zolvane", "adapters", runtime, kit});
}

Result<std::string> ResolveBuildDir(const std::string& kit) {
  if (kit.empty()) return ErrEmptyKitName();
  Result<std::string> wd = WorkingDir();
  if (!wd.ok()) return wd.error();
  ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf());
  return pathx::Join(
      {wd.value(), std::string(row.Caps->PluginBuildFolder), row.Caps->PluginFolderName(kit)});
}

// An install lands in the folder the user stands in, not the nearest marked
// project above it (platform/projectroot's rule): a subfolder of a
// repository may be a project of its own, and the installs, refreshes and
// uninstalls of a kit must agree on that folder without a marker to find.
Result<std::string> ResolveInstallProjectDir(const std::string& project) {
  if (!project.empty()) return pathx::Clean(project);
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return Errorf("install destination: resolve project: {}", Error::New(ec.message()));
  return pathx::Clean(p.string());
}

Result<runtimeinfo::Destination> ResolveInstallDestination(const std::vector<std::string>& targets,
                                                           bool global, bool build_only,
                                                           bool plugin_mode) {
  if (plugin_mode && build_only) return Error::New("plugin mode applies only to installs");
  // The destination is the route of the rows it places, those that take
  // plugins; a run without one of them has none.
  const bool placed = framework::AnyOffers(&framework::Behaviour::plugin_delivery, targets);
  if (plugin_mode && !placed) {
    return Error::New("plugin mode requires the claude-code target");
  }
  using runtimeinfo::Destination;
  if (build_only) return Destination::kBuild;
  if (!placed) return Destination::kNone;
  return Destination{plugin_mode ? runtimeinfo::Delivery::kPlugin : runtimeinfo::Delivery::kNative,
                     global ? runtimeinfo::Scope::kUser : runtimeinfo::Scope::kProject};
}

Result<std::pair<std::string, std::string>> ResolveInstallRoots(
    const std::string& kit, const std::string& runtime, runtimeinfo::Destination destination,
    const std::string& project) {
  using Roots = std::pair<std::string, std::string>;
  if (kit.empty()) return ErrEmptyKitName();
  Result<std::string> proj = ResolveInstallProjectDir(project);
  if (!proj.ok()) return proj.error();
  const std::string& p = proj.value();
  // A routed destination's native roots are the runtime's own: its home,
  // its lifecycle folders.
  if (destination.IsNative() && destination.IsUserWide()) {
    const auto runtime_home = framework::BehaviourOf(runtime).runtime_home;
    if (runtime_home == nullptr)
      return Error::New(fmt::format("install destination: runtime {} names no home",
                                    strutil::Quote(runtime)));
    Result<std::string> home = runtime_home();
    if (!home.ok()) return home.error();
    Result<std::string> life = ResolveAdapterInstallPath(kit, runtime, true, "");
    if (!life.ok()) return life.error();
    return Roots{home.value(), life.value()};
  }
  if (destination.IsPlugin() && destination.IsUserWide()) {
    Result<std::string> path = ResolveCanonicalInstallPath(kit);
    if (!path.ok()) return path.error();
    return Roots{path.value(), path.value()};
  }
  if (destination.IsNative() && destination.IsProject()) {
    return Roots{pathx::Join({p, framework::kHomeFolder}),
                 ResolveProjectAdapterLifecyclePath(p, runtime, kit)};
  }
  if (destination.IsPlugin() && destination.IsProject()) {
    ZV_ASSIGN_OR_RETURN(std::string folder, PluginFolder(kit));
    std::string dir = pathx::Join({p, folder});
    return Roots{dir, dir};
  }
  Result<std::string> dir = ResolveAdapterInstallPath(kit, runtime, false, p);
  if (!dir.ok()) return dir.error();
  return Roots{dir.value(), dir.value()};
}

Result<std::string> ResolveInstallPathWithBase(const std::string& kit,
                                               const std::vector<std::string>& targets, bool global,
                                               const std::string& base) {
  if (targets.size() == 1) return ResolveAdapterInstallPath(kit, targets[0], global, base);
  // Several targets share the folder of the first that takes plugins, else
  // of the default target (globally the first target's).
  const auto placed = framework::RowsOffering(&framework::Behaviour::plugin_delivery, targets);
  std::string first = !placed.empty()             ? std::string(placed.front().Id)
                      : global && !targets.empty() ? targets[0]
                                                   : std::string(runtimeinfo::DefaultTarget());
  return ResolveAdapterInstallPath(kit, first, global, base);
}

Error ValidateOutDirForOS(std::string_view os, std::string_view out) {
  if (os != "windows") return {};
  if (out.size() < 2 || out[1] != ':') return {};
  unsigned char c = static_cast<unsigned char>(out[0]);
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
  if (out.size() >= 3 && (out[2] == '\\' || out[2] == '/')) return {};
  std::string drive(out.substr(0, 2));
  return Error::New(fmt::format(
      "--out {} is drive-relative: Windows resolves it against the current directory on drive "
      "{}, not the drive root. If you typed backslashes in Git Bash or another POSIX shell, the "
      "shell removed them; quote the path (--out '{}\\...') or use forward slashes (--out {}/...)",
      strutil::Quote(out), drive, drive, drive));
}

}  // namespace zv::kitengine
