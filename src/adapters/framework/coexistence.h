// Coexistence: several runtimes read skills from more than one place (Pi
// its project .pi and its profile, and also a project's shared
// .agents/skills; OMP and OpenCode that shared root too, OpenCode also
// .claude/skills). When the same kit sits in more than one of them an agent
// sees its skills twice or uses another copy than the user expects. An
// install does not refuse that; each runtime's Behaviour says what it sees,
// and the install reports it. The pieces here are what those checks share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::framework {

// An install run as the coexistence checks see it.
struct CoexistenceRun {
  const std::string& kit;
  bool global = false;
  const std::string& base_dir;
  // The run's targets, and the targets it installs beside them.
  const std::vector<std::string>& targets;
  const std::vector<std::string>& companions;
  const std::vector<std::string>& skills;
};

// What one runtime has to say about a run.
struct CoexistenceWarnings {
  // About its own copies, when it is a target of the run.
  std::vector<std::string> own;
  // About another target's copies it would load instead of its own, when
  // it is not in the run.
  std::vector<std::string> shadowed;
};

// The folder name a skill has in a Pi or shared skills root: the canonical
// name, with "zv-" put in front unless it is there already; "" for a blank
// name.
std::string PortableSkillDirName(std::string_view skill);

// Whether path is the user's home folder, by file identity. An unknown or
// unreadable home is never matched.
bool IsCoexistenceUserHome(const std::string& path);

// The project folder the checks look at: the trimmed base_dir, or the
// working folder when it is blank, absolute and cleaned; "" when it cannot
// be had or is the user's home (a home is not a project).
std::string CoexistenceProjectDir(const std::string& base_dir);

// Whether at least one of the skills is present in root (its SKILL.md a
// regular file, links followed).
bool AnySkillPresentIn(const std::string& root, const std::vector<std::string>& skills);

// <project>/.agents/skills when at least one of the skills is present in
// it; otherwise "".
std::string ProjectOverlappingAgentsSkillsRoot(const std::string& project,
                                               const std::vector<std::string>& skills);

// Whether one of targets keeps its project files in the project's shared
// .agents folder (a project surface of its row).
bool WritesSharedAgentsRoot(const std::vector<std::string>& targets);

}  // namespace zv::framework
