/*
 * Turns paths into canonical form and decides from that form where a restore may write.
 * ResolveRestoreScope gathers the raw places from the home lookups, and CanonicalRestoreScope then
 * resolves their links. AssertCanonicalSrcInScope and AuthorityRootForDestination only compare
 * cleaned text and never look at the disk, so both the destination and the lists given to them
 * must already be canonical. PathInScopeDirs resolves its path itself but also expects canonical
 * roots.
 */
#include "state/backups/scope.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "state/backups/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::backups {

namespace {

Result<std::string> Absolute(std::string_view path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  // Fails when the working directory has been removed or its path does not fit the buffer; a
  // relative path then has no base.
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
  return pathx::Join({buf, path});
}

}  // namespace

Result<std::string> CanonicalRestorePath(std::string_view path) {
  ZV_ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  // The walk stops at the first name that exists (a dangling link
  // included): its realpath failing is an error, not a reason to go up.
  bool found = false;
  auto resolve = [&](const std::string& p) -> Result<std::string> {
    auto fi = fsutil::Lstat(p);
    if (!fi.ok()) return fi.error();
    // Set before Realpath runs. For /a/link/x with a dangling link, Lstat misses x and the walk
    // goes up; at /a/link it succeeds, Realpath reports not-exist, and this flag makes walk_past
    // stop there.
    found = true;
    return fsutil::Realpath(p);
  };
  auto walk_past = [&](const Error& e) { return !found && fsutil::IsNotExist(e); };
  auto r = fsutil::ResolveMissingTail(abs, resolve, walk_past);
  if (!r.ok()) {
    if (errors::Is(r.error(), fsutil::ErrNoExistingAncestor()))
      return Errorf("no existing ancestor for {}", abs);
    return r.error();
  }
  return pathx::Clean(r->path);
}

Result<std::string> CanonicalDestinationPath(std::string_view path) {
  return DestinationResolver().Canonical(path);
}

Result<std::string> DestinationResolver::Canonical(std::string_view path) {
  ZV_ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  std::string parent = pathx::Dir(abs);
  // At the filesystem root Dir returns the path itself, so there is no last element to keep apart.
  if (parent == abs) return CanonicalRestorePath(abs);
  auto it = folders_.find(parent);
  if (it == folders_.end()) {
    // A folder that fails to resolve is not stored, so a later call tries it again.
    ZV_ASSIGN_OR_RETURN(std::string dir, CanonicalRestorePath(parent));
    it = folders_.emplace(std::move(parent), std::move(dir)).first;
  }
  return pathx::Join({it->second, pathx::Base(abs)});
}

// All or nothing: the first path that cannot be resolved fails the whole scope.
Result<RestoreScope> CanonicalRestoreScope(RestoreScope raw) {
  RestoreScope out;
  for (const ScopeDir& r : raw.roots) {
    auto c = CanonicalRestorePath(r.abs);
    if (!c.ok()) return Errorf("backups: resolve restore directory {}: {}", r.abs, c.error());
    out.roots.push_back(ScopeDir{*c, r.prefix});
  }
  for (const ScopeFile& f : raw.files) {
    auto c = CanonicalRestorePath(f.abs);
    if (!c.ok()) return Errorf("backups: resolve restore file {}: {}", f.abs, c.error());
    out.files.push_back(ScopeFile{*c, f.prefix});
  }
  return out;
}

Result<RestoreScope> ResolveRestoreScope() {
  RestoreScope raw;
  ZV_ASSIGN_OR_RETURN(std::string plugins, ClaudePluginsRoot());
  ZV_ASSIGN_OR_RETURN(std::string skills, SkillEnvsRoot());
  ZV_ASSIGN_OR_RETURN(std::string registry, ProjectRegistryPath());
  ZV_ASSIGN_OR_RETURN(std::string config, UserConfigPath());
  raw.roots.push_back({plugins, "claude-plugins"});
  raw.roots.push_back({skills, "zolvane-skills"});
  // The ok() test covers only the lookup. A home that is found but cannot be made canonical still
  // fails the scope below.
  if (auto claude = ClaudeHomeRoot(); claude.ok()) raw.roots.push_back({*claude, "claude-home"});
  if (auto home = ZolvaneHome(); home.ok()) raw.roots.push_back({*home, "zolvane-home"});
  if (auto codex = CodexHomeRoot(); codex.ok()) raw.roots.push_back({*codex, "codex-home"});
  raw.files.push_back({registry, "projects.json"});
  raw.files.push_back({config, "config.json"});
  if (auto rc = ClaudeRuntimeConfigPath(); rc.ok())
    raw.files.push_back({*rc, "claude-runtime-config"});
  return CanonicalRestoreScope(std::move(raw));
}

bool StrictlyInside(std::string_view root, std::string_view path) {
  auto rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok() || *rel == ".") return false;
  // Whole segments are compared: for root /a/b, the path /a/bc gives ../bc and is outside, while
  // /a/b/..x gives ..x and is inside.
  return !HasDotDotSegment(*rel);
}

namespace {

bool AtOrInside(std::string_view root, std::string_view path) {
  return pathx::Clean(root) == pathx::Clean(path) || StrictlyInside(root, path);
}

}  // namespace

bool PathInScopeDirs(std::string_view path, const std::vector<ScopeDir>& roots) {
  auto c = CanonicalRestorePath(path);
  if (!c.ok() || !pathx::IsAbs(*c)) return false;
  for (const ScopeDir& r : roots)
    if (AtOrInside(r.abs, *c)) return true;
  return false;
}

bool PathInRestoreScope(std::string_view path) {
  auto c = CanonicalRestorePath(path);
  if (!c.ok()) return false;
  auto scope = ResolveRestoreScope();
  if (!scope.ok()) return false;
  return PathInScopeDirs(*c, scope->roots);
}

Error AssertCanonicalSrcInScope(std::string_view dest, const std::vector<ScopeDir>& roots,
                                const std::vector<ScopeFile>& files) {
  std::string clean = pathx::Clean(dest);
  if (!pathx::IsAbs(clean)) return Corrupt("src_abs not absolute: " + std::string(dest));
  for (const ScopeFile& f : files)
    if (pathx::Clean(f.abs) == clean) return {};
  // A root itself does not pass, since a restored file must not take the place of a scope
  // directory.
  for (const ScopeDir& r : roots)
    if (StrictlyInside(r.abs, clean)) return {};
  return Corrupt("src_abs outside snapshot scope: " + std::string(dest));
}

Result<std::string> AuthorityRootForDestination(std::string_view dest,
                                                const std::vector<ScopeDir>& roots,
                                                const std::vector<ScopeFile>& files) {
  std::string clean = pathx::Clean(dest);
  for (const ScopeFile& f : files)
    if (pathx::Clean(f.abs) == clean) return pathx::Dir(clean);
  std::string best;
  for (const ScopeDir& r : roots) {
    std::string root = pathx::Clean(r.abs);
    // Roots nest, so the longest wins whatever their order: with /h/.claude and
    // /h/.claude/plugins, the destination /h/.claude/plugins/a/b gets the plugins folder.
    if (StrictlyInside(root, clean) && root.size() > best.size()) best = root;
  }
  if (best.empty())
    return Errorf("backups: no authority root for destination {}", std::string(dest));
  return best;
}

}  // namespace zv::backups
