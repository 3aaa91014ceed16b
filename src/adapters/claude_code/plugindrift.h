// The version of a kit's plugin that Claude Code runs from its cache,
// compared with the version zv last emitted. Claude Code keeps loading the
// old copy until `claude plugin update` runs; a drift record carries what
// the remedy needs.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::claude_code {

struct PluginVersionDrift {
  std::string KitName;
  std::string PluginRef;
  std::string Scope;  // "user" or "project"
  std::string ProjectDir;
  std::string RegistryPath;
  std::string ManifestPath;
  std::string RecordedVersion;  // empty when unknown
  std::string EmittedVersion;   // empty when unknown
  // The folder a remedy must hand to Claude Code as CLAUDE_CONFIG_DIR;
  // empty when Claude Code uses it by default.
  std::string ConfigDir;

  bool Drifted() const;
  std::string String() const;
  std::string UpdateCommand() const;
};

// Fails only when the Claude home cannot be resolved.
Result<PluginVersionDrift> InspectUserPluginVersionDrift(const std::string& claude_home,
                                                         const std::string& kit);
// Project-scope installs that the user's Claude home records.
Result<PluginVersionDrift> InspectProjectPluginVersionDriftInHome(const std::string& claude_home,
                                                                  const std::string& project_dir,
                                                                  const std::string& kit);
// A project whose Claude configuration lives in the project itself.
PluginVersionDrift InspectProjectPluginVersionDrift(const std::string& project_dir,
                                                    const std::string& kit);

std::string RemedyConfigDir(const std::string& claude_home);
bool IsDefaultClaudeHome(const std::string& dir);

}  // namespace zv::claude_code
