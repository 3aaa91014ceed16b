// Two kit exports that reach Pi as plain files: the "mcp" export as the
// inactive sidecar .pi/mcp.json (Pi has no MCP in its core and its own
// settings are never edited), and the "statusline" script as
// zv-<kit>-statusline.cjs in the kit's hook extension, syntax-checked with
// Node where Node is available.
#pragma once

#include <optional>
#include <string>

#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

// The sidecar bytes; empty when the kit exports no MCP configuration.
Result<std::string> PrepareMCPSidecar(const framework::EmitRequest& req);

Result<CategoryResult> EmitMCPSidecar(const ctx::Context& ctx, const std::string& extension_root,
                                      const std::string& anchor, const std::string& mcp_path,
                                      const framework::EmitRequest& req, const std::string& data,
                                      ManagedWriteOutcomes& outcomes);

struct StatuslineEntryRef {
  std::string name;
  std::string path;
};
// The one entry of the "statusline" export; "pi emitter: statusline export
// must contain exactly one file".
Result<StatuslineEntryRef> StatuslineEntry(const framework::EmitRequest& req);
bool ShouldSkipStatusline(const std::string& name, const std::string& path,
                          const framework::EmitRequest& req);

struct PlannedStatusline {
  std::string relPath;  // relative to the extension root
  std::string data;
};
Result<std::optional<PlannedStatusline>> PrepareStatuslineFile(const ctx::Context& ctx,
                                                               const framework::EmitRequest& req);
// Runs `<node> --check` over the script.
Error ValidateStatuslineSyntax(const ctx::Context& ctx, const std::string& node_path,
                               const std::string& data);

}  // namespace zv::pi
