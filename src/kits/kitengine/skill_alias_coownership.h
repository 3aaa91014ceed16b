// Which skill files several kits installed user-wide into one runtime claim
// at once, whether their records agree, and whether the file on disk still
// matches any of them: what the health checks report as skill alias
// co-ownership.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::kitengine {

struct SkillAliasCoOwnership {
  std::string runtime;             // the folder name of its lifecycle records
  std::vector<std::string> kits;   // sorted
  int shared = 0;                  // files two or more kits claim that exist
  std::vector<std::string> divergent;  // sorted; the records disagree
  std::vector<std::string> modified;   // sorted; the file matches no record
  // divergent and modified are left out when empty.
  json::Value ToJSON() const;
};

// Every runtime under <home>/adapters with at least one shared file.
Result<std::vector<SkillAliasCoOwnership>> GlobalSkillAliasCoOwnership();
// One runtime's lifecycle record folder; none when nothing is shared.
Result<std::optional<SkillAliasCoOwnership>> RuntimeSkillAliasCoOwnership(
    const std::string& runtime_dir);
// The SHA-256 of a plain file of at most 32 MiB; "" for anything else. A
// missing path is an error.
Result<std::string> SkillFileSum(const std::string& path);

}  // namespace zv::kitengine
