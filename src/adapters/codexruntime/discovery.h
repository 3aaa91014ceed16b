// Which Codex agent definitions the agent runtime serves.
//
// Three sources, nearest first: the single nearest <project>/.codex/agents
// at or above the working directory (only when Codex trusts that project or
// its repository root), the Codex home's agents/ folder, and kit staging
// under the plugin root (<plugin root>/<kit>/.codex/agents). A project agent
// replaces a user agent of the same name, a user agent a kit agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/codexruntime/policy.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"

namespace zv::codexruntime {

struct AgentEntry {
  std::string Slug;  // the file name without .toml; names the tool
  std::string Path;
  std::string Kit;  // the plugin-root folder of a kit agent
  bool Project = false;
  ToolPolicy Policy;
  std::string Model;
  std::string ModelReasoningEffort;
};

struct ServeOptions {
  std::string CodexHome;   // override; empty for the default
  std::string PluginRoot;  // override; empty for the default
  std::string ProjectDir;  // where the project search starts; empty: the working directory
  io::Writer* Stdout = nullptr;  // the list-only report; standard output when null
  io::Writer* Stderr = nullptr;  // notices; dropped when null
};

// ^[a-z][a-z0-9_-]{0,63}$
bool ValidSlug(std::string_view slug);

Result<std::string> ResolveCodexHome(const std::string& override_home);
Result<std::string> ResolvePluginRoot(const std::string& override_root);

struct ProjectAgents {
  std::string Root;    // the project folder the search stopped at
  std::string Dir;     // the agents folder to serve; empty when none
  std::string Reason;  // why none are served; empty when nothing to say
};
ProjectAgents ResolveProjectAgents(const std::string& codex_home, const std::string& start_dir);

// One agents folder, sorted by slug; a missing folder is empty. In project
// mode links are skipped.
Result<std::vector<AgentEntry>> DiscoverAgents(const std::string& dir, bool project);
// Every source merged by precedence, sorted by slug.
Result<std::vector<AgentEntry>> DiscoverAll(const std::string& codex_home,
                                            const std::string& plugin_root,
                                            const std::string& project_agents_dir);

// The developer_instructions value of an agent file: a basic string decoded
// as TOML, a literal or multi-line string as written (multi-line ones
// trimmed); empty when absent or unterminated.
std::string ExtractDeveloperInstructions(std::string_view text);
// A top-level string value read line by line, ignoring everything from the
// developer_instructions line on.
std::string ExtractTomlStringField(std::string_view text, std::string_view key);

// The error Serve returns when the list-only report is complete.
const Error& ErrListOnlyComplete();

// Writes the list-only report and returns ErrListOnlyComplete().
Status Serve(const ctx::Context& ctx, const ServeOptions& opts);

// The discovery of a server start: homes, project search, entries.
struct Discovery {
  std::string CodexHome;
  std::string PluginRoot;
  ProjectAgents Project;
  std::vector<AgentEntry> Agents;
};
Result<Discovery> Discover(const ServeOptions& opts);

}  // namespace zv::codexruntime
