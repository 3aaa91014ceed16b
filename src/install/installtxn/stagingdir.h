// Throw-away folders an install works in beside the files it writes (the
// Claude Code dry run stages a project there), in the temporary folder
// ($TMPDIR, else /tmp).
//
// Each one holds a lock file its process keeps locked for as long as it
// uses the folder. A process killed meanwhile cannot remove its folder; the
// next taker of the kit lifecycle lock removes every staging folder whose
// lock it can take, whatever name it was made with.
//
// Throw-away folders an install works in (the Claude Code dry run's staging
// project) are installtxn::StagingDirs in $TMPDIR holding a locked lock file;
// the lifecycle lock's taker removes those whose lock it can take.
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

// A new, empty staging folder named prefix + this process's id + "-" + six
// random characters, as its
// real path, locked by this process. The folder itself is removed when the
// object goes, unless it was released.
Result<StagingDir> MakeStagingDir(const std::string& prefix);

// Removes the staging folders of processes that are gone.
void SweepDeadStagingDirs();

// The name of the lock file inside a staging folder.
inline constexpr const char* kStagingLockName = ".zv-staging.lock";

}  // namespace zv::installtxn
