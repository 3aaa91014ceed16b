// File listing and hashing of the drift check. Plugin folders are walked
// without following links; the files the native hash index names are
// project content, so each is opened only as a regular file, without
// following a link anywhere on its path, and hashed while it is read, never
// past the size cap.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "kits/kitaudit/kitaudit.h"
#include "state/backups/util.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"

namespace zv::kitaudit {

namespace {

constexpr size_t kChunk = 1 << 20;

// Folders hashed at once; each file is hashed by one thread from start to end.
constexpr size_t kHashThreads = 4;

Error WalkRegular(const std::string& dir, const std::string& rel_dir,
                  std::vector<std::string>* out) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, backups::SortedDirNames(dir));
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Lstat(path));
    if (fi.IsDir()) {
      if (Error e = WalkRegular(path, rel, out)) return e;
    } else if (fi.IsRegular()) {
      out->push_back(rel);
    }
  }
  return {};
}

// Hashes an open descriptor to its end, or only up to cap bytes (a file
// longer than cap gives over = true and no digest).
Result<std::string> HashFd(int fd, const std::string& name, int64_t cap, bool* over) {
  digest::Sha256 h;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", name, fsutil::Errno(errno));
    }
    if (n == 0) break;
    total += n;
    if (cap >= 0 && total > cap) {
      *over = true;
      return std::string();
    }
    h.Update(buf.get(), static_cast<size_t>(n));
  }
  return h.HexDigest();
}

Result<std::string> HashRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  fsutil::File f(fd, path);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool over = false;
  return HashFd(fd, path, -1, &over);
}

}  // namespace

Result<std::map<std::string, std::string>> ListRegularFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A plugin folder that is itself a link lists nothing: its files are not
  // the install's.
  auto top = fsutil::Lstat(dir);
  if (!top.ok()) return top.error();
  if (!top->IsDir()) return out;
  std::vector<std::string> rels;
  if (Error e = WalkRegular(dir, "", &rels)) return e;
  std::vector<Result<std::string>> digests(rels.size(), Result<std::string>(std::string()));
  parallel::ForEach(rels.size(), kHashThreads,
                    [&](size_t i) { digests[i] = HashRegular(dir + "/" + rels[i]); });
  for (size_t i = 0; i < rels.size(); ++i) {
    if (!digests[i].ok()) return digests[i].error();
    out.emplace(rels[i], std::move(*digests[i]));
  }
  return out;
}

Result<IndexedLook> LookIndexedPath(const std::string& path) {
  std::string clean = pathx::Clean(path);
  bool abs = pathx::IsAbs(clean);
  auto root = fsutil::Root::Open(abs ? "/" : ".");
  if (!root.ok()) return root.error();
  std::string rel = abs ? clean.substr(1) : clean;
  auto opened = fsutil::OpenFileNoFollow(*root, rel);
  if (!opened.ok()) {
    if (fsutil::IsNotExist(opened.error())) return IndexedLook{IndexedLook::kAbsent, ""};
    // A link on the way, a pipe, a device or a path leaving its root: not
    // the file the install wrote, and never read.
    if (errors::Is(opened.error(), fsutil::ErrPathTraversal()))
      return IndexedLook{IndexedLook::kIrregular, ""};
    return opened.error();
  }
  if (opened->info.size > kIndexedFileCap) return IndexedLook{IndexedLook::kIrregular, ""};
  bool over = false;
  ZV_ASSIGN_OR_RETURN(std::string digest,
                      HashFd(opened->file.fd(), clean, kIndexedFileCap, &over));
  if (over) return IndexedLook{IndexedLook::kIrregular, ""};
  return IndexedLook{IndexedLook::kDigest, std::move(digest)};
}

}  // namespace zv::kitaudit
