// Discovery of what the legacy product (Quillmere) installed: its plugins
// and native skills per runtime and scope. The install reads the findings to
// refuse a legacy project and to plan the hand-over of legacy Codex skills.
//
// The discovery walk itself is not in this build: the default discoverer
// finds nothing. A later discoverer (and tests) replace it through
// SetLegacyDiscoverer; every caller goes through DiscoverLegacyKits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::migrate {

struct LegacyArtifact {
  std::string Kind;  // "plugin", "native-skill", ...
  std::string Path;
  // Who may move it: "owner_policy" when the ownership policy authorises
  // the move, else another value or empty.
  std::string MutationAuthorization;
};

struct LegacyFinding {
  std::string Runtime;  // "claude-code", "codex", ...
  std::string Scope;    // "project" or "global"
  std::string Family;   // "torvik", "velcana" or another
  std::vector<LegacyArtifact> Artifacts;
};

struct LegacyCodexSkillsRoot {
  std::string Scope;  // "global" or "project"
  std::string Root;
};

// A runner of the legacy plugin listing; none means not asked.
using PluginListRunner = std::function<Result<std::string>(const ctx::Context&)>;

struct LegacyDiscoverOptions {
  std::string HomeDir;
  std::string ClaudeHome;
  std::string ProjectDir;
  std::string ZolvaneHome;
  bool IncludeGlobal = false;
  bool IncludeProject = false;
  PluginListRunner PluginList;
  std::vector<LegacyCodexSkillsRoot> CodexSkillsRoots;
};

struct LegacyDiscovery {
  int SchemaVersion = 1;
  std::vector<LegacyFinding> Findings;
  std::vector<std::string> Warnings;
};

using LegacyDiscoverer =
    std::function<Result<LegacyDiscovery>(const ctx::Context&, const LegacyDiscoverOptions&)>;

// Runs the installed discoverer (the default finds nothing).
Result<LegacyDiscovery> DiscoverLegacyKits(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts);
// Installs a discoverer (empty: the default) and returns the one replaced.
LegacyDiscoverer SetLegacyDiscoverer(LegacyDiscoverer d);

}  // namespace zv::migrate
