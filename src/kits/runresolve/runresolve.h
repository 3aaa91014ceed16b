// Which skill `zv run <kit>/<skill>` means: the reference is checked, the
// skill is found in the kit's skills export (also under its "zv-" name),
// its files are looked for in the kit or the kit it extends, its
// skill.yaml and SKILL.md front matter are merged, and its declared tool
// capabilities are checked against the chosen agent's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/capabilities.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "core/skillloader/parser.h"

namespace zv::runresolve {

const Error& ErrBadReference();
const Error& ErrKitNotFound();
const Error& ErrSkillNotFound();
const Error& ErrCapabilityUnsupported();

struct ResolvedSkill {
  std::string KitName;
  std::string Skill;  // the name as the export lists it
  std::string Path;   // relative to the kit, as listed
  std::optional<skillloader::Skill> Manifest;
  kitsource::KitID SourceKit;
};

Result<std::pair<std::string, std::string>> ParseRef(std::string_view reference);

Result<ResolvedSkill> Resolve(const ctx::Context& ctx, const kitsource::Source& source,
                              const kitsource::KitID& kit, const std::string& skill);

// The names a requested skill may be listed under, best first.
// Formerly runRefSkillCandidates.
std::vector<std::string> RunRefSkillCandidates(const std::string& name);

struct CapabilityReport {
  std::vector<framework::ToolCapability> Unsupported;
  std::vector<framework::ToolCapability> Degraded;
  Error Err;  // ErrCapabilityUnsupported or an unknown key; lists are set either way
};
CapabilityReport ResolveSkillCapabilities(const ResolvedSkill* skill,
                                          const framework::ToolCapabilities& adapter);

}  // namespace zv::runresolve
