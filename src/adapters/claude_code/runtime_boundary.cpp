/*
 * Turns paths into checked absolute forms and detects when folders recorded earlier have been
 * replaced. Opening a boundary canonicalises its paths, records Lstat identities up to the
 * filesystem root and ends with a Validate; later Validate calls repeat the look-ups and compare.
 * The project side also holds an open root, so the folder that was opened and the folder now under
 * that name can be told apart. A mismatch comes back as a sentinel error, joined with its cause if
 * there is one, which DescribeRuntimeBoundaryChange recognises. Fenced puts such a check on both
 * sides of a CLI run.
 */
#include "adapters/claude_code/runtime_boundary.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "adapters/claude_code/installmodes.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

constexpr const char* kUnsafePath = "project runtime ownership: unsafe path {}";

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Works on the text alone apart from asking for the working directory: links are not resolved and
// the path need not exist. In /w, "a/../b" becomes /w/b, and an empty path becomes /w itself.
Result<std::string> AbsClean(std::string_view path) {
  std::string p(path);
  if (!pathx::IsAbs(p)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return fsutil::NewPathError("getwd", p, fsutil::Errno(errno));
    p = pathx::Join({cwd, p});
  }
  return pathx::Clean(p);
}

// Expects a cleaned path, where any climb is at the front. The slash is part of the test so that a
// plain name such as "..cache" is not taken for a climb.
bool IsParentPath(std::string_view rel) {
  return rel == ".." || (rel.size() >= 3 && rel.substr(0, 3) == "../");
}

std::string Slashes(std::string_view p) { return strutil::ReplaceAll(p, "\\", "/"); }

Error ChangedWith(const Error& sentinel, const Error& cause) {
  if (!cause) return sentinel;
  return JoinErrors(sentinel, cause);
}

// Resolves a path whose tail may not exist yet: the loop climbs to the nearest existing ancestor,
// resolves that, and puts the missing names back. If /l links to /data, a missing /l/a/b gives
// /data/a/b. require_dir is tested only when the full path exists, so a root yet to be created
// passes.
Result<std::string> CanonicalForm(std::string_view path, bool require_dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsoluteUserMutationPath(path));
  auto resolved = framework::RealPath(abs);
  if (resolved.ok()) {
    if (require_dir) {
      auto info = fsutil::Stat(*resolved);
      if (!info.ok()) return info.error();
      if (!info->IsDir()) return Error::New(fmt::format("path is not a directory: {}", *resolved));
    }
    return pathx::Clean(*resolved);
  }
  if (!fsutil::IsNotExist(resolved.error())) return resolved.error();
  std::string cur = abs;
  std::vector<std::string> missing;
  fsutil::FileInfo found;
  while (true) {
    // Lstat, unlike Stat, also stops the climb at a dangling link; RealPath below then fails on
    // it, instead of the link being treated as a missing name.
    auto info = fsutil::Lstat(cur);
    if (info.ok()) {
      found = *info;
      break;
    }
    if (!fsutil::IsNotExist(info.error())) return info.error();
    std::string parent = pathx::Dir(cur);
    if (parent == cur) return Error::New(fmt::format("no existing directory anchors {}", abs));
    missing.push_back(pathx::Base(cur));
    cur = parent;
  }
  if (!found.IsDir() && !found.IsSymlink())
    return Error::New(fmt::format("path ancestor is not a directory: {}", cur));
  ZV_ASSIGN_OR_RETURN(std::string base, framework::RealPath(cur));
  std::vector<std::string> parts{base};
  // The names were collected from the leaf upwards, so they are read backwards: {b, a} below /data
  // becomes /data/a/b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) parts.push_back(*it);
  return pathx::Clean(pathx::JoinAll(parts));
}

// The relative form of path below root, or empty when it is not strictly
// below it.
std::string BoundedRel(const std::string& root, const std::string& path) {
  // The comparison is by path component: /ab against /a gives "../ab", so a shared name prefix
  // does not count as being below.
  auto rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok() || *rel == "." || IsParentPath(*rel) || pathx::IsAbs(*rel)) return {};
  return *rel;
}

}  // namespace

