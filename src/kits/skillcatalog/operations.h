// The steps of local install and remove, public for their tests.
#pragma once

#include <optional>
#include <string>

#include "base/errors/result.h"
#include "core/skillenv/skillenv.h"
#include "kits/skillcatalog/skillcatalog.h"

namespace zv::skillcatalog {

// Copies the regular file at source to destination (created or truncated,
// mode 0600) and counts it.
Error CopyFile(const std::string& source, const std::string& destination, int* counter);
// Copies a skill folder: folders 0750, files 0600, links inside the skill
// copied as the files they name, links to folders and special entries left
// out, a link leaving the skill refused. Returns the number of files.
Result<int> CopyTree(const std::string& source, const std::string& destination);

// What removing one installed skill deletes.
struct RemoveTargetSet {
  bool notInstalled = false;
  std::string folder;
  std::optional<skillenv::Skill> envSkill;  // with environments on
  std::string recordPath;                   // "" when there is none
};
Result<RemoveTargetSet> RemoveTargets(const Resolver& r, const kitassets::Ref& ref);

}  // namespace zv::skillcatalog
