// Mirroring local (stdio) MCP servers from Claude-style files into Codex's
// config.toml, so Codex can start the same servers.
//
// PlanCodex reads the target, decides which servers to add and which to
// update (same name, other command or arguments), renders the new text with
// the line-preserving Codex editor (comments and fences stay) and explains
// every server it leaves out in Warnings. ApplyCodex writes that text after
// a backup, only while the target still holds exactly the text planned
// from. The link never removes a server and never copies environment
// values; a target outside the user's home is refused.
//
// install/mcplink mirrors stdio servers into Codex's config.toml with the
// line-preserving Codex editor: a plan first (nothing written), then an apply
// that writes only while the file is still the planned text, after a backup in
// <home>/backups/mcp-link/; targets outside the user's home are refused.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/mcpdiscovery/mcpdiscovery.h"

namespace zv::mcplink {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Plan {
  std::string Source;  // the caller's label of where the servers came from
  std::string Target;  // as the caller passed it
  std::vector<mcpdiscovery::ServerEntry> Adds;
  std::vector<mcpdiscovery::ServerEntry> Updates;
  // Servers of the target that no entry from another file names.
  std::vector<mcpdiscovery::ServerEntry> Kept;
  std::vector<mcpdiscovery::ServerEntry> Removes;  // always empty
  std::vector<std::string> Warnings;
  std::string BackupPath;  // empty when nothing changes
  bool Changed = false;

  // What ApplyCodex needs; not part of the JSON form.
  std::string Adapter;  // "codex"
  std::string Home;
  std::string Base;  // the target's text as planned from
  std::string Next;  // the text to write

  json::Value ToJSON() const;
};

// Whether runtime (an id) is one the link can write into: its row's
// mcp_link_target.
bool IsLinkTarget(std::string_view runtime);

// home empty: the user's home; backup_dir empty: ~/.zolvane/backups/mcp-link
// under that home; clock unset: the system clock.
Result<Plan> PlanCodex(const std::string& source_label, const std::string& target,
                       const std::string& home, const std::string& backup_dir, const Clock& clock,
                       const std::vector<mcpdiscovery::ServerEntry>& entries);

struct Applied {
  bool Changed = false;
  std::string Target;
  std::string BackupPath;
};

Result<Applied> ApplyCodex(const Plan& plan);

}  // namespace zv::mcplink