const Error& ErrProjectRuntimeChanged() {
  static const Error e = Error::Sentinel(
      "project runtime ownership: project or ancestor changed during lifecycle operation");
  return e;
}


// ---- project scope ----

Result<std::string> CanonicalProjectRuntimeDir(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsClean(strutil::TrimSpace(project_dir)));
  auto resolved = framework::RealPath(abs);
  if (!resolved.ok()) {
    if (fsutil::IsNotExist(resolved.error())) return abs;
    return resolved.error();
  }
  auto info = fsutil::Stat(*resolved);
  if (!info.ok()) return info.error();
  if (!info->IsDir())
    return Error::New(fmt::format("project path is not a directory: {}", *resolved));
  return pathx::Clean(*resolved);
}

// Opens the folder first, records identities afterwards and then lets Validate compare the two
// views, so a swap between those steps makes the open fail. Once the root is open, each error path
// closes it before returning.
Result<ProjectRuntimeBoundary> OpenProjectRuntimeBoundary(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CanonicalProjectRuntimeDir(project_dir));
  ProjectRuntimeBoundary b;
  b.project_dir_ = dir;
  ZV_ASSIGN_OR_RETURN(b.root_, fsutil::Root::Open(dir));
  // "." is looked up through the open root, so this is the identity of the folder actually opened,
  // whatever its path names by now.
  auto self = b.root_.Lstat(".");
  if (!self.ok()) {
    b.Close();
    return self.error();
  }
  b.identity_ = *self;
  b.has_identity_ = true;
  // Starts at the project folder itself and ends at the filesystem root, which is its own parent.
  // For /home/u/p the records are /home/u/p, /home/u, /home and /.
  for (std::string p = dir;; p = pathx::Dir(p)) {
    auto info = fsutil::Lstat(p);
    if (!info.ok()) {
      b.Close();
      return Errorf("project runtime ownership: inspect ancestor {}: {}", p, info.error());
    }
    if (info->IsSymlink() || !info->IsDir()) {
      b.Close();
      return Error::New(fmt::format("project runtime ownership: unsafe ancestor {}", p));
    }
    b.ancestors_.push_back({p, *info});
    if (pathx::Dir(p) == p) break;
  }
  if (Error e = b.Validate()) {
    b.Close();
    return e;
  }
  return b;
}

// Looks at the project both through the open root and by name along the recorded ancestors. If the
// folder is renamed and a new one takes its name, the root still sees the old folder while the
// path shows the new one, and the mismatch gives the sentinel. A root that is not valid gives a
// plain error without the sentinel.
Error ProjectRuntimeBoundary::Validate() const {
  if (!root_.Valid()) return Error::New("project runtime ownership: project boundary is unavailable");
  auto self = root_.Lstat(".");
  if (!self.ok())
    return ChangedWith(ErrProjectRuntimeChanged(),
                       Errorf("project runtime ownership: inspect anchored project: {}",
                              self.error()));
  for (const auto& a : ancestors_) {
    auto info = fsutil::Lstat(a.path);
    if (!info.ok())
      return ChangedWith(ErrProjectRuntimeChanged(),
                         Errorf("project runtime ownership: inspect ancestor {}: {}", a.path,
                                info.error()));
    if (info->IsSymlink() || !info->IsDir() || !fsutil::SameFile(*info, a.identity))
      return ErrProjectRuntimeChanged();
  }
  auto look = fsutil::Lstat(project_dir_);
  if (!look.ok())
    return ChangedWith(
        ErrProjectRuntimeChanged(),
        Errorf("project runtime ownership: inspect project path: {}", look.error()));
  if (look->IsSymlink() || !look->IsDir()) return ErrProjectRuntimeChanged();
  if (!fsutil::SameFile(identity_, *self) || !fsutil::SameFile(identity_, *look))
    return ErrProjectRuntimeChanged();
  return {};
}

