#include "platform/fsutil/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::fsutil {

namespace {

// path/name, for a path that may be "/".
std::string Child(const std::string& path, const std::string& name) {
  return path == "/" ? path + name : path + "/" + name;
}

class Walker {
 public:
  Walker(const WalkOptions& opts, std::vector<WalkEntry>* out) : opts_(opts), out_(out) {}

  // The entries of the folder at path (rel below the root, at depth),
  // each folder's own after it. follow: path may be a link (the root).
  Error Visit(const std::string& path, const std::string& rel, int depth, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      if (depth > 0 && err == EACCES && opts_.skip_denied) return {};
      return NewPathError("open", path, Errno(err));
    }
    std::vector<ListedEntry> listed;
    const int err = ListDirFd(fd, &listed);
    Error failed;
    if (err != 0) failed = NewPathError("readdir", path, Errno(err));
    for (ListedEntry& e : listed) {
      if (e.type != DT_UNKNOWN || failed) continue;
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failed = NewPathError("lstat", Child(path, e.name), Errno(errno));
      else
        e.type = detail::TypeOfMode(st.st_mode);
    }
    ::close(fd);
    if (failed) return failed;
    if (opts_.by_name)
      std::sort(listed.begin(), listed.end(),
                [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    for (ListedEntry& e : listed) {
      WalkEntry entry{Child(path, e.name), rel.empty() ? e.name : rel + "/" + e.name, e.type,
                      depth};
      out_->push_back(entry);
      if (entry.type != DT_DIR) continue;
      if (opts_.enter && !opts_.enter(entry)) continue;
      if (Error sub = Visit(entry.path, entry.rel, depth + 1, false)) return sub;
    }
    return {};
  }

 private:
  const WalkOptions& opts_;
  std::vector<WalkEntry>* out_;
};

}  // namespace

Result<std::vector<WalkEntry>> Walk(const std::string& root, WalkOptions opts) {
  std::vector<WalkEntry> out;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  Walker w(opts, &out);
  if (Error e = w.Visit(base, "", 0, true); e && !opts.keep_partial) return e;
  return out;
}

}  // namespace zv::fsutil
