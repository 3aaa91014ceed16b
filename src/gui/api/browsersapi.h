// The page's content browsers: the agents and slash commands a user can
// reach, as the page's records. The browsers package does the listing; this
// object only fixes the kits directory and the home once, at construction,
// and turns the rows into records field by field.
//
// The records keep the rows' order. An agent record leaves "runtime" out
// when it is empty and always carries "tags" as a list; a command record
// always carries "runtime". The context is kept for the operations that
// start programs (they stop with the window); the listings only read and
// run under a background context.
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

class BrowsersAPI {
 public:
  // kits_dir goes through ResolveLocalKitsDir, so it is never empty; a null
  // ctx means a background context.
  BrowsersAPI(const std::string& kits_dir, std::string home, const ctx::Context* ctx = nullptr);

  Result<json::Value> ListAgents() const;
  Result<json::Value> ListCommands() const;
  Result<json::Value> ListWorkflows() const;
  Result<json::Value> ListMcpServers() const;

  const std::string& KitsDir() const { return kitsDir_; }

 private:
  const std::string kitsDir_;
  const std::string home_;
  const ctx::Context ctx_;
};

std::shared_ptr<BoundObject> BindBrowsersAPI(std::shared_ptr<BrowsersAPI> api);

}  // namespace zv::api