// Validates before and after the look-up, so a path is returned only if the boundary held at both
// ends. Without a recorded identity a null pointer is passed, which the look-up refuses.
Result<std::string> ProjectRuntimeBoundary::Rel(const std::string& path) const {
  if (Error e = Validate()) return e;
  ZV_ASSIGN_OR_RETURN(std::string rel,
                      ProjectRuntimeRelByIdentity(has_identity_ ? &identity_ : nullptr,
                                                  pathx::Clean(path)));
  if (Error e = Validate()) return e;
  return rel;
}

void ProjectRuntimeBoundary::Close() { (void)root_.Close(); }

// A runtime root that has become a link is joined to the sentinel, so callers can treat it like a
// swapped project folder. The boundary check comes first because the root check goes by path name.
Error ValidateProjectRuntimeBoundary(const ProjectRuntimeBoundary* boundary) {
  if (boundary == nullptr) return {};
  if (Error e = boundary->Validate()) return e;
  if (Error e = EnsureProjectRuntimeRootsSafe(boundary->ProjectDir()))
    return JoinErrors(ErrProjectRuntimeChanged(), e);
  return {};
}

// Finds the project by climbing from path until a folder has the recorded identity, not by
// comparing text. Missing names are accepted on the way, so a file yet to be created can be
// mapped. For a project at /w/p, /w/p/.claude/x.json collects x.json, then .claude, and returns
// .claude/x.json. Reaching the filesystem root without a match is refused.
Result<std::string> ProjectRuntimeRelByIdentity(const fsutil::FileInfo* identity,
                                                const std::string& path) {
  auto unsafe = [&] { return Error::New(fmt::format(kUnsafePath, strutil::Quote(path))); };
  if (identity == nullptr || Trim(path).empty() || !pathx::IsAbs(path)) return unsafe();
  std::string cur = pathx::Clean(path);
  std::vector<std::string> collected;
  while (true) {
    auto info = fsutil::Lstat(cur);
    if (!info.ok() && !fsutil::IsNotExist(info.error()))
      return Errorf("project runtime ownership: inspect path {}: {}", cur, info.error());
    if (info.ok()) {
      // Nothing between the path and the project may redirect the name.
      if (info->IsSymlink()) return unsafe();
      // The climb ends here, so links above the project are not examined. An empty collection
      // means path is the project itself, which has no relative form.
      if (info->IsDir() && fsutil::SameFile(*info, *identity)) {
        if (collected.empty()) return unsafe();
        std::vector<std::string> parts(collected.rbegin(), collected.rend());
        std::string rel = pathx::JoinAll(parts);
        if (!SafeRuntimeRelPath(rel)) return unsafe();
        return rel;
      }
    }
    std::string parent = pathx::Dir(cur);
    if (parent == cur) return unsafe();
    collected.push_back(pathx::Base(cur));
    cur = parent;
  }
}

Error EnsureProjectRuntimeRootsSafe(const std::string& project_dir) {
  for (const char* name : {".claude", ".claude-plugin"})
    if (Error e = EnsureProjectRuntimePathSafe(project_dir, pathx::Join({project_dir, name})))
      return e;
  return {};
}

Error EnsureProjectRuntimePathSafe(const std::string& project_dir, const std::string& path) {
  const std::string dir = pathx::Clean(project_dir);
  const std::string p = pathx::Clean(path);
  if (!PathWithinProject(dir, p) || p == dir)
    return Error::New(fmt::format("project runtime ownership: path escapes project {}", p));
  auto rel = pathx::Rel(dir, p);
  if (!rel.ok() || !SafeRuntimeRelPath(*rel))
    return Error::New(fmt::format(kUnsafePath, strutil::Quote(path)));
  std::string prefix = dir;
  for (const auto& part : pathx::Elements(*rel)) {
    prefix = pathx::Join({prefix, part});
    auto info = fsutil::Lstat(prefix);
    if (!info.ok()) {
      // Nothing can exist below a missing name, so the rest needs no look-up; runtime roots that
      // are not there yet pass.
      if (fsutil::IsNotExist(info.error())) return {};
      return Errorf("project runtime ownership: inspect {}: {}", prefix, info.error());
    }
    if (info->IsSymlink())
      return Error::New(fmt::format(
          "project runtime ownership: symlinked project runtime path is not allowed: {}", prefix));
  }
  return {};
}

