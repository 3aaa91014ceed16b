// Coexistence warnings: where the runtimes of an install run would load the
// kit twice or from another runtime's copy (adapters/framework/coexistence.h).
// The install does not refuse that; it says so.
//
// A user-wide install into Codex or Pi reconciles Pi's exclusions of the
// duplicate Zolvane skills (its row's skill exclusions) inside
// the emit transaction, so a failed install leaves Pi's settings.json as it
// was; the kit uninstall reuses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/behaviour.h"

namespace zv::kitengine {

// Every runtime's warnings of an install run (each row's
// coexistence_warnings hook), in the order the report lists them: each
// runtime's of its own copies by its rank, then those of copies a runtime
// outside the run would load instead.
std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& companions,
                                                    const std::vector<std::string>& skills);

}  // namespace zv::kitengine

namespace zv::kitengine {

// The reconcile of every runtime's skill exclusions (Pi's of the Codex
// copies of Zolvane skills). prepare and register are told about the write
// of each settings file, so a caller's transaction can take it back. Never
// fails: a failure is one warning and changes nothing.
using PiExclusionReconcileResult = framework::SkillExclusions;
PiExclusionReconcileResult ReconcilePiAgentsSkillExclusions(
    const framework::BeforeWrite& prepare, const framework::AfterWrite& register_write);

}  // namespace zv::kitengine
