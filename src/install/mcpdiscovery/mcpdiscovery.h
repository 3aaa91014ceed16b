// Finding the MCP servers that the coding agents' own configuration files
// declare, and changing one of them.
//
// Discovery reads Claude Code's JSON files (settings.json and .mcp.json in
// the Claude home, the project's .mcp.json, and, read only, the user and
// project-local servers Claude Code keeps in its own .claude.json) and
// Codex's config.toml, and reports each server as a ServerEntry: its launch
// command and arguments, the names (never the values) of its environment
// variables and headers, its transport, a display form of its URL and the
// file it came from. Discovery only reads.
//
// The mutations (mutations.h) add, replace, delete, enable or disable one
// discovered server through the harness configuration editor, which guards
// every write with the file's fingerprint and backs the old file up.
//
// install/mcpdiscovery finds the MCP servers of the agents' own files: Claude
// Code's settings.json and .mcp.json in the Claude home, the project's
// .mcp.json, the user and project-local servers of Claude Code's .claude.json
// (read only: Claude Code rewrites that file all the time, so zv never writes
// it) and Codex's config.toml. Claude sources merge by name as Claude Code
// loads them (local over project over user); Codex is listed apart. A
// ServerEntry carries names of variables and headers, never values. Its
// mutations (mutations.h) edit one server through harnessconfig (fingerprint
// guard, backup, atomic write) and keep a disabled Claude server's definition
// in <home>/mcp-disabled/.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::mcpdiscovery {

// One discovered MCP server.
struct ServerEntry {
  std::string Name;
  std::string Command;                // empty for a remote server
  std::vector<std::string> Args;      // file order
  std::vector<std::string> EnvKeys;   // ascending; for Codex the bearer token variable
  std::string Source;                 // the file, as its source names it
  std::string SourceDescription;      // e.g. "project mcp.json"
  std::string Harness;                // "claude" or "codex"
  bool Enabled = false;               // false only for a Codex table with enabled = false
  std::string Transport;              // "stdio", "http", "sse", or a Claude file's own type
  std::string URL;                    // display form (secrets masked); empty when none
  std::vector<std::string> HeaderKeys;  // ascending

  // Where the server's object lies in a Claude JSON file: empty for the
  // top-level "mcpServers", {"projects", <dir>} for a project-local server
  // of .claude.json. Not part of the JSON form.
  std::vector<std::string> Scope;
  // Written as null rather than [] (servers taken from a Codex target that
  // has no args key, summaries of the editor). Not part of the JSON form.
  bool NullArgs = false;
  bool NullEnvKeys = false;
  // Read from a file zv never writes (Source::ReadOnly). Not part of the
  // JSON form.
  bool ReadOnly = false;

  json::Value ToJSON() const;
};

json::Value EntriesJSON(const std::vector<ServerEntry>& entries);

using ParseFunc = std::function<Result<std::vector<ServerEntry>>(std::string_view bytes)>;

// One configuration file to read.
struct Source {
  std::string Path;
  std::string Description;  // label, and the key by which callers name a source
  std::string Harness;      // given to entries that carry none
  std::string MergeGroup;   // entries of one group are merged by name
  ParseFunc Parse;          // unset: ParseMCPConfig
  // A file zv reads but never writes (Claude Code's own .claude.json).
  bool ReadOnly = false;
};

// The descriptions of the default sources.
inline constexpr std::string_view kUserSettings = "user claude settings";
inline constexpr std::string_view kUserMCPJSON = "user mcp.json";
inline constexpr std::string_view kUserClaudeJSON = "user claude.json";
inline constexpr std::string_view kProjectMCPJSON = "project mcp.json";
inline constexpr std::string_view kLocalClaudeJSON = "local claude.json";
inline constexpr std::string_view kCodexConfig = "codex config.toml";

// The default sources, in merge order: the Claude home's settings.json and
// .mcp.json, the user servers of Claude Code's .claude.json, the project's
// .mcp.json, the project-local servers of .claude.json (for the working
// directory), then Codex's config.toml. A later Claude source wins over an
// earlier one for the same name, as in Claude Code (local over project over
// user). The Claude home is claude_home, else ZOLVANE_CLAUDE_HOME, else
// ~/.claude; the working directory cwd, else the current one; .claude.json
// lies in CLAUDE_CONFIG_DIR, else in the user's home; the Codex home is
// CODEX_HOME, else ~/.codex.
Result<std::vector<Source>> DefaultSources(std::string_view claude_home, std::string_view cwd);

// Reads every source (a missing file is skipped), merges each group by name
// and sorts by harness, name and source path. The first file that cannot be
// read or parsed fails the whole call.
Result<std::vector<ServerEntry>> Discover(const std::vector<Source>& sources);

// One list merged by name: a later list's entry replaces an earlier one's;
// unnamed entries are dropped; ascending by name.
std::vector<ServerEntry> Merge(const std::vector<std::vector<ServerEntry>>& lists);

// The servers of a Claude-style JSON file (its top-level "mcpServers"), in
// ascending name order.
Result<std::vector<ServerEntry>> ParseMCPConfig(std::string_view bytes);
// The servers of the "mcpServers" object found at scope inside a Claude JSON
// document ({"projects", dir} for .claude.json's project-local servers);
// none when the path is missing.
Result<std::vector<ServerEntry>> ParseMCPConfigAt(std::string_view bytes,
                                                  const std::vector<std::string>& scope);
// The servers of a Codex config.toml, in file order.
Result<std::vector<ServerEntry>> ParseCodexMCPConfig(std::string_view bytes);

// The mcpServers object at scope of a decoded Claude JSON document, or
// nullptr.
const json::Value* ServersAt(const json::Value& doc, const std::vector<std::string>& scope);

}  // namespace zv::mcpdiscovery