// A climb is judged after cleaning: "a/../b" passes as b, while "a/../../b" cleans to "../b" and
// fails. No file is looked at, so this says nothing about links.
bool SafeRuntimeRelPath(std::string_view rel_in) {
  std::string rel = Slashes(rel_in);
  if (rel.empty() || pathx::IsAbs(rel)) return false;
  std::string c = pathx::Clean(rel);
  return c != "." && !IsParentPath(c);
}

// True for the project folder itself too, since Rel then gives "."; a caller that needs a path
// strictly below it must also compare for equality.
bool PathWithinProject(const std::string& project_dir, const std::string& path) {
  auto rel = pathx::Rel(pathx::Clean(project_dir), pathx::Clean(path));
  return rel.ok() && !IsParentPath(*rel);
}

// Counts separators, not names: "a/b/c" gives 2 and a bare name gives 0.
int PathDepth(std::string_view path) {
  std::string p = Slashes(path);
  return static_cast<int>(std::count(p.begin(), p.end(), '/'));
}

Result<std::string> ResolveRuntimeOwnedPath(const std::string& project_dir,
                                            const std::string& rel) {
  if (!SafeRuntimeRelPath(rel)) return Error::New(fmt::format(kUnsafePath, strutil::Quote(rel)));
  const std::string dir = pathx::Clean(project_dir);
  std::string joined = pathx::Clean(pathx::Join({dir, Slashes(rel)}));
  if (!PathWithinProject(dir, joined) || joined == dir)
    return Error::New(
        fmt::format("project runtime ownership: path escapes project {}", strutil::Quote(rel)));
  return joined;
}

// Accepts only a path already in cleaned form and returns it unchanged, so "a/./b" is refused, not
// rewritten to "a/b".
Result<std::string> CanonicalRuntimeOwnedRelPath(const std::string& rel) {
  if (!SafeRuntimeRelPath(rel)) return Error::New(fmt::format(kUnsafePath, strutil::Quote(rel)));
  // Stored paths are portable: a backslash is a separator, so it is never canonical.
  if (pathx::Clean(Slashes(rel)) != rel)
    return Error::New(
        fmt::format("project runtime ownership: non-canonical path {}", strutil::Quote(rel)));
  return rel;
}

// Spellings that differ only in letter case or separator share one key: "A\B" and "a/b" both give
// a/b. The key is for comparing, not for opening a file.
std::string RuntimeOwnedRelKey(std::string_view rel) {
  return strutil::ToLower(pathx::Clean(Slashes(rel)));
}

// ---- user scope ----

bool SafeRuntimeComponent(std::string_view name) {
  std::string t = Trim(name);
  if (t.empty() || t == "." || t == "..") return false;
  // The name becomes a single folder in the cache and marketplace paths, so a separator of either
  // kind would add levels to them.
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos) return false;
  return pathx::Base(t) == t;
}

// ResolveUserPluginMutationPaths runs its last check over this list, so a path field left out here
// would miss that check.
std::vector<std::string> UserPluginMutationPaths::Paths() const {
  return {Settings,
          RuntimeConfig,
          RuntimeConfigLock,
          Backups,
          MarketplaceManifest,
          InstalledPluginsRegistry,
          KnownMarketplacesRegistry,
          PluginCache,
          MarketplaceCheckout};
}

std::vector<std::string> UserPluginMutationPaths::PersistentFilePaths() const {
  return {Settings, RuntimeConfig, MarketplaceManifest, InstalledPluginsRegistry,
          KnownMarketplacesRegistry};
}

Result<std::string> AbsoluteUserMutationPath(std::string_view path) {
  return AbsClean(strutil::TrimSpace(path));
}

Result<std::string> CanonicalUserMutationRoot(std::string_view path) {
  return CanonicalForm(path, true);
}

Result<std::string> CanonicalUserMutationPath(std::string_view path) {
  return CanonicalForm(path, false);
}

