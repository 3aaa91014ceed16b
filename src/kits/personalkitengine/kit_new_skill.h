// The tree of a brand-new skill authored inside a personal kit (`skills kit
// new-skill`): scaffolded from a name and a description, or copied from a
// folder with its SKILL.md name set to the skill's. The command screens it
// by the payload scan and declares it in personal-kit.yaml in the same
// store transaction that writes its files.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkitengine {

struct NewSkillTreeResult {
  std::string source;  // NOLINT(readability-identifier-naming): "scaffold" or "from-dir"
  bool renamed = false;  // NOLINT(readability-identifier-naming)
  skilloverlay::Tree tree;  // NOLINT(readability-identifier-naming)
};

// The text as a YAML scalar for one front matter line: as it is when YAML
// reads it back as that plain string, else double-quoted.
std::string YamlScalar(std::string_view text);
Result<NewSkillTreeResult> NewSkillTree(const std::string& identity, const std::string& slug,
                                        const std::string& fromDir, const std::string& description);
// A file-system path error without its path: "<op>: <cause>", still wrapping
// the cause.
Error WithoutPathErr(const Error& err);

}  // namespace zv::personalkitengine
