// Walking a tree by its path: every entry below a folder, each folder
// before what it holds, the one way the code reads a whole tree, so that
// links, the order and the failures are the same wherever a tree is read.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::fsutil {

// One entry below the walk's root.
struct WalkEntry {
  std::string path;  // the root's path joined with rel
  std::string rel;   // the entry's path below the root, '/'-separated
  // The entry's own type (DT_*; a link is DT_LNK, never what it names).
  // Never DT_UNKNOWN: where the listing gives none it is read with lstat.
  unsigned char type;
  int depth;  // 0 for the root's own entries

  bool IsDir() const { return type == DT_DIR; }
  bool IsRegular() const { return type == DT_REG; }
};

struct WalkOptions {
  // Each folder's entries by name, else in listing order.
  bool by_name = false;
  // A folder below the root that may not be read (EACCES) is listed but
  // not entered, instead of failing the walk.
  bool skip_denied = false;
  // A failure ends the walk without failing it: the entries found before
  // it are the walk.
  bool keep_partial = false;
  // Asked of each folder below the root just before its entries are read;
  // false leaves them out (the folder itself stays listed). Empty: every
  // folder is entered.
  std::function<bool(const WalkEntry&)> enter;
};

// The entries below the folder at root (the root itself left out), each
// folder before its entries. A link in root is followed; a link below it
// is listed as a link and never followed, so the walk stays inside the
// tree. Failures are path errors whose errno ErrnoOf gives: "open" when a
// folder cannot be opened (IsNotExist tells a missing root), "readdir"
// when a read fails part way, "lstat" when an entry's type cannot be read.
Result<std::vector<WalkEntry>> Walk(const std::string& root, WalkOptions opts = {});

}  // namespace zv::fsutil
