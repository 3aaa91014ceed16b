// Throw-away folders an install works in beside the files it writes (the
// Claude Code dry run stages a project there).
//
// They live in one private folder of this user inside the temporary folder
// ($TMPDIR, else /tmp): StagingRoot, "zv-staging-<uid>", made 0700 and
// refused when it is a link, another user's or open to others. Each holds a
// lock file its process keeps locked for as long as it uses the folder. A
// process killed meanwhile cannot remove its folder; the next taker of the
// kit lifecycle lock removes every folder of the root whose lock it can
// take. Nothing else in the temporary folder, which every program shares,
// is ever looked at.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::installtxn {

class StagingDir {
 public:
  StagingDir() = default;
  ~StagingDir();
  StagingDir(StagingDir&& o) noexcept;
  StagingDir& operator=(StagingDir&& o) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::string& path() const { return path_; }
  // Gives up the folder without removing it; the lock goes when the
  // returned descriptor is closed, which the caller does once the folder
  // is gone (or leaves to the process's end).
  int Release();

 private:
  friend Result<StagingDir> MakeStagingDir(const std::string& prefix);
  std::string path_;
  int lock_fd_ = -1;
};

// The private folder every staging folder is made in, made when missing.
// Refusals: "staging root %q is not a private folder of this user" (a link,
// no folder, another owner, or group or others allowed in).
Result<std::string> StagingRoot();

// A new, empty staging folder in StagingRoot named prefix + this process's
// id + "-" + six random characters, as its real path, locked by this
// process. The folder itself is removed when the object goes, unless it
// was released.
Result<StagingDir> MakeStagingDir(const std::string& prefix);

// Removes the staging folders of processes that are gone. Does nothing
// when there is no staging root, or one StagingRoot would refuse.
void SweepDeadStagingDirs();

// The name of the lock file inside a staging folder.
inline constexpr const char* kStagingLockName = ".zv-staging.lock";

}  // namespace zv::installtxn
