/*
 * Gives install paths one spelling, so that two routes to the same place compare equal even when
 * the place does not exist yet. CanonicalInstallPluginRoot does the work on disk,
 * CanonicalEmitComparisonPath applies it to the parent folder alone, and the capture filter
 * compares folders with files in that second form. The answers depend on the links present at the
 * time of the call; nothing is cached or created here.
 */
#include "install/installtxn/paths.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/anchor.h"

namespace zv::installtxn {
namespace {

// The argument shown is used in messages only, so an error can quote the caller's spelling while
// path is the one resolved.
Result<std::string> ResolveExistingDir(const std::string& path, const std::string& shown) {
  auto resolved = ResolveLinks(path);
  if (!resolved.ok())
    return Errorf("resolve plugin root {}: {}", strutil::Quote(shown), resolved.error());
  auto fi = fsutil::Stat(*resolved);
  if (!fi.ok())
    return Errorf("inspect resolved plugin root {}: {}", strutil::Quote(shown), fi.error());
  if (!fi->IsDir())
    return Error::New(fmt::format("plugin root is not a directory: {}", strutil::Quote(shown)));
  return pathx::Clean(*resolved);
}

}  // namespace

Result<std::string> CanonicalInstallPluginRoot(const std::string& path, bool reject_link) {
  if (!pathx::IsAbs(path))
    return Error::New(fmt::format("plugin root must be absolute: {}", strutil::Quote(path)));
  // This looks at the raw path because Clean folds ".." away by text: /a/link/../b would become
  // /a/b, although link may lead somewhere else.
  for (const std::string& el : strutil::Split(path, "/"))
    if (el == "..")
      return Error::New(
          fmt::format("plugin root traversal is not allowed: {}", strutil::Quote(path)));
  const std::string clean = pathx::Clean(path);
  // Lstat sees a dangling link as present, so it fails in ResolveExistingDir instead of passing
  // for a missing folder.
  auto fi = fsutil::Lstat(clean);
  if (fi.ok()) {
    if (reject_link && fi->IsSymlink())
      return Error::New(fmt::format("plugin root must not itself be a symlink or junction: {}",
                                    strutil::Quote(path)));
    return ResolveExistingDir(clean, path);
  }
  if (!fsutil::IsNotExist(fi.error()))
    return Errorf("inspect plugin root {}: {}", strutil::Quote(path), fi.error());
  // Missing names are gathered deepest first and joined in reverse. For /opt/a/b where only /opt
  // exists and links to /srv, missing is {b, a} and the result is /srv/a/b.
  std::vector<std::string> missing{pathx::Base(clean)};
  for (std::string cur = pathx::Dir(clean);; cur = pathx::Dir(cur)) {
    auto afi = fsutil::Lstat(cur);
    if (afi.ok()) {
      auto base = ResolveExistingDir(cur, cur);
      if (!base.ok()) return base.error();
      std::string out = *base;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = pathx::Join({out, *it});
      return out;
    }
    if (!fsutil::IsNotExist(afi.error()))
      return Errorf("inspect plugin root ancestor {}: {}", strutil::Quote(cur), afi.error());
    // The root is its own parent, which ends the climb.
    if (pathx::Dir(cur) == cur) break;
    missing.push_back(pathx::Base(cur));
  }
  return Error::New(fmt::format("resolve plugin root {}: no existing ancestor", strutil::Quote(path)));
}

Result<std::string> CanonicalEmitComparisonPath(const std::string& path) {
  auto abs = AbsClean(path);
  if (!abs.ok()) return abs.error();
  // The root has no last element to split off and put back.
  if (*abs == "/") return *abs;
  auto parent = CanonicalInstallPluginRoot(pathx::Dir(*abs), false);
  if (!parent.ok()) return parent.error();
  return pathx::Join({*parent, pathx::Base(*abs)});
}

Result<std::vector<std::string>> ExcludeSharedFilesFromRecursiveCapture(
    const std::vector<std::string>& folders, const std::vector<std::string>& files) {
  std::vector<std::string> kept;
  for (const std::string& f : folders) {
    const std::string fc = pathx::Clean(f);
    auto fcmp = CanonicalEmitComparisonPath(fc);
    if (!fcmp.ok()) return Errorf("init: resolve recursive rollback path {}: {}", fc, fcmp.error());
    bool dropped = false;
    for (const std::string& s : files) {
      const std::string sc = pathx::Clean(s);
      auto scmp = CanonicalEmitComparisonPath(sc);
      if (!scmp.ok()) return Errorf("init: resolve shared provider file {}: {}", sc, scmp.error());
      // An equal path means the folder entry is that very file, so it is dropped; a folder /h/x
      // with a shared file /h/x/c.json fails the whole call instead.
      if (*scmp == *fcmp) {
        dropped = true;
        break;
      }
      if (PathWithinRoot(*scmp, *fcmp))
        return Error::New(fmt::format(
            "init: recursive rollback path {} would contain shared provider file {}", fc, sc));
    }
    if (!dropped) kept.push_back(fc);
  }
  return kept;
}

}  // namespace zv::installtxn
