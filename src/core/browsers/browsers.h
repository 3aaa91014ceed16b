// The read-only content browsers of the desktop page and the dashboard: the
// agents, slash commands, workflows and MCP servers a user can reach, from
// the kits of the local kits directory, from the product home's own folders
// and, for agents and commands when the user-level surfaces are shown, from
// the runtimes' user folders and the installed plugins.
//
// Every call lists the file system afresh: nothing is cached and nothing is
// written. No failure reaches the caller: a kits directory or kit that will
// not load is one log line, a folder that cannot be listed gives no rows, a
// file that cannot be read keeps its row with empty content. The runtimes'
// folders are facts of their rows (runtimeinfo's browser_folders), looped
// over here, so this package names no runtime.
//
// The content helpers (previews, front matter and TOML values, display
// names, the harness home and plugins root) are shared by the other
// browsers of the page.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "core/kitsource/kitsource.h"

namespace zv::browsers {

// The bytes of a preview at most.
inline constexpr size_t kPreviewLimit = 32768;

struct AgentSummary {
  std::string ID, Name, Description, Path, Content, Kit, Source, Runtime, Origin;
  std::vector<std::string> Tags;
  bool operator==(const AgentSummary&) const = default;
};

struct CommandSummary {
  std::string ID, Name, Description, Category, Path, Content, Kit, Source, Runtime, Origin;
  bool operator==(const CommandSummary&) const = default;
};

// Description, Category and Complexity stay empty and Skills empty: every
// row comes from the home's workflows folder.
struct WorkflowSummary {
  std::string ID, Name, Description, Category, Complexity;
  std::vector<std::string> Skills;
  std::string Path, Content, Kit, Source;
  bool operator==(const WorkflowSummary&) const = default;
};

// Env values of secret-looking keys are "***".
struct McpServerSummary {
  std::string ID, Name, Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Status, Origin, Kit;  // "declared"/"configured", "kit"/"user"
  bool operator==(const McpServerSummary&) const = default;
};

// Where the listers' log lines go: standard error unless a test asks.
struct ListOptions {
  io::Writer* Log = nullptr;
};

// The rows, sorted by ID (byte order; equal IDs in no fixed order). Kit
// rows only when kits_dir is not empty, home rows only when home is not;
// the runtimes' rows only when ShouldIncludeGlobalSurfaces(home) holds.
// The error is always empty.
Result<std::vector<AgentSummary>> ListAgents(const ctx::Context& ctx, const std::string& kits_dir,
                                             const std::string& home, ListOptions opts = {});
Result<std::vector<CommandSummary>> ListCommands(const ctx::Context& ctx,
                                                 const std::string& kits_dir,
                                                 const std::string& home, ListOptions opts = {});

// The home's workflow files (".md", ".yaml", ".yml"); kits give none.
Result<std::vector<WorkflowSummary>> ListWorkflows(const ctx::Context& ctx,
                                                   const std::string& kits_dir,
                                                   const std::string& home, ListOptions opts = {});
// The kits' declared servers and the home's .mcp.json servers, sorted by
// ID; a .mcp.json that does not decode is one log line and no home rows.
Result<std::vector<McpServerSummary>> ListMcpServers(const ctx::Context& ctx,
                                                     const std::string& kits_dir,
                                                     const std::string& home,
                                                     ListOptions opts = {});
// A copy with the value of every key ending (any case) in _TOKEN, _KEY,
// _SECRET, _PASSWORD, _PASS, _APIKEY or _API_KEY replaced by "***".
std::map<std::string, std::string> MaskSecretEnv(const std::map<std::string, std::string>& env);

// True when the cleaned home is the user's default product home, or when a
// browsed runtime's showing variable (its row's ShowEnv) or
// ZOLVANE_PLUGIN_DIR is set; false when the user's home folder is unknown.
bool ShouldIncludeGlobalSurfaces(const std::string& home);
// ZOLVANE_CLAUDE_HOME trimmed, else <user home>/.claude.
Result<std::string> ResolveClaudeHarnessHome();
// ZOLVANE_PLUGIN_DIR trimmed, else the harness home's plugins folder.
Result<std::string> ResolvePluginsRoot();

// The preview of a file: at most kPreviewLimit + 1 bytes read, then
// SanitizeContentPreview; empty on any failure or an empty path.
std::string ReadUserContent(const std::string& path);
// A kit file read whole through the source (which refuses paths outside the
// kit), then SanitizeContentPreview; empty on a failure or an empty path.
std::string ReadKitContent(const ctx::Context& ctx, const kitsource::Source& source,
                           const kitsource::KitID& kit, const std::string& rel_path);
// The first kPreviewLimit bytes (a cut on bytes), every NUL removed.
std::string SanitizeContentPreview(std::string_view bytes);
// The value of a "key:" line in a leading "---" block, quotes stripped; no
// YAML parsing.
std::string FrontmatterValue(std::string_view content, std::string_view key);
// The value of the first "key = " line in any table, quotes stripped.
std::string TomlStringValue(std::string_view content, std::string_view key);
// Hyphens to spaces, white space trimmed.
std::string DisplayName(std::string_view name);
// The part of a command's base name before its first "-", or empty.
std::string CategoryFromCommandID(std::string_view base);

}  // namespace zv::browsers
