// The skill folders the skill store projected into a native skills root, as
// its projection receipts record them: a kit refresh that clears out old
// kit skill folders must leave these to the store.
#pragma once

#include <set>
#include <string>

#include "base/errors/result.h"

namespace zv::kitengine {

// One folder of receipts: rel below base.
struct ReceiptsDir {
  std::string base, rel;
};

// The lower-cased aliases that any receipt (the home's, then every
// registered project's, in register order) records for the root; empty
// when the root does not exist.
Result<std::set<std::string>> SkillStoreOwnedAliases(const std::string& skills_root);

}  // namespace zv::kitengine
