// Codex's share of a kit uninstall (the row's Behaviour::uninstall_planner):
// the plan of a Codex lifecycle folder (<home>/adapters/codex/<kit> for the
// user's Codex home, <project>/.zolvane/adapters/codex/<kit> for a
// project's .codex and .agents), and what it takes out of the config.toml
// Codex shares with the user and other kits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codex {

// The recorded agents, skills and scripts inside the Codex folders, and
// hash-guarded or exact-swap operations on the shared files: config.toml,
// hooks.json, AGENTS.md, a project's plugin catalog and the ownership
// index.
Error PlanUninstall(const ctx::Context& ctx, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope);

// --- config.toml ---
// The file's path with its folder's links resolved (the file itself as
// named: a linked file is refused when it is opened).
Result<std::string> CanonicalConfigPath(const std::string& path);
// $CODEX_HOME/config.toml when CODEX_HOME is set and not blank, else
// ~/.codex/config.toml; "" without a home folder.
std::string DefaultCodexConfigPath();
struct CodexConfigStrip {
  std::string bytes;
  bool changed = false;
  std::vector<std::string> agentsLeft;  // agent tables that had to stay
  bool canonicalRewrite = false;        // the MCP entry went by a canonical rewrite
};
// The kit's managed agents blocks (every copy) and its own agent tables;
// with include_runtime also the fenced MCP runtime entry (and an unfenced
// one that is exactly what earlier releases wrote), which every kit of that
// Codex home shares; with include_features the fenced lines that switch
// Codex hooks on, which the last kit with hooks takes along. A table or key
// the user wrote stays.
Result<CodexConfigStrip> StripManagedCodexConfigContentReport(std::string_view bytes,
                                                              const std::string& kit,
                                                              const std::string& codex_dir,
                                                              bool include_runtime,
                                                              bool include_features);
framework::ConfigStripTransform ManagedCodexConfigStripTransform(const std::string& kit,
                                                                 const std::string& codex_dir,
                                                                 bool include_runtime,
                                                                 bool include_features);
struct CodexConfigPlan {
  bool scheduled = false;
  framework::ConfigStripOp op;
  std::string warning;  // "" or up to two lines
};
Result<CodexConfigPlan> PlanManagedCodexConfigStrip(const std::string& config_path,
                                                    const std::string& kit, bool include_runtime,
                                                    bool include_features);

}  // namespace zv::codex
