// The read-only content browsers of the desktop page and the dashboard: the
// agents and slash commands a user can reach, from the kits of the local
// kits directory, from the product home's own folders and, when the
// user-level surfaces are shown, from the runtimes' user folders and the
// installed plugins.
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
