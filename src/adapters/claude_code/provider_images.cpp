/*
 * Captures a provider cache folder into memory and puts it back when a later step fails. The
 * snapshot takes its first image on creation, CapturePostimage records the second, and Restore
 * compares a fresh third image with the second before it touches the folder. The reads, folder
 * creation and removals go through the snapshot's methods, which use the root handle when there is
 * one and absolute paths otherwise. Paths handed to those methods are relative to the root, while
 * entry paths inside an image are relative to the captured folder; Below converts the latter to
 * the former.
 */
#include "adapters/claude_code/provider_images.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapters/claude_code/plugin_activation_files.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/listing.h"

namespace zv::claude_code {

namespace {

// A root-relative path of an entry below the folder.
std::string Below(const std::string& rel, std::string_view entry) {
  // An empty entry means the folder itself, and a folder that is the root adds no prefix: "." with
  // "1.0/a" gives "1.0/a", while "cache/p" with "1.0" gives "cache/p/1.0".
  if (entry.empty()) return rel;
  if (rel.empty() || rel == ".") return std::string(entry);
  return pathx::Join({rel, entry});
}

Result<std::vector<std::string>> ListNames(const ProviderDirectorySnapshot& s,
                                           std::string_view p) {
  std::vector<std::string> names;
  if (s.root != nullptr) {
    ZV_ASSIGN_OR_RETURN(auto entries, s.root->ReadDir(p));
    for (auto& e : entries) names.push_back(std::move(e.name));
  } else {
    const std::string path = s.PathFor(p);
    auto listed = fsutil::ListDirNames(path);
    // Opening the folder and reading it are one step here.
    if (!listed.ok())
      return fsutil::NewPathError("readdir", path, fsutil::Errno(fsutil::ErrnoOf(listed.error())));
    names = std::move(*listed);
  }
  // Sorting makes the walk independent of the order the file system returns names in, so the same
  // tree yields the same image and hits the same error first.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks depth first and appends to image. The recursion stays on one object, so bytes is the total
// over the whole tree. After an error the image is only partly filled and must be discarded.
struct Walk {
  const ProviderDirectorySnapshot& snap;
  ProviderDirectoryImage& image;
  size_t bytes = 0;

  Status Dir(const std::string& below) {
    ZV_ASSIGN_OR_RETURN(auto names, ListNames(snap, Below(snap.rel, below)));
    for (const auto& name : names) {
      const std::string entry = below.empty() ? name : below + "/" + name;
      // Checked before the entry is added: 10000 entries fit, and the next one fails.
      if (image.entries.size() >= kProviderCacheMaxEntries)
        return Errorf("plugin activation: provider cache exceeds {} entries",
                      kProviderCacheMaxEntries);
      const std::string p = Below(snap.rel, entry);
      ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, snap.Lstat(p));
      // An entry has no field for a link target, so a link could not be put back from the image;
      // the capture fails instead.
      if (info.IsSymlink())
        return Errorf("plugin activation: provider cache contains symlink: {}",
                      pathx::Join({snap.path, entry}));
      ProviderDirectoryEntry e;
      e.rel = entry;
      e.mode = info.Perm() & 0777;
      if (info.IsDir()) {
        // Only name and mode are kept for such a folder, so a change deeper inside it goes
        // unnoticed when images are compared.
        if (!snap.CapturesContentOf(entry)) {
          e.dir = true;
          e.opaque = true;
          image.entries.push_back(std::move(e));
          continue;
        }
        e.dir = true;
        // The folder is stored before the recursion so that a restore can create it before its
        // content.
        image.entries.push_back(std::move(e));
        ZV_TRY_STATUS(Dir(entry));
        continue;
      }
      if (!info.IsRegular())
        return Errorf("plugin activation: provider cache contains non-regular file: {}",
                      pathx::Join({snap.path, entry}));
      ZV_ASSIGN_OR_RETURN(e.data, snap.ReadFile(p));
      bytes += e.data.size();
      if (bytes > kProviderCacheMaxBytes)
        return Errorf("plugin activation: provider cache exceeds {} bytes", kProviderCacheMaxBytes);
      image.entries.push_back(std::move(e));
    }
    return {};
  }
};

// Removes children before their folder and treats an entry that is already gone as success. A
// symlink is removed itself and its target is not entered.
Status RemoveTreeRooted(const fsutil::Root& root, const std::string& p) {
  auto info = root.Lstat(p);
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? Error() : info.error();
  if (info->IsDir() && !info->IsSymlink()) {
    ZV_ASSIGN_OR_RETURN(auto entries, root.ReadDir(p));
    for (const auto& e : entries) ZV_TRY_STATUS(RemoveTreeRooted(root, pathx::Join({p, e.name})));
  }
  Error err = root.Remove(p);
  if (err && !fsutil::IsNotExist(err)) return err;
  return {};
}

// Same rules as RemoveTreeRooted, for a snapshot without a root. The folder is opened only to list
// it; removal goes by path.
Status RemoveTreePlain(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? Error() : info.error();
  if (info->IsDir() && !info->IsSymlink()) {
    ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(path));
    ZV_ASSIGN_OR_RETURN(auto entries, dir.ReadDir("."));
    for (const auto& e : entries) ZV_TRY_STATUS(RemoveTreePlain(pathx::Join({path, e.name})));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

}  // namespace

// A path with a slash lies below a top-level folder the walk has already entered, so it needs no
// check of its own. With contentChildren holding "1.2", the folder "1.2" is captured and "1.1" is
// opaque, and the walk never asks about anything below "1.1".
bool ProviderDirectorySnapshot::CapturesContentOf(std::string_view rel_below) const {
  if (!contentChildren.has_value()) return true;
  if (rel_below.find('/') != std::string_view::npos) return true;
  return contentChildren->count(std::string(rel_below)) > 0;
}

// Swaps the root-relative folder prefix for the absolute one: with rel "cache/p" and path
// "/h/cache/p", "cache/p/1.0" becomes "/h/cache/p/1.0". If no relative path can be formed, the
// folder's own path is returned.
std::string ProviderDirectorySnapshot::PathFor(std::string_view p) const {
  const std::string clean = pathx::Clean(p);
  if (clean == pathx::Clean(rel)) return path;
  auto below = pathx::Rel(pathx::Clean(rel), clean);
  if (!below.ok()) return path;
  return pathx::Join({path, *below});
}

Result<fsutil::FileInfo> ProviderDirectorySnapshot::Lstat(std::string_view p) const {
  if (root != nullptr) return root->Lstat(p);
  return fsutil::Lstat(PathFor(p));
}

Result<std::string> ProviderDirectorySnapshot::ReadFile(std::string_view p) const {
  if (root != nullptr) {
    ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenFileNoFollow(*root, p));
    return f.file.ReadAll();
  }
  return fsutil::ReadFile(PathFor(p));
}

Status ProviderDirectorySnapshot::MkdirAll(std::string_view p, uint32_t mode) const {
  if (root != nullptr) {
    ZV_TRY_STATUS(root->MkdirAll(p, mode));
    ZV_ASSIGN_OR_RETURN(fsutil::Root dir, root->OpenRoot(p));
    // The mode is set explicitly because mkdir applies the umask and a folder that already exists
    // keeps its old mode.
    if (::fchmod(dir.fd(), mode & 0777) != 0)
      return fsutil::NewPathError("chmod", PathFor(p), fsutil::Errno(errno));
    return {};
  }
  const std::string target = PathFor(p);
  ZV_TRY_STATUS(fsutil::MkdirAll(target, mode));
  if (::chmod(target.c_str(), mode & 0777) != 0)
    return fsutil::NewPathError("chmod", target, fsutil::Errno(errno));
  return {};
}

Status ProviderDirectorySnapshot::RemoveAll(std::string_view p) const {
  if (root != nullptr) return RemoveTreeRooted(*root, pathx::Clean(p));
  return RemoveTreePlain(PathFor(p));
}

Result<ProviderDirectorySnapshot> CaptureProviderDirectorySnapshot(
    const std::string& path, std::shared_ptr<fsutil::Root> root, const std::string& rel,
    std::optional<std::set<std::string>> content_children) {
  ProviderDirectorySnapshot s;
  s.path = path;
  s.root = std::move(root);
  s.rel = pathx::Clean(rel);
  s.contentChildren = std::move(content_children);
  // The capture reads path, root, rel and contentChildren from s, so all four must be set first.
  ZV_ASSIGN_OR_RETURN(s.before, CaptureProviderDirectoryImage(s));
  return s;
}

Result<ProviderDirectoryImage> CaptureProviderDirectoryImage(const ProviderDirectorySnapshot& snap) {
  ProviderDirectoryImage image;
  auto info = snap.Lstat(snap.rel);
  if (!info.ok()) {
    // A missing folder is a valid state, recorded as exists == false; Restore later uses it to
    // decide on removing the folder.
    if (fsutil::IsNotExist(info.error())) return image;
    return info.error();
  }
  if (info->IsSymlink() || !info->IsDir())
    return Errorf("plugin activation: provider cache is not a real directory: {}", snap.path);
  image.exists = true;
  image.mode = info->Perm() & 0777;
  Walk walk{snap, image};
  ZV_TRY_STATUS(walk.Dir(""));
  return image;
}

bool ProviderDirectoryImagesEqual(const ProviderDirectoryImage& a, const ProviderDirectoryImage& b) {
  if (a.exists != b.exists || a.mode != b.mode || a.entries.size() != b.entries.size())
    return false;
  // Sorts pointers, so file contents are not copied. The order can differ from the walk: "a",
  // "a/x", "a.b" becomes "a", "a.b", "a/x", because '.' sorts before '/'.
  auto sorted = [](const ProviderDirectoryImage& img) {
    std::vector<const ProviderDirectoryEntry*> v;
    for (const auto& e : img.entries) v.push_back(&e);
    std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->rel < y->rel; });
    return v;
  };
  auto x = sorted(a);
  auto y = sorted(b);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i]->rel != y[i]->rel || x[i]->dir != y[i]->dir || x[i]->opaque != y[i]->opaque ||
        x[i]->mode != y[i]->mode || x[i]->data != y[i]->data)
      return false;
  }
  return true;
}

