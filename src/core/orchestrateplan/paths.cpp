#include "core/orchestrateplan/paths.h"

#include <fcntl.h>

#include <cerrno>

#include "base/pathx/pathx.h"
#include "core/orchestrateplan/plandoc.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::orchestrateplan {

bool Within(std::string_view parent, std::string_view child) {
  auto rel = pathx::Rel(pathx::Clean(parent), pathx::Clean(child));
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  return !(r == ".." || r.starts_with("../"));
}

Result<std::string> ContainedPath(std::string_view root, std::string_view rel) {
  if (rel.empty() || pathx::IsAbs(rel)) {
    return Error::New("expected relative artifact or owned path");
  }
  std::string joined = pathx::Join({root, rel});
  if (!Within(root, joined)) return Errorf("path escapes workspace: {}", rel);
  // Every existing ancestor, above the root too: a link anywhere on the way
  // could carry a later write out of the workspace.
  std::string p = joined;
  while (true) {
    auto info = fsutil::Lstat(p);
    if (info.ok() && info->IsSymlink()) return Errorf("symlink boundary: {}", p);
    // A name below a file does not exist either (ENOTDIR): the walk goes on
    // to the file itself, which the caller's own checks then judge.
    if (!info.ok() && !fsutil::IsNotExist(info.error()) &&
        fsutil::ErrnoOf(info.error()) != ENOTDIR) {
      return info.error();
    }
    std::string parent = pathx::Dir(p);
    if (parent == p) break;
    p = parent;
  }
  return joined;
}

bool OwnsAny(std::string_view path, const std::vector<std::string>& owned) {
  for (const auto& o : owned) {
    if (Within(o, path)) return true;
  }
  return false;
}

bool Owns(std::string_view path, const Job& job) { return OwnsAny(path, job.OwnedPaths); }

std::string Digest(std::string_view bytes) { return digest::Sha256Hex(bytes); }

Error CheckRegular(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Errorf("expected regular file: {}", path);
  return {};
}

Result<fsutil::File> OpenRegular(const std::string& path) {
  if (auto err = CheckRegular(path)) return err;
  return fsutil::OpenRead(path, /*no_follow=*/true);
}

Result<std::string> FileHash(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Errorf("artifact is not a regular file: {}", path);
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return f.error();
  auto st = f->Stat();
  if (!st.ok()) return st.error();
  if (!st->IsRegular() || !fsutil::SameFile(*st, *info)) {
    return Errorf("artifact is not a regular file: {}", path);
  }
  return digest::Sha256Fd(f->fd(), path);
}

Result<std::string> FileHashIn(const std::string& cwd, std::string_view rel) {
  std::string clean = pathx::Clean(rel);
  std::string full = pathx::Join({cwd, clean});
  if (!pathx::IsLocal(clean) || clean == ".") return Errorf("path escapes workspace: {}", rel);
  std::string dir = pathx::Dir(clean);
  auto root = fsutil::OpenRootNoFollow(cwd, dir, /*create=*/false, 0700);
  if (!root.ok()) return root.error();
  auto info = root->Lstat(pathx::Base(clean));
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Errorf("artifact is not a regular file: {}", full);
  auto opened = fsutil::OpenFileNoFollow(*root, pathx::Base(clean));
  if (!opened.ok()) {
    if (errors::Is(opened.error(), fsutil::ErrPathTraversal())) {
      return Errorf("artifact is not a regular file: {}", full);
    }
    return opened.error();
  }
  return digest::Sha256Fd(opened->file.fd(), full);
}

Result<std::string> ReadPrivateFile(const std::string& path, size_t limit) {
  auto f = OpenRegular(path);
  if (!f.ok()) return f.error();
  // One byte past the limit tells a file that is too long from one that
  // fills it exactly; a cut-off plan or state would read as another one.
  auto bytes = f->ReadAll(limit + 1);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > limit) return Errorf("file {} exceeds {} bytes", path, limit);
  return bytes;
}

}  // namespace zv::orchestrateplan
