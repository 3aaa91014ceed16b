// Where Cursor keeps its files: the Cursor home (the ".cursor" folder of
// ZOLVANE_CURSOR_HOME, else of the user's home) for user-wide installs, a
// project's own ".cursor" folder for project installs, and the content
// target the kit uninstall reads.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/kitinstall/uninstall.h"

namespace zv::cursor {

inline constexpr const char* kTarget = "cursor";
inline constexpr const char* kHomeVariable = "ZOLVANE_CURSOR_HOME";

// The folder holding Cursor's ".cursor" folder, and that folder.
struct CursorHomePaths {
  std::string Base;
  std::string Home;
};

// ZOLVANE_CURSOR_HOME (cleaned) when it is not empty, else the user's home;
// read on every call. Fails only when neither is known.
Result<CursorHomePaths> ResolveCursorHomePaths();
// The Cursor home, or the relative "~/.cursor" when it cannot be resolved.
std::string ResolvedCursorHomeDir();
// <Cursor home>/skills.
Result<std::string> GlobalSkillsRoot();
// <project>/.cursor/skills, the project cleaned first; no disk access.
std::string ProjectSkillsRoot(const std::string& project);

// What the kit uninstall needs of Cursor: its id and the skills folder of
// the Cursor home.
class Installable : public kitinstall::Installable {
 public:
  std::string ID() const override;
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;
};

}  // namespace zv::cursor