// root must already be canonical, because the last check compares it as text with the resolved
// path; with a linked root, resolved paths would seem to lie outside. Links below root are refused
// during the walk, and the resolved result must again be strictly below root. The leaf need not
// exist.
Result<std::string> CanonicalUserRuntimeDescendant(const std::string& root_in,
                                                   const std::string& path_in) {
  const std::string root = pathx::Clean(root_in);
  const std::string path = pathx::Clean(path_in);
  const std::string rel = BoundedRel(root, path);
  if (rel.empty())
    return Error::New(fmt::format("path {} is not a bounded descendant of {}",
                                  strutil::Quote(path), strutil::Quote(root)));
  const auto parts = pathx::Elements(rel);
  std::string prefix = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix = pathx::Join({prefix, parts[i]});
    auto info = fsutil::Lstat(prefix);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) break;
      return info.error();
    }
    if (info->IsSymlink())
      return Error::New(fmt::format("symlinked runtime mutation path is not allowed: {}", prefix));
    // The names before the last must be folders, while the leaf may be a file: for cache/m/p,
    // cache and m are tested.
    if (i + 1 < parts.size() && !info->IsDir())
      return Error::New(fmt::format("runtime mutation ancestor is not a directory: {}", prefix));
  }
  ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalUserMutationPath(path));
  if (BoundedRel(root, canonical).empty())
    return Error::New(fmt::format("runtime mutation path {} resolves outside {}",
                                  strutil::Quote(path), strutil::Quote(root)));
  return canonical;
}

bool SameUserMutationPath(std::string_view a, std::string_view b) {
  // Linux names are case-sensitive: two spellings are two files.
  return pathx::Clean(a) == pathx::Clean(b);
}

std::string UserRuntimePathKey(std::string_view path) { return Slashes(pathx::Clean(path)); }

