// Coexistence warnings: several runtimes read skills from more than one
// place (Pi its project .pi and its profile, and also a project's shared
// .agents/skills; OMP and OpenCode that shared root too, OpenCode also
// .claude/skills). When the same kit sits in more than one of them an agent
// sees its skills twice or uses another copy than the user expects. The
// install does not refuse that; it says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::kitcmd {

// The folder name a skill has in a Pi or shared skills root: the canonical
// name, with "zv-" put in front unless it is there already; "" for a blank
// name.
std::string PiPortableSkillDirName(std::string_view skill);

// Whether path is the user's home folder, by file identity. An unknown or
// unreadable home is never matched.
bool IsCoexistenceUserHome(const std::string& path);

// The project folder the checks look at: the trimmed base_dir, or the
// working folder when it is blank, absolute and cleaned; "" when it cannot
// be had or is the user's home (a home is not a project).
std::string ResolvePiCoexistenceProjectDir(const std::string& base_dir);

// <project>/.agents/skills when at least one of the skills is present in
// it (its SKILL.md a regular file, links followed); otherwise "".
std::string ProjectOverlappingAgentsSkillsRoot(const std::string& project,
                                               const std::vector<std::string>& skills);

// Install evidence for "pi" in the kit's hook extension folder of the
// project, or of the active Pi profile.
bool PiProjectMarkerExists(const std::string& project, const std::string& kit);
bool PiGlobalMarkerExists(const std::string& kit);

std::vector<std::string> CollectPiInstallCoexistenceWarnings(const std::string& kit, bool global,
                                                             const std::string& base_dir,
                                                             const std::vector<std::string>& skills);
std::vector<std::string> CollectOMPInstallCoexistenceWarnings(
    bool global, const std::string& base_dir, const std::vector<std::string>& skills);
std::vector<std::string> CollectOpenCodeInstallCoexistenceWarnings(
    bool global, const std::string& base_dir, const std::vector<std::string>& skills);

// A project install into Codex without Pi in the run (as a target or a
// companion target).
bool CodexProjectPiShadowApplies(bool global, const std::vector<std::string>& targets,
                                 const std::vector<std::string>& companions);
std::vector<std::string> CollectCodexProjectPiShadowWarnings(
    const std::string& kit, const std::string& base_dir, const std::vector<std::string>& skills);

// Every warning above that applies to an install run, in the order the
// report lists them: Pi, OMP, OpenCode, then Codex over Pi.
std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& companions,
                                                    const std::vector<std::string>& skills);

}  // namespace zv::kitcmd

#include "adapters/pi/managed.h"

namespace zv::kitcmd {

// The reconcile of Pi's exclusions of the Codex copies of Zolvane skills
// (see adapters/pi/exclusions.h), against the global Codex skills root and
// the state file in the product home. prepare and register are told about
// the write of Pi's settings.json, so a caller's transaction can take it
// back. Never fails: a failure is one warning and changes nothing.
struct PiExclusionReconcileResult {
  std::string changedSettingsPath;  // "" unless an exclusion was added or removed
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};
PiExclusionReconcileResult ReconcilePiAgentsSkillExclusions(const pi::BeforeMutation& prepare,
                                                            const pi::AfterMutation& register_write);

}  // namespace zv::kitcmd
