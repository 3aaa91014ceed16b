#include "state/migrate/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::migrate {

const Error& ErrPathTraversal() {
  static const Error e =
      Error::SentinelWrapping("migrate: path traversal rejected", {fsutil::ErrPathTraversal()});
  return e;
}
const Error& ErrPathNotAbsolute() {
  static const Error e = Error::Sentinel("migrate: path must be absolute");
  return e;
}
const Error& ErrNotDirectory() {
  static const Error e = Error::Sentinel("migrate: path exists but is not a directory");
  return e;
}
const Error& ErrCandidateGone() {
  static const Error e = Error::Sentinel("migrate: candidate source no longer exists");
  return e;
}
const Error& ErrPlanStale() {
  static const Error e =
      Error::Sentinel("migrate: plan stale \u2014 host filesystem changed since reconcile");
  return e;
}
const Error& ErrPartialApply() {
  static const Error e = Error::Sentinel("migrate: partial apply \u2014 rollback journal written");
  return e;
}
const Error& ErrConcurrentMigration() {
  static const Error e =
      Error::Sentinel("migrate: concurrent migration already in progress on target");
  return e;
}
const Error& ErrUnresolvedConflict() {
  static const Error e = Error::Sentinel("unresolved conflict requires resolution");
  return e;
}
const Error& ErrPlanExpired() {
  static const Error e =
      Error::Sentinel("migrate: plan expired \u2014 re-run discover and reconcile");
  return e;
}

bool IsPathTraversal(const Error& err) {
  return errors::Is(err, fsutil::ErrPathTraversal());
}

bool IsUnderBase(const std::string& base, const std::string& path) {
  if (pathx::IsAbs(base) != pathx::IsAbs(path)) return false;
  auto rel = pathx::Rel(base, path);
  if (!rel.ok()) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

Result<std::string> SafeJoin(const std::string& base, const std::string& rel) {
  std::string joined = pathx::Join({base, rel});
  if (joined == base || (joined.size() > base.size() && joined.compare(0, base.size(), base) == 0 &&
                         (base.back() == '/' || joined[base.size()] == '/')))
    return joined;
  return Errorf("{}: {} escapes base {}", ErrPathTraversal(), rel, base);
}

Result<std::string> ValidatePath(const std::string& base, const std::string& path) {
  if (!pathx::IsAbs(path)) return Errorf("{}: {}", ErrPathNotAbsolute(), path);
  auto resolved = fsutil::Realpath(path);
  if (!resolved.ok()) {
    if (fsutil::IsNotExist(resolved.error())) return Errorf("{}: {}", ErrCandidateGone(), path);
    return Errorf("migrate: eval symlinks {}: {}", path, resolved.error());
  }
  if (!base.empty()) {
    std::string rbase = pathx::Clean(base);
    if (auto r = fsutil::Realpath(rbase); r.ok()) rbase = *r;
    if (!IsUnderBase(rbase, *resolved))
      return Errorf("{}: {} resolves outside allowed base {}", ErrPathTraversal(), path, rbase);
  }
  auto info = fsutil::Stat(*resolved);
  if (!info.ok()) return Errorf("migrate: stat {}: {}", *resolved, info.error());
  if (!info->IsDir()) return Errorf("{}: {}", ErrNotDirectory(), path);
  return *resolved;
}

Result<std::string> MigrationMetadataDir(const std::string& target, bool create) {
  if (target.empty()) return Error::New("target root: empty path");
  std::string root = target;
  if (!pathx::IsAbs(root)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("target root: {}", fsutil::Errno(errno));
    root = pathx::Join({buf, root});
  }
  root = pathx::Clean(root);
  auto resolved_root = fsutil::Realpath(root);
  if (!resolved_root.ok()) return Errorf("target root symlink check: {}", resolved_root.error());
  const std::string meta = pathx::Join({root, ".zolvane"});
  auto look = fsutil::Lstat(meta);
  if (!look.ok()) {
    if (!fsutil::IsNotExist(look.error())) return Errorf("metadata dir stat: {}", look.error());
    if (!create) return meta;
    if (::mkdir(meta.c_str(), 0755) != 0 && errno != EEXIST)
      return Errorf("metadata dir mkdir: {}", fsutil::Errno(errno));
    look = fsutil::Lstat(meta);
    if (!look.ok()) return Errorf("metadata dir stat after mkdir: {}", look.error());
  }
  if (look->IsSymlink())
    return Errorf("{}: metadata dir {} is a symlink", ErrPathTraversal(), meta);
  if (!look->IsDir()) return Error::New("metadata path is not a directory: " + meta);
  auto resolved = fsutil::Realpath(meta);
  if (!resolved.ok()) return Errorf("metadata dir symlink check: {}", resolved.error());
  if (!IsUnderBase(*resolved_root, *resolved))
    return Errorf("{}: metadata dir {} resolves outside {}", ErrPathTraversal(), meta, root);
  return *resolved;
}

}  // namespace zv::migrate
