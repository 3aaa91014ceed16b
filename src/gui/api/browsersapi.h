// The page's content browsers: the agents, slash commands, workflows and MCP
// servers a user can reach, as the page's records, and the work on the
// runtimes' own MCP configuration files (browsersmcp.cpp): the configured
// and known servers, a start-up check of one, a guarded change of one, and
// the link that mirrors Claude Code's stdio servers into Codex.
//
// The records keep the rows' order. An agent record leaves "runtime" out
// when it is empty and always carries "tags" as a list; a command record
// always carries "runtime". The context is kept for the server check (it
// stops with the window); everything else runs under a background context.
// Writes and failed writes of the MCP files are "mcp.link" activity events.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/browsers/browsers.h"
#include "gui/api/dispatch.h"

namespace zv::api {

json::Value AgentToJSON(const browsers::AgentSummary& a);
json::Value CommandToJSON(const browsers::CommandSummary& c);
json::Value WorkflowToJSON(const browsers::WorkflowSummary& w);
// "kit" is left out for a user's server; "args" and "env" are always there.
json::Value McpServerToJSON(const browsers::McpServerSummary& m);

// A change's record together with its error: the record (path and error
// kind) is filled also when the change fails.
struct McpReply {
  json::Value Document;
  Error Err;
};

class BrowsersAPI {
 public:
  // kits_dir goes through ResolveLocalKitsDir, so it is never empty; a null
  // ctx means a background context.
  BrowsersAPI(const std::string& kits_dir, std::string home, const ctx::Context* ctx = nullptr);

  Result<json::Value> ListAgents() const;
  Result<json::Value> ListCommands() const;
  Result<json::Value> ListWorkflows() const;
  Result<json::Value> ListMcpServers() const;

  // The runtimes' own MCP configuration.
  Result<json::Value> ListMcpConfigServers() const;
  Result<json::Value> ListMcpKnownServers() const;
  Result<json::Value> ListMcpSources() const;
  // request: {"target" (empty: "codex"), "dryRun" (absent: true)}.
  Result<json::Value> LinkMcp(const json::Value& request) const;
  Result<json::Value> VerifyMcpServer(const std::string& name) const;
  // request: {"action", "name", "sourceDescription", "fingerprint",
  // "command", "args", "env"}.
  McpReply PreviewMcpMutation(const json::Value& request) const;
  McpReply ApplyMcpMutation(const json::Value& request) const;

  const std::string& KitsDir() const { return kitsDir_; }

 private:
  const std::string kitsDir_;
  const std::string home_;
  const ctx::Context ctx_;
};

std::shared_ptr<BoundObject> BindBrowsersAPI(std::shared_ptr<BrowsersAPI> api);

}  // namespace zv::api
