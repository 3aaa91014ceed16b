// Listing a folder by its path: the one way the code reads a folder's
// names, so that the order, the dot names and the failures are the same
// wherever a folder is listed.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::fsutil {

struct ListOptions {
  bool by_name = false;      // sorted by name, else in listing order
  bool skip_hidden = false;  // names starting with "." left out
  // A read failing part way is no failure: the entries read before it are
  // the listing.
  bool keep_partial = false;
  // The operation a read failing part way names.
  const char* read_op = "readdir";
  // An entry the listing gives no type for is looked at (a link not
  // followed), so that its type is never DT_UNKNOWN unless it vanished.
  bool typed = false;
};

// The entries of the folder at path (links in path followed, the entries'
// own not), "." and ".." left out, with the type the listing gave (DT_*,
// DT_UNKNOWN where the file system gives none). Failures are path errors
// whose errno ErrnoOf gives: "open" when the folder cannot be opened
// (IsNotExist tells a missing one), read_op ("readdir") when a read fails
// part way (unless keep_partial).
Result<std::vector<ListedEntry>> ListDir(const std::string& path, ListOptions opts = {});
// The names of ListDir's entries.
Result<std::vector<std::string>> ListDirNames(const std::string& path, ListOptions opts = {});

// The names of ListDir's entries that are folders themselves (typed), a
// link to one never counted.
Result<std::vector<std::string>> ListDirFolders(const std::string& path, ListOptions opts = {});

// The system's own text (strerror's, capitalised as std::filesystem gives
// it) for the errno of a listing's or walk's failure, for messages that
// have always shown that text.
std::string ErrnoText(const Error& err);

}  // namespace zv::fsutil
