// Whole-file replaces of many files in two passes: every new file is first
// written into an exclusive temporary sibling (as fsutil's atomic write
// makes it), the file systems holding them are flushed once, and only then
// is each renamed over its destination, one rename each.
//
// Nothing at a destination changes before the renames, so a failure while
// the files are written leaves every destination as it was; and once a
// name shows a new file, that file's bytes are on disk. The flush also
// spares each rename the write-out a file system starts when a file whose
// data is not yet on disk replaces another (ext4 does that in the rename),
// which is most of a replace's cost in a tree of small files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

class StagedReplaces {
 public:
  StagedReplaces() = default;
  StagedReplaces(const StagedReplaces&) = delete;
  StagedReplaces& operator=(const StagedReplaces&) = delete;
  // Removes the temporaries not renamed.
  ~StagedReplaces();

  // Writes data, with exactly mode's permission bits, into a new temporary
  // beside path (whose folder exists); returns its index. Each folder is
  // opened once, and the temporary is renamed later through that handle.
  Result<size_t> Stage(const std::string& path, std::string_view data, uint32_t mode);
  // Stage for many files, a few threads sharing them (a stretch of the list
  // each); their indices follow on in the order given. On a failure, the
  // first in that order comes back naming its destination, and none of the
  // list stays staged.
  struct Write {
    std::string path;
    std::string_view data;
    uint32_t mode = 0;
  };
  Error StageAll(const std::vector<Write>& writes);
  // Flushes each file system holding a staged file, once.
  Error Sync();
  // Renames staged file i over its destination after a last look at the
  // name through its folder's handle: a link, a folder or anything but a
  // regular file found there is refused, never followed or replaced.
  Error Replace(size_t i);
  // Removes the temporaries not renamed yet; they can be renamed no more.
  void Discard();

 private:
  enum class State { staged, replaced, discarded };
  struct Staged {
    std::shared_ptr<Root> dir;
    std::string tmp;   // relative to dir
    std::string leaf;  // the destination's name in dir
    std::string path;  // the destination
    State state = State::staged;
  };
  Result<std::shared_ptr<Root>> Folder(const std::string& dir);
  // Writes one temporary in dir; safe to run on several threads.
  static Result<Staged> StageIn(std::shared_ptr<Root> dir, const std::string& clean,
                                std::string_view data, uint32_t mode);

  std::map<std::string, std::shared_ptr<Root>> folders_;
  std::vector<Staged> staged_;
};

}  // namespace zv::fsutil
