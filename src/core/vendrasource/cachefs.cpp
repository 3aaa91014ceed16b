/*
 * Splits paths below the cache directory into components and opens the folder that holds the
 * target without following links, then works on the last name relative to that open folder.
 * CacheParts does the splitting and OpenCacheDir the opening for reads, touches and writes alike.
 * Folders are made only for WriteCacheFile and EnsureCacheDir, through MakeCacheDir; the other
 * calls fail on a missing one. No state is kept between calls, so each opens its own root.
 */
#include "core/vendrasource/cachefs.h"

#include <fmt/core.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::vendrasource {
namespace {

Error Escapes() { return Error::New("vendrasource: cache path escapes the cache directory"); }

// Explain passes its error as cause, which lets MakeCacheDir still recognize ErrPathTraversal in
// the reworded refusal.
Error LinkRefused(const std::string& path, Error cause = {}) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Wrapping(fmt::format("vendrasource: {} is a link or junction, refused", path), std::move(causes));
}

// An anchored refusal names the first link on the way from the cache
// directory; the decision was the anchored open's, this look only words it.
Error Explain(const std::string& cacheDir, const std::vector<std::string>& parts, Error err) {
  if (!errors::Is(err, fsutil::ErrPathTraversal())) return err;
  std::string path = cacheDir;
  // Looks at cacheDir first and then one component deeper each round: parts {"meta", "x"} give
  // three looks. If none of them shows a link, err goes back as it came.
  for (size_t i = 0;; ++i) {
    Result<fsutil::FileInfo> look = fsutil::Lstat(path);
    if (look.ok() && look->IsSymlink()) return LinkRefused(path, err);
    if (i == parts.size()) return err;
    path = pathx::Join({path, parts[i]});
  }
}

// The anchored root of cacheDir/dirParts. A write anchors one level higher,
// so that the cache directory's parent is made without following a link
// too.
Result<fsutil::Root> OpenCacheDir(const std::string& cacheDir, const std::vector<std::string>& dirParts,
                                  bool create) {
  std::string base = pathx::Dir(cacheDir);
  std::vector<std::string> rel = {pathx::Base(cacheDir)};
  // For /h/a/cache and {"meta"}, a read anchors at /h/a and opens cache/meta, while a write
  // anchors at /h and opens a/cache/meta. The comparison stops the step up when base is already
  // the top of the file system.
  if (create && base != pathx::Dir(base)) {
    rel.insert(rel.begin(), pathx::Base(base));
    base = pathx::Dir(base);
    // Above the cache directory's parent lies the home, whose own path may
    // hold links the user made; it is made as named.
    if (Error e = fsutil::MkdirAll(base, kCacheDirMode)) return e;
  }
  rel.insert(rel.end(), dirParts.begin(), dirParts.end());
  Result<fsutil::Root> root = fsutil::OpenRootNoFollow(base, pathx::JoinAll(rel), create, kCacheDirMode);
  if (!root.ok()) return Explain(cacheDir, dirParts, root.error());
  return root;
}

// The anchored root of cacheDir/dirParts, made where missing. A refusal
// stays a refusal; any other failure is one of making the folders.
Result<fsutil::Root> MakeCacheDir(const std::string& cacheDir, const std::vector<std::string>& dirParts) {
  Result<fsutil::Root> root = OpenCacheDir(cacheDir, dirParts, true);
  if (root.ok() || errors::Is(root.error(), fsutil::ErrPathTraversal())) return root;
  return Error::Wrapping(fmt::format("vendrasource: create cache dir: {}", root.error().Message()), {root.error()});
}

}  // namespace

Result<std::vector<std::string>> CacheParts(const std::string& cacheDir, const std::string& path) {
  Result<std::string> rel = pathx::Rel(cacheDir, path);
  // The slash in "../" matters: a child whose name merely starts with two dots, such as "..x",
  // lies inside and is accepted.
  if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../")) return Escapes();
  std::vector<std::string> parts;
  // Dropping "." makes the cache directory itself an empty list, which OpenCacheRoot accepts and
  // the file calls refuse.
  for (std::string& p : strutil::Split(*rel, "/"))
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  return parts;
}

Status RefuseLink(const std::string& path) {
  // Only the last component is judged, since Lstat follows links higher up; RefuseLinkedPath
  // covers the whole way down.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(path));
  if (info.IsSymlink()) return LinkRefused(path);
  return {};
}

