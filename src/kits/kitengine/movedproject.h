// The re-key of a copied or moved project's ownership records: the records
// name absolute paths, so in a copy they still name the old folder. When the
// files now in the project prove the old location (their content has the
// recorded hashes, for a strict majority of sampled records), every recorded
// path under the old root on one of the lifecycle folder's surfaces is
// rewritten to the same place in this project. The indexes as they were go
// into a backup first; every rewritten file is written atomically. Nothing
// is removed, and nothing outside the project's lifecycle folders changes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "install/installtxn/routes.h"

namespace zv::kitengine {

struct MovedProjectWrite {
  std::string path;
  std::string data;
  uint32_t mode = 0644;
};

struct MovedProjectRebase {
  std::string lifecycleDir;
  std::string oldRoot;
  int64_t rebased = 0;  // path strings re-keyed
  std::vector<MovedProjectWrite> writes;
  std::string snapshotID;  // empty when nothing was written
};

// With apply false everything is computed and nothing written (the writes
// are the would-be ones). A project that is blank, relative, inside the
// product home, or whose old root is not proven yields none. On an error
// the rebases gathered come back in *partial.
Result<std::vector<MovedProjectRebase>> RebaseMovedProject(
    const std::string& project, const std::vector<std::string>& lifecycle_dirs, bool apply,
    std::vector<MovedProjectRebase>* partial = nullptr);

// One notice per rebase: for a run that wrote, and for a dry run.
std::vector<std::string> MovedProjectNotices(const std::string& project,
                                             const std::vector<MovedProjectRebase>& rebases);
std::vector<std::string> MovedProjectPreviewNotices(const std::string& project,
                                                    const std::string& kit,
                                                    const std::vector<MovedProjectRebase>& rebases);

// The install's re-key of every project among its routes, under the lock
// and before anything is emitted: the notices, and the first error.
std::pair<std::vector<std::string>, Error> RebaseMovedProjectRoutes(
    const std::vector<installtxn::InstallTargetRoute>& routes);

}  // namespace zv::kitengine