Status ProviderDirectorySnapshot::CapturePostimage(bool restore_pending) {
  // A failed capture returns before the marks are set, so on a fresh snapshot Restore then does
  // nothing.
  ZV_ASSIGN_OR_RETURN(post, CaptureProviderDirectoryImage(*this));
  postSet = true;
  restorePending = restore_pending;
  return {};
}

Status ProviderDirectorySnapshot::Restore() {
  if (!postSet || !restorePending) return {};
  ZV_ASSIGN_OR_RETURN(ProviderDirectoryImage now, CaptureProviderDirectoryImage(*this));
  if (!ProviderDirectoryImagesEqual(now, post))
    return Errorf(
        "rollback conflict for {}: provider cache changed after provider call; concurrent state "
        "was preserved",
        path);
  if (!before.exists) return RemoveAll(rel);
  std::set<std::string> opaque_before;
  for (const auto& e : before.entries)
    if (e.opaque) opaque_before.insert(e.rel);
  // Clears the top level only, since each removal takes the nested entries along. An opaque folder
  // that was there before stays, because its content was never captured and could not be rebuilt;
  // an opaque folder that is new goes.
  for (const auto& e : now.entries) {
    if (e.rel.find('/') != std::string::npos) continue;
    if (e.opaque && opaque_before.count(e.rel) > 0) continue;
    ZV_TRY_STATUS(RemoveAll(Below(rel, e.rel)));
  }
  ZV_TRY_STATUS(MkdirAll(rel, before.mode));
  // Folders are made before files are written, and the walk order puts a parent ahead of its
  // children, so each file finds its folder in place.
  for (const auto& e : before.entries)
    if (e.dir && !e.opaque) ZV_TRY_STATUS(MkdirAll(Below(rel, e.rel), e.mode));
  for (const auto& e : before.entries) {
    if (e.dir) continue;
    const std::string p = Below(rel, e.rel);
    if (root != nullptr) {
      ZV_TRY_STATUS(WriteRootFileAtomicWithPolicy(*root, p, e.data, e.mode, true));
    } else {
      ZV_TRY_STATUS(fsutil::WriteFileAtomic(PathFor(p), e.data, e.mode));
    }
  }
  return {};
}

}  // namespace zv::claude_code
