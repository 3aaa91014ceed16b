/*
 * Reads a folder through one descriptor, then fills in missing types, drops hidden names and
 * sorts, as the options ask. The variants that return names build on the same call, so failures
 * and filtering agree among them.
 */
#include "platform/fsutil/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fsutil/errors.h"

namespace zv::fsutil {

Result<std::vector<ListedEntry>> ListDir(const std::string& path, ListOptions opts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  std::vector<ListedEntry> out;
  const int err = ListDirFd(fd, &out);
  // Has to come before the close, since names are looked up relative to fd. A failed look leaves
  // the type unknown and is not reported.
  if (opts.typed)
    for (ListedEntry& e : out) {
      struct stat st {};
      if (e.type == DT_UNKNOWN && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        e.type = detail::TypeOfMode(st.st_mode);
    }
  ::close(fd);
  // The read's errno was saved in err, so the looks and the close since then cannot change it.
  if (err != 0 && !opts.keep_partial) return NewPathError(opts.read_op, path, Errno(err));
  if (opts.skip_hidden)
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const ListedEntry& e) { return e.name[0] == '.'; }),
              out.end());
  // Compares bytes, not locale order: "B" comes before "a".
  if (opts.by_name)
    std::sort(out.begin(), out.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> ListDirNames(const std::string& path, ListOptions opts) {
  ZV_ASSIGN_OR_RETURN(std::vector<ListedEntry> entries, ListDir(path, opts));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (ListedEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

Result<std::vector<std::string>> ListDirFolders(const std::string& path, ListOptions opts) {
  // Overrides the caller's choice, since an untyped folder would otherwise be missed.
  opts.typed = true;
  ZV_ASSIGN_OR_RETURN(std::vector<ListedEntry> entries, ListDir(path, opts));
  std::vector<std::string> names;
  for (ListedEntry& e : entries)
    if (e.type == DT_DIR) names.push_back(std::move(e.name));
  return names;
}

std::string ErrnoText(const Error& err) { return std::generic_category().message(ErrnoOf(err)); }

}  // namespace zv::fsutil
