// The dashboard's content browser, hook log and adapter routes: the agents,
// slash commands, workflows and MCP servers the kits and the home provide
// (rows as the desktop bridge writes them), the summary of the log the
// shipped hooks keep, and every runtime adapter with its install and
// content targets. All of them only read.
//
// The hook log is read through hookdiagnostics::Read; a project scope
// resolves its name through LookupProjectByName, whose errors keep the
// registry's words but answer as JSON documents here, since the page shows
// the message beside the log. The adapter list comes from the registry's
// installables and the programs found on this machine; it runs no checks,
// so its doctor counts are zero.
#pragma once

#include <string>

#include "adapters/framework/contracts.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/hookdiagnostics/hooklog.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/browsers/{agents,commands,workflows,mcp-servers},
// /api/system/hook-diagnostics and /api/adapters.
void RegisterBrowserRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// The options of a hook log read from the query ("limit", "scope",
// "projectId" or "project_id"); a project scope is looked up in the
// registry of home.
Result<hookdiagnostics::HookLogOptions> HookDiagnosticsOptionsFromRequest(
    const dashboardserver::Request& r, const std::string& home, const std::string& plugin_root);
// 400 for bad options, 404 for an unknown or refused project name, 409 for
// an ambiguous one, 500 otherwise.
int HookDiagnosticsHTTPStatus(const Error& err);
json::Value HookDiagnosticsToJSON(const hookdiagnostics::HookLogResult& r);

// One adapter row: its declared targets and a zero doctor summary.
json::Value BuildAdapterStatus(const std::string& id, bool enabled,
                               const framework::Installable& adapter);

}  // namespace zv::dashboardroutes
