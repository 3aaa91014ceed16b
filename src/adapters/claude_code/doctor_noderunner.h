// The doctor checks of the Node runner that Claude Code starts kit hooks
// with. native_hook_node_runner reads the hooks (and status line) of the
// user's settings.json: a runner pinned to a path that is gone, to fnm's
// per-shell folder, or to a ".claude/node" shim makes every hook, the
// privacy and secret guards among them, fail open. plugin_hook_node_runner
// looks at the plugin kits whose hooks name node bare: Claude Code then
// finds Node only through the PATH it was launched with. Both only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/doctor/doctor.h"

namespace zv::claude_code {

// The Node program looked up on PATH.
std::string NodeProgramName();

using PathLookupFn = std::function<Result<std::string>(const std::string& name)>;
using NodeResolverFn = std::function<Result<std::string>()>;
using ExistsTestFn = std::function<bool(const std::string& path)>;

struct NativeHookNodeRunnerCheck final : doctor::Check {
  std::string ClaudeHome;   // "": ZOLVANE_CLAUDE_HOME, else ~/.claude
  PathLookupFn LookPathFn;    // empty: the PATH lookup
  NodeResolverFn ResolveFn;  // empty: noderunner::Resolve
  ExistsTestFn ExistsFn;    // empty: present and not a folder, following links

  std::string Name() const override { return "native_hook_node_runner"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct PluginHookNodeRunnerCheck final : doctor::Check {
  std::string InstallRoot;  // "": ZOLVANE_PLUGIN_DIR, else ~/.claude/plugins
  PathLookupFn LookPathFn;
  NodeResolverFn ResolveFn;

  std::string Name() const override { return "plugin_hook_node_runner"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The hook handler commands of settings.json, event by event.
struct SettingsHooks {
  std::vector<std::pair<std::string, std::vector<std::string>>> Events;  // event, commands
  bool Empty() const { return Events.empty(); }
};

// Words of a command line as a simple shell splits them: blanks end a word
// outside quotes; single or double quotes group and are dropped.
std::vector<std::string> HookCommandTokens(const std::string& command);
// Whether the last path element of text is node or node.exe, any case.
bool IsNodeRunner(const std::string& text);
bool CommandUsesNodeRunner(const std::string& command);
bool SettingsUseNodeRunner(const SettingsHooks& hooks);
// Commands going through a ".claude/node" shim, each once, as written.
std::vector<std::string> FindClaudeNodeShimCommands(const SettingsHooks& hooks);
// Absolute Node runner paths that are gone or per-shell, each once.
std::vector<std::string> FindBrokenRegisteredRunners(const SettingsHooks& hooks,
                                                     const std::string& status_line,
                                                     const ExistsTestFn& exists);
// "node" or "node.exe" alone, without a path.
bool IsBareNodeCommand(const std::string& command);

}  // namespace zv::claude_code