// Resolves the roots first, then the paths built on them. A non-blank plugins_root must resolve to
// the configured one, so another spelling through a link passes but a different folder does not.
// The first failure ends the call without a partial result.
Result<UserPluginMutationPaths> ResolveUserPluginMutationPaths(const std::string& plugins_root,
                                                               const std::string& plugin_name,
                                                               const std::string& marketplace_in) {
  if (!SafeRuntimeComponent(plugin_name))
    return Error::New(fmt::format("user plugin mutation paths: unsafe plugin name {}",
                                  strutil::Quote(plugin_name)));
  const std::string marketplace = marketplace_in.empty() ? kLocalMarketplace : marketplace_in;
  if (!SafeRuntimeComponent(marketplace))
    return Error::New(fmt::format("user plugin mutation paths: unsafe marketplace name {}",
                                  strutil::Quote(marketplace)));
  ZV_ASSIGN_OR_RETURN(std::string claude_home, framework::ResolveClaudeHome(""));
  auto home = AbsoluteUserMutationPath(claude_home);
  if (!home.ok())
    return Errorf("user plugin mutation paths: resolve Claude home path: {}", home.error());
  auto canon_home = CanonicalUserMutationRoot(*home);
  if (!canon_home.ok())
    return Errorf("user plugin mutation paths: resolve Claude home: {}", canon_home.error());
  auto configured_raw = framework::ResolvePluginsRoot(*home);
  if (!configured_raw.ok())
    return Errorf("user plugin mutation paths: resolve configured plugins root: {}",
                  configured_raw.error());
  auto configured = CanonicalUserMutationRoot(*configured_raw);
  if (!configured.ok())
    return Errorf("user plugin mutation paths: resolve configured plugins root: {}",
                  configured.error());
  auto selected =
      CanonicalUserMutationRoot(Trim(plugins_root).empty() ? *configured_raw : plugins_root);
  if (!selected.ok())
    return Errorf("user plugin mutation paths: resolve selected plugins root: {}",
                  selected.error());
  if (!SameUserMutationPath(*selected, *configured))
    return Error::New(fmt::format(
        "user plugin mutation paths: selected plugins root {} does not match configured root {}",
        strutil::Quote(*selected), strutil::Quote(*configured)));
  auto provider = CanonicalUserMutationRoot(pathx::Join({*home, "plugins"}));
  if (!provider.ok())
    return Errorf("user plugin mutation paths: resolve provider plugins root: {}",
                  provider.error());
  UserPluginMutationPaths p;
  auto leaf = [](const std::string& path, std::string_view label,
                 std::string* out) -> Error {
    auto c = CanonicalUserMutationPath(path);
    if (!c.ok()) return Errorf("user plugin mutation paths: resolve {}: {}", label, c.error());
    *out = *c;
    return {};
  };
  // The runtime config lies beside the Claude home, not in it: for /home/u/.claude it is
  // /home/u/.claude.json. The parent is taken from the home as spelled, before links are resolved.
  const std::string parent = pathx::Dir(*home);
  // These three leaves may be links and are resolved to their targets, whereas the paths in the
  // table below may have no link between root and leaf.
  if (Error e = leaf(pathx::Join({*home, "settings.json"}), "settings leaf", &p.Settings)) return e;
  if (Error e = leaf(pathx::Join({parent, ".claude.json"}), "runtime config leaf",
                     &p.RuntimeConfig))
    return e;
  if (Error e = leaf(pathx::Join({parent, ".claude.json.lock"}), "runtime lock leaf",
                     &p.RuntimeConfigLock))
    return e;
  struct Desc {
    const std::string* root;
    std::string path;
    const char* label;
    std::string* out;
  };
  // Each root here is already canonical, as CanonicalUserRuntimeDescendant needs. The manifest
  // belongs to the selected plugins root; the registries, cache and checkout belong to the plugins
  // folder of the Claude home, which can be a different folder.
  const Desc descs[] = {
      {&*canon_home, pathx::Join({*canon_home, "backups"}), "backups", &p.Backups},
      {&*selected, pathx::Join({*selected, ".claude-plugin", "marketplace.json"}),
       "marketplace manifest", &p.MarketplaceManifest},
      {&*provider, pathx::Join({*provider, "installed_plugins.json"}),
       "installed plugins registry", &p.InstalledPluginsRegistry},
      {&*provider, pathx::Join({*provider, "known_marketplaces.json"}),
       "known marketplaces registry", &p.KnownMarketplacesRegistry},
      {&*provider, pathx::Join({*provider, "cache", marketplace, plugin_name}), "plugin cache",
       &p.PluginCache},
      {&*provider, pathx::Join({*provider, "marketplaces", marketplace}), "marketplace checkout",
       &p.MarketplaceCheckout},
  };
  for (const auto& d : descs) {
    auto c = CanonicalUserRuntimeDescendant(*d.root, d.path);
    if (!c.ok()) return Errorf("user plugin mutation paths: resolve {}: {}", d.label, c.error());
    *d.out = *c;
  }
  // A leaf that is a link could resolve to one of the roots, and a root must not be handed out as
  // a path to change.
  for (const auto& path : p.Paths())
    if (SameUserMutationPath(path, *canon_home) || SameUserMutationPath(path, *provider) ||
        SameUserMutationPath(path, *selected))
      return Error::New(fmt::format("user plugin mutation paths: refusing runtime ancestor {}",
                                    strutil::Quote(path)));
  return p;
}

// Records where each distinct path resolves to, and the Lstat state of each existing name from it
// up to the filesystem root; shared ancestors are recorded once. A missing name gets no state, but
// its anchor still notices a link that later appears there and resolves elsewhere.
Result<UserRuntimeBoundary> OpenUserRuntimeBoundary(const std::vector<std::string>& paths) {
  UserRuntimeBoundary b;
  std::set<std::string> roots_seen, recorded;
  for (const auto& given : paths) {
    ZV_ASSIGN_OR_RETURN(std::string abs, AbsoluteUserMutationPath(given));
    if (!roots_seen.insert(UserRuntimePathKey(abs)).second) continue;
    ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalUserMutationRoot(abs));
    b.anchors_.push_back({abs, canonical});
    for (std::string p = abs;; p = pathx::Dir(p)) {
      if (recorded.insert(UserRuntimePathKey(p)).second) {
        auto info = fsutil::Lstat(p);
        if (!info.ok()) {
          if (!fsutil::IsNotExist(info.error())) return info.error();
        } else {
          std::string target;
          if (info->IsSymlink()) {
            char buf[PATH_MAX];
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
            if (n < 0) return fsutil::NewPathError("readlink", p, fsutil::Errno(errno));
            // readlink adds no terminating null, so the length must come from its result.
            target.assign(buf, static_cast<size_t>(n));
          }
          b.states_.push_back({p, *info, target});
        }
      }
      if (pathx::Dir(p) == p) break;
    }
  }
  if (Error e = b.Validate()) return e;
  return b;
}

