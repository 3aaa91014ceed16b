/*
 * Takes the ownership index in a project's .zolvane folder as evidence of an install, whichever
 * kit is asked about.
 */
#include "adapters/cursor/detection.h"

#include "adapters/cursor/ownership.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {

bool ProjectInstallEvidence(const std::string& project, const std::string&) {
  return fsutil::Stat(pathx::Join({project, ".zolvane", kOwnershipFile})).ok();
}

}  // namespace zv::cursor
