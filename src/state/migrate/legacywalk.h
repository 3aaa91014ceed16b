// A walk of one legacy tree in name order that never follows a link and
// lets its visitor stop early: discovery's limits end a hostile tree
// without listing it whole, and each node's failure reaches the visitor,
// which decides whether it is data or the end.
#pragma once

#include <functional>
#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::migrate {

struct LegacyWalkNode {
  std::string path;  // root joined with rel
  std::string rel;   // "." for the root
  fsutil::FileInfo info;  // of the node itself (links not followed)
  Error err;         // set when the node could not be looked at or listed
};

enum class LegacyWalkStep { kContinue, kSkip, kStop };

// Visits root, then its entries in byte order of their names, each folder
// before what it holds. kSkip on a folder leaves its entries out. A folder
// that cannot be listed is visited a second time with the error.
void WalkLegacyTree(const std::string& root,
                    const std::function<LegacyWalkStep(const LegacyWalkNode&)>& visit);

}  // namespace zv::migrate