// States catch a replaced name on the recorded chain, and a name that has disappeared counts as a
// change. Anchors are resolved again to catch a redirect further along, such as inside a link's
// target.
Error UserRuntimeBoundary::Validate() const {
  for (const auto& s : states_) {
    auto info = fsutil::Lstat(s.path);
    if (!info.ok()) return ChangedWith(ErrUserPluginRuntimeChanged(), info.error());
    if ((info->mode & S_IFMT) != (s.identity.mode & S_IFMT) || !fsutil::SameFile(*info, s.identity))
      return ErrUserPluginRuntimeChanged();
    // The link text is compared as well, so a link recreated with another target is noticed even
    // if it passes as the same file.
    if (s.identity.IsSymlink()) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(s.path.c_str(), buf, sizeof buf);
      if (n < 0)
        return ChangedWith(ErrUserPluginRuntimeChanged(),
                           fsutil::NewPathError("readlink", s.path, fsutil::Errno(errno)));
      if (std::string(buf, static_cast<size_t>(n)) != s.link) return ErrUserPluginRuntimeChanged();
    }
  }
  for (const auto& a : anchors_) {
    auto c = CanonicalUserMutationRoot(a.path);
    if (!c.ok()) return ChangedWith(ErrUserPluginRuntimeChanged(), c.error());
    if (!SameUserMutationPath(*c, a.canonical)) return ErrUserPluginRuntimeChanged();
  }
  return {};
}

Error ValidateUserRuntimeBoundary(const UserRuntimeBoundary* boundary) {
  return boundary == nullptr ? Error() : boundary->Validate();
}

// The project is checked first, so when both have changed the project error is the one returned.
Error ValidateActivationRuntimeBoundaries(const ProjectRuntimeBoundary* project,
                                          const UserRuntimeBoundary* user) {
  if (Error e = ValidateProjectRuntimeBoundary(project)) return e;
  return ValidateUserRuntimeBoundary(user);
}

// Tells the scopes apart by sentinel, the project one first. An empty result means err is not a
// boundary change and still needs its own handling.
Error DescribeRuntimeBoundaryChange(std::string_view operation, const Error& err) {
  if (errors::Is(err, ErrProjectRuntimeChanged()))
    return Errorf("plugin activation: project runtime changed during {}: {}", operation, err);
  if (errors::Is(err, ErrUserPluginRuntimeChanged()))
    return Errorf("plugin activation: user runtime changed during {}: {}", operation, err);
  return {};
}

namespace {
// After a failed first check inner does not start and the answer text is empty. After a failed
// second check the text is kept, because the command has already run.
ClaudeCLIRunner Fenced(std::function<Error()> check, ClaudeCLIRunner inner) {
  return [check = std::move(check), inner = std::move(inner)](
             const ctx::Context& ctx, const std::vector<std::string>& args) -> ClaudeCLIAnswer {
    if (Error e = check()) return {"", e};
    ClaudeCLIAnswer a = inner(ctx, args);
    if (Error e = check()) a.err = JoinErrors(a.err, e);
    return a;
  };
}
}  // namespace

ClaudeCLIRunner ProjectBoundaryRunner(const ProjectRuntimeBoundary* boundary,
                                      ClaudeCLIRunner inner) {
  return Fenced([boundary] { return ValidateProjectRuntimeBoundary(boundary); },
                std::move(inner));
}

ClaudeCLIRunner UserBoundaryRunner(const UserRuntimeBoundary* boundary, ClaudeCLIRunner inner) {
  return Fenced([boundary] { return ValidateUserRuntimeBoundary(boundary); }, std::move(inner));
}

}  // namespace zv::claude_code
