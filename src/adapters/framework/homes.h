// The homes every runtime's install works from: the user's home, the
// product home (where zv keeps its own records), and the Claude home with
// its plugins root, which is also where user-level installs keep their
// markers and the kit commands find a user's plugin folders.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::framework {

// The Claude home's folder name, below the user's home or a project.
inline constexpr const char* kHomeFolder = ".claude";

// The user's home: HOME, else USERPROFILE; fails when both are empty.
Result<std::string> UserHome();
// override_home when not blank (unchanged), else ZOLVANE_HOME when not
// empty, else <user home>/.zolvane.
Result<std::string> ResolveZolvaneHome(const std::string& override_home);
// ZOLVANE_CLAUDE_HOME when not empty (unchanged), else <user home>/.claude.
Result<std::string> ResolveClaudeHomeFromEnv();
// override_home when not blank (unchanged), else ResolveClaudeHomeFromEnv.
Result<std::string> ResolveClaudeHome(const std::string& override_home);
// ZOLVANE_PLUGIN_DIR when not empty (unchanged), else <claude home>/plugins.
std::string ResolvePluginsRootFor(const std::string& claude_home);
Result<std::string> ResolvePluginsRoot(const std::string& claude_home_override);
// <user home>/.claude/plugins: the plugins root of a kit install when no
// plugin folder is set.
std::string UserPluginsRoot(const std::string& user_home);
// <product home>/adapters/claude-code/<kit>: the records of a kit's native
// Claude Code install.
Result<std::string> NativeMetadataDir(const std::string& product_home_override,
                                      const std::string& kit);

}  // namespace zv::framework