Status RefuseLinkedPath(const std::string& cacheDir, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> parts, CacheParts(cacheDir, path));
  // For the cache directory itself, opening it without following links is the whole check.
  if (parts.empty()) return OpenCacheDir(cacheDir, {}, false).error();
  const std::string name = parts.back();
  parts.pop_back();
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, OpenCacheDir(cacheDir, parts, false));
  // The anchored open has covered the folders above; the last component is only looked at, so it
  // may be a file or a folder.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, root.Lstat(name));
  if (info.IsSymlink()) return LinkRefused(path);
  return {};
}

Status EnsureCacheDir(const std::string& dir) { return MakeCacheDir(dir, {}).error(); }

Result<fsutil::OpenedFile> OpenCacheFile(const std::string& cacheDir, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> parts, CacheParts(cacheDir, path));
  if (parts.empty()) return Escapes();
  const std::string name = parts.back();
  parts.pop_back();
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, OpenCacheDir(cacheDir, parts, false));
  Result<fsutil::OpenedFile> f = fsutil::OpenFileNoFollow(root, name);
  if (!f.ok() && errors::Is(f.error(), fsutil::ErrPathTraversal())) {
    // The open has already failed, so this look only picks the wording; if it shows no link, the
    // open's own error is returned.
    Result<fsutil::FileInfo> look = root.Lstat(name);
    if (look.ok() && look->IsSymlink()) return LinkRefused(path, f.error());
  }
  return f;
}

Result<std::string> ReadCacheFile(const std::string& cacheDir, const std::string& path, int64_t cap) {
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, OpenCacheFile(cacheDir, path));
  // One byte more than cap is asked for, so that an oversized file shows: with cap 10, a 12-byte
  // file yields 11 bytes and fails, and one of exactly 10 passes.
  ZV_ASSIGN_OR_RETURN(std::string data, f.file.ReadAll(static_cast<size_t>(cap) + 1));
  if (static_cast<int64_t>(data.size()) > cap) return Error::New("body exceeds its size cap");
  return data;
}

Result<fsutil::Root> OpenCacheRoot(const std::string& cacheDir, const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> parts, CacheParts(cacheDir, dir));
  return OpenCacheDir(cacheDir, parts, false);
}

Status TouchCacheFile(const std::string& cacheDir, const std::string& path, std::chrono::system_clock::time_point t) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> parts, CacheParts(cacheDir, path));
  if (parts.empty()) return Escapes();
  const std::string name = parts.back();
  parts.pop_back();
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, OpenCacheDir(cacheDir, parts, false));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, root.Lstat(name));
  if (!info.IsRegular()) return LinkRefused(path);
  return root.SetTimes(name, t);
}

Status WriteCacheFile(const std::string& cacheDir, const std::string& dir, const std::string& file,
                      std::string_view data) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> dirParts, CacheParts(cacheDir, dir));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> fileParts, CacheParts(cacheDir, file));
  // file must be dir plus one name: meta/a/f fits meta/a, but meta/f doesn't. The sizes are
  // compared first, so std::equal can't read past the end of fileParts.
  if (fileParts.size() != dirParts.size() + 1 ||
      !std::equal(dirParts.begin(), dirParts.end(), fileParts.begin()))
    return Escapes();
  const std::string& name = fileParts.back();
  Result<fsutil::Root> root = MakeCacheDir(cacheDir, dirParts);
  if (!root.ok()) return root.error();
  // A rename would replace a link without complaint, so the name is looked at first. A missing
  // file is the normal first write; another failure of the look ends the call before a temporary
  // file is made.
  Result<fsutil::FileInfo> look = root->Lstat(name);
  if (look.ok() && look->IsSymlink()) return LinkRefused(file);
  if (look.ok() && !look->IsRegular())
    return Error::New(fmt::format("vendrasource: {} is not a regular file, refused", file));
  if (!look.ok() && !fsutil::IsNotExist(look.error())) return look.error();
  // The temporary file lies in the target's own folder, so the rename stays within one file system
  // and a reader finds the old content or the whole new one.
  ZV_ASSIGN_OR_RETURN(fsutil::RootTemp tmp, fsutil::CreateAtomicTempInRoot(*root, ".", name));
  // Each step runs only if the ones before it succeeded. The mode is set before the rename, so the
  // file doesn't appear under its final name with another one.
  Error e = tmp.file.Write(data);
  if (!e) e = tmp.file.Chmod(kCacheFileMode);
  if (!e) e = tmp.file.Close();
  if (!e) e = fsutil::RenameReplacingInRoot(*root, tmp.rel, name);
  // The temporary file is closed if still open and then removed; errors of this cleanup are
  // dropped, so the caller gets the first failure.
  if (e) {
    if (tmp.file.is_open()) (void)tmp.file.Close();
    (void)root->Remove(tmp.rel);
  }
  return e;
}

}  // namespace zv::vendrasource
