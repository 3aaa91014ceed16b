// The dashboard's MCP routes: the MCP servers the runtimes' own
// configuration files declare (with the catalog of known servers), the
// files that are read, one edit of one server previewed and applied, the
// mirror of command-started servers into Codex's configuration, and the
// start-up handshake check of one server.
//
// Every request discovers the servers afresh and takes no lock: an edit is
// guarded by the fingerprint of its file, as the page last saw it or, with
// none, as this request read it, so a file changed by hand in between is a
// 409 rather than a lost edit. Written edits and links are recorded as
// "mcp.link" on a context the request cannot cancel; refusals are not.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "install/mcplink/mcplink.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/mcp, /api/mcp/sources, /link, /preview, /apply and /verify.
void RegisterMCPRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// Where a link keeps its backups: <home>/backups/mcp-link, or
// ~/.zolvane/backups/mcp-link without a home.
Result<std::string> MCPLinkBackupRoot(const std::string& home);

}  // namespace zv::dashboardroutes
