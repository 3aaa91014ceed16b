// What a project folder alone says about its set-up: the agent runtimes it
// is configured for and the kits installed into it. Detection looks at
// folder listings and file existence only: it opens no file, writes nothing
// and never fails (an unlistable folder is empty, an uninspectable file
// absent).
#pragma once

#include <string>
#include <vector>

namespace zv::projects {

struct KitInstall {
  std::string KitID;
  std::string Runtime;  // "claude-code" or "codex"
  std::string Path;     // relative to the project, "/" separated
};

struct RuntimeSurface {
  std::string Runtime;
  std::string SettingsPath;  // relative, or empty
  std::string InstallPath;   // relative, or empty
};

struct Detection {
  std::vector<std::string> KitIDs;         // unique, byte order
  std::vector<RuntimeSurface> Surfaces;    // by runtime
  std::vector<KitInstall> Installs;        // by runtime+kit+path
};

Detection Detect(const std::string& project_dir);

}  // namespace zv::projects
