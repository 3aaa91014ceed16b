// The zv command tree: the root command, its five groups, the built-in
// `version`, `help` and `completion` commands, and one run of the tree.
//
// The tree is built once per process. The top-level commands of the other
// areas are attached through BuildDeps callbacks, so this package does not
// depend on them (the commands area lies above the cli area).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "cli/cmdtree/command.h"

namespace zv::cmdtree {

// Build metadata of the executable.
struct Metadata {
  std::string Version;
  std::string Commit;
  std::string Date;
};
// Empty Version -> "dev", Commit -> "none", Date -> "unknown".
Metadata NormalizeMetadata(Metadata m);

// Group ids and titles of the root, in listing order.
inline constexpr const char* kGroupLifecycle = "lifecycle";
inline constexpr const char* kGroupKits = "kits";
inline constexpr const char* kGroupAdapters = "adapters";
inline constexpr const char* kGroupDiagnostics = "diagnostics";
inline constexpr const char* kGroupAdvanced = "advanced";
const std::vector<Group>& RootGroups();

// The annotation the root carries while a run asked for full help.
inline constexpr const char* kFullHelpAnnotation = "zolvane.help/full";

// A pre-run step of the root: wraps the hook installed before it.
using PreRunStep = std::function<RunFunc(RunFunc previous)>;

// What the builder takes from its surroundings. Every member may be empty.
struct BuildDeps {
  // Attaches the hidden ungrouped children that follow `version`
  // (bootstrap-download, self-update-handoff, auto-update-run).
  std::function<void(Command& root, const Metadata& normalized)> AttachUngroupedChildren;
  // Attaches the grouped children, group by group in the order of
  // RootGroups(), giving each child its GroupID before attaching it.
  std::function<void(Command& root, const Metadata& normalized)> AttachGroupedChildren;
  // The root's pre-run chain, in order: auto-update trigger, updates.cli_path
  // back-fill, skill-store scope, the runtimes' home settling. An empty slot is a
  // step that does nothing.
  PreRunStep AutoUpdateTrigger;
  PreRunStep CLIPathBackfill;
  PreRunStep SkillStoreScope;
  PreRunStep RuntimeHomeSettle;
  // Runs after the children are attached (post-run wraps of setup, update
  // and kit init).
  std::function<void(Command& root)> AfterChildren;
  // The process arguments without the program path, for the flag-error
  // handler installed at build time (Execute installs its own per run); a
  // run of `version` alone, with its flags, gets no attached children.
  std::vector<std::string> ProcessArgs;
};

// The default dependencies of the process.
BuildDeps DefaultBuildDeps();
std::unique_ptr<Command> BuildWithMetadata(const std::string& version, const std::string& commit,
                                           const std::string& date);
std::unique_ptr<Command> BuildWithDeps(const std::string& version, const std::string& commit,
                                       const std::string& date, BuildDeps deps);

// The `version` command (hidden; plain, pretty and JSON forms).
std::unique_ptr<Command> NewVersionCmd(const Metadata& normalized);

// One run of the tree: resets the per-run output state, handles the full
// help switch and the unknown-command check, installs the flag-error
// handler for these words and runs the parser.
ExecResult Execute(const ctx::Context& context, Command& root, std::vector<std::string> args);

// The failure of flag parsing. Its Error offers ExitCode 2 and, when Reason
// is set, the remediation (Reason, Steps).
struct FlagParseError {
  Error Err;          // the parser's error, unchanged
  bool JSON = false;  // a JSON error envelope has already been written
  std::string Reason;
  std::vector<std::string> Steps;
};
// Wraps a FlagParseError into an Error whose message is the parser's text.
Error MakeFlagParseError(FlagParseError fpe);
const FlagParseError* AsFlagParseError(const Error& err);

// The reason of the -V remediation.
inline constexpr const char* kVerboseNeedsCommand = "cli.verbose_needs_command";

// A --json word before any "--" (the last occurrence wins; "--json=v" reads v
// as a truth value, anything unreadable as false).
bool JSONRequested(const std::vector<std::string>& args);
// Removes --all/--full when help is requested; returns the words and whether
// full help was asked for.
std::pair<std::vector<std::string>, bool> ExtractFullHelpFlag(const std::vector<std::string>& args);
// True when the words only ask for help, possibly with -V/--verbose/--all.
bool RootHelpOnly(const std::vector<std::string>& args);
// The -V remediation for the root, or an empty reason.
std::pair<std::string, std::vector<std::string>> RootVerboseRemediation(const Command& cmd,
                                                                        const Error& err);
// The command's "json" flag was given and reads "true".
bool JsonFlagParsed(Command& cmd);
// The flag-error handler bound to the words of a run.
// Formerly `flagErrorFunc`.
FlagErrorFunc MakeFlagErrorFunc(std::vector<std::string> args);

}  // namespace zv::cmdtree
