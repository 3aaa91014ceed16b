// Root-anchored, no-follow file access for trees zv does not fully own.
//
// A link or junction planted in a runtime's configuration folder, a project
// or the skill store must never redirect a write, a removal or a rename out
// of it, and a directory swapped between a check and its use must be
// noticed. Every open below compares the opened file's identity with the
// look that preceded it; refusals wrap ErrPathTraversal and touch nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

// Opens base normally, then the descendant rel below it without following
// any link (see OpenDescendantRootNoFollow).
Result<Root> OpenRootNoFollow(const std::string& base, std::string_view rel, bool create,
                              uint32_t dir_mode);

// The anchored root of the directory rel below root. Every component must be
// a real directory, not a link; with `create`, missing ones are made with
// dir_mode. Refusals:
//   "fsutil: path traversal rejected: <rel> escapes anchored root"
//   "fsutil: path traversal rejected: linked or non-directory component <c>"
//   "fsutil: path traversal rejected: component <c> changed while opening"
// The argument root stays open; the result belongs to the caller.
Result<Root> OpenDescendantRootNoFollow(const Root& root, std::string_view rel, bool create,
                                        uint32_t dir_mode);

struct OpenedFile {
  File file;  // read-only
  FileInfo info;
};
// Opens the regular file rel below root for reading without following any
// link. A name that is not lexically local, ".", a final link or anything
// but a regular file fails with ErrPathTraversal.
Result<OpenedFile> OpenFileNoFollow(const Root& root, std::string_view rel);

// Renames the regular file old_name to new_name inside root, never
// replacing: an occupied new name fails with ErrExist ("file already
// exists") and leaves both files as they were. Both must be direct child
// names. Not retried.
Error RenameRootNoReplace(const Root& root, std::string_view old_name, std::string_view new_name);

// Makes new_name a second hard link of old_name inside root, never
// replacing: an occupied new name fails with ErrExist and changes nothing.
// Both must be direct child names. Not retried.
Error LinkRootNoReplace(const Root& root, std::string_view old_name, std::string_view new_name);

// Swaps the regular files a and b inside root in one step (renameat2's
// exchange): neither name is ever missing. Both must be direct child names
// of regular files. Where the file system cannot exchange, fails with an
// error ExchangeUnsupported recognizes and changes nothing. Not retried.
Error ExchangeRootFiles(const Root& root, std::string_view a, std::string_view b);
bool ExchangeUnsupported(const Error& e);

// Moves the direct child src_name (a regular file or a directory) of src into
// dst as dst_name, never replacing; retries transient sharing errors.
Error RenameNoReplaceBetween(const Root& src, std::string_view src_name, const Root& dst,
                             std::string_view dst_name);

// Removes the empty child directory name of root; a link or a file in its
// place, or a non-empty directory, is not removed.
Error RemoveRootDir(const Root& root, std::string_view name);

// Checks a plain path below a root path: it must not escape the root, and no
// existing component may be a link (the last one may, when allowed, if it
// resolves), a non-directory before the last, or a redirect.
Error ValidateNoLinkPath(const std::string& root, const std::string& path, bool allow_final_link);

// The folders from a root down to the files a caller handles one after
// another, held open: each opened relative to the one above it without
// following a link, and kept while the next files lie in it too (give the
// names in sorted order, so that a folder's files come together). Check
// looks again, right before the file is used, that every folder on the way
// is still the one held open and a real directory, and that the file
// itself is not a link: a link planted anywhere on the way is refused as
// ValidateNoLinkPath refuses it, for one look per folder instead of a walk
// from the root and a resolution of the whole path.
class HeldRoute {
 public:
  // root stays the caller's and must outlive this.
  explicit HeldRoute(const Root& root) : root_(root) {}

  struct Place {
    int dir = -1;      // the held folder that holds the file
    std::string base;  // the file's name in it
  };
  // rel: a lexically local name below the root. A folder or the file found
  // missing fails with an error IsNotExist recognizes; refusals wrap
  // ErrPathTraversal.
  Result<Place> Check(std::string_view rel);

 private:
  struct Held {
    std::string name;
    File dir;
    FileInfo info;
  };
  const Root& root_;
  std::vector<Held> held_;
};

// Whether target is base or lies below it, lexically.
bool IsUnderBase(const std::string& base, const std::string& target);

// The name rule of the no-replace renames: not empty, ".", ".." and without
// separators of either kind.
// Formerly directRootChildName.
bool DirectRootChildName(std::string_view name);

}  // namespace zv::fsutil
