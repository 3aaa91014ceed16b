// The doctor check skill_envs: the per-skill runtime environments recorded
// under the product home (<home>/skills/<kit>/<skill>), each verified
// against the runtime the skill declares, so a stale or broken environment
// surfaces as "missing" or "corrupt" with the command that mends it.
//
// The verifier can only judge a skill whose declared runtime it is given.
// The declaration comes from the kit the skill was installed from (its
// skill.yaml, else its SKILL.md front matter, in the local kits folder the
// skill commands read), so an environment whose declaration changed since
// it was built is corrupt; failing that, from the environment record
// itself, which still catches a record that no longer matches itself or
// whose environment is gone. A folder with neither a declaration nor a
// readable record is reported as missing or corrupt without the verifier.
// Only the verifier ever says "ok".
#pragma once

#include <optional>
#include <string>

#include "core/skillloader/parser.h"
#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

struct SkillEnvsCheck final : doctor::Check {
  // Empty: the kits folder the skill commands read (ZOLVANE_KITS_DIR, else
  // ./kits).
  std::string KitsDir;

  std::string Name() const override { return "skill_envs"; }
  // Never an error: a cancelled run skips the folders left.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The runtime a skill declares: the kit's skill.yaml, else its SKILL.md
// front matter, else the skill's environment record; none when no source
// declares a Python or Node runtime.
std::optional<skillloader::Runtime> DeclaredSkillRuntime(const std::string& kits_dir,
                                                         const std::string& kit,
                                                         const std::string& skill,
                                                         const std::string& record_dir);

}  // namespace zv::doctorchecks
