// How a runtime that loads kits as plugins (Claude Code) has a kit's plugin
// activated and taken out again: which marketplace and scope, the program
// that does it, and the checks around the change. The install and the
// uninstall commands hand it over without knowing the runtime's files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {

struct MarketplaceSource {
  std::string Kind;  // "directory" (also when empty) or "github"
  std::string Path;
  std::string Repo;
};

// The runtime's program's combined output and its failure, if any.
struct PluginCLIResult {
  std::string output;
  Error err;
};
using PluginCLIRunner =
    std::function<PluginCLIResult(const ctx::Context&, const std::vector<std::string>& args)>;

// What an uninstall of a kit's plugin plans to take it out of the runtime:
// the steps the user is shown and the configuration files it may change
// (existing or not).
struct PluginDeactivationPlan {
  std::vector<std::string> Steps;
  std::vector<std::string> ConfigPaths;
};

struct PluginActivation {
  std::string MarketplaceName;  // empty: "zolvane-local", "zolvane-project" for a project
  MarketplaceSource Source;
  PluginCLIRunner Runner;
  std::string Scope;  // "user" (also when empty) or "project"
  std::string ProjectDir;
  std::string PluginsRoot;
  std::string RuntimeOwnershipPath;
  std::function<Error()> PreMutationCheck;
  std::function<Error()> Finalize;
  bool FinalizeManual = false;
};

}  // namespace zv::framework
