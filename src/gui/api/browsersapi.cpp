/*
 * Turns the content browsers' rows into the page's JSON records and binds the browser object's
 * methods to the names a page call uses. A call arrives as an argument array in one of the
 * lambdas, which reads the argument where the method takes one and forwards to the shared
 * BrowsersAPI. The four list methods here hand the kits folder and the home to the browsers
 * library and convert its rows in order. Each lambda holds a shared pointer to the API, so the
 * bound object keeps it alive.
 */
#include "gui/api/browsersapi.h"

#include "gui/api/localkits.h"

namespace zv::api {
namespace {

// An empty vector becomes an empty array, not null, so "tags", "skills" and "args" are lists in
// each record.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array out;
  for (const std::string& s : v) out.emplace_back(s);
  return json::Value(std::move(out));
}

// A request record; an absent or null argument is an empty request.
Result<json::Value> RequestArg(const json::Array& args, std::string_view method) {
  // Both a call without arguments and one with [null] give {}; LinkMcp then falls back to its
  // defaults, a dry run against Codex. Arguments after the first are ignored.
  if (args.empty() || args[0].is_null()) return json::Value(json::Object{});
  // A list or a bare string is refused here under the method's name, so the API methods reached
  // through the binding look members up in an object.
  if (!args[0].is_object()) return Errorf("{}: argument 1 must be an object", method);
  return args[0];
}

}  // namespace

json::Value AgentToJSON(const browsers::AgentSummary& a) {
  json::Object o{{"id", a.ID},     {"name", a.Name},       {"description", a.Description},
                 {"path", a.Path}, {"content", a.Content}, {"kit", a.Kit},
                 {"source", a.Source}};
  if (!a.Runtime.empty()) o.Set("runtime", a.Runtime);
  o.Set("origin", a.Origin);
  o.Set("tags", Strings(a.Tags));
  return json::Value(std::move(o));
}

json::Value CommandToJSON(const browsers::CommandSummary& c) {
  return json::Object{{"id", c.ID},           {"name", c.Name},     {"description", c.Description},
                      {"category", c.Category}, {"path", c.Path},   {"content", c.Content},
                      {"kit", c.Kit},         {"source", c.Source}, {"runtime", c.Runtime},
                      {"origin", c.Origin}};
}

json::Value WorkflowToJSON(const browsers::WorkflowSummary& w) {
  return json::Object{{"id", w.ID},
                      {"name", w.Name},
                      {"description", w.Description},
                      {"category", w.Category},
                      {"complexity", w.Complexity},
                      {"skills", Strings(w.Skills)},
                      {"path", w.Path},
                      {"content", w.Content},
                      {"kit", w.Kit},
                      {"source", w.Source}};
}

// The env map goes out with its values, while the discovery records made by ServerEntryJSON in
// browsersmcp.cpp list the key names only.
json::Value McpServerToJSON(const browsers::McpServerSummary& m) {
  json::Object env;
  for (const auto& [k, v] : m.Env) env.Set(k, v);
  json::Object o{{"id", m.ID},
                 {"name", m.Name},
                 {"command", m.Command},
                 {"args", Strings(m.Args)},
                 {"env", json::Value(std::move(env))},
                 {"status", m.Status},
                 {"origin", m.Origin}};
  if (!m.Kit.empty()) o.Set("kit", m.Kit);
  return json::Value(std::move(o));
}

// The context is copied out of the pointer, so the caller's object need only live through this
// call; DesktopAPIs passes the address of its own constructor parameter. The kits folder is
// resolved once, here, and stays fixed for the object's life.
BrowsersAPI::BrowsersAPI(const std::string& kits_dir, std::string home, const ctx::Context* ctx)
    : kitsDir_(ResolveLocalKitsDir(kits_dir)),
      home_(std::move(home)),
      ctx_(ctx != nullptr ? *ctx : ctx::Context::Background()) {}

// No rows are kept in this object: each call asks the browsers library again. If that fails, its
// error is the whole answer and no partial list goes out. The three list methods below work the
// same way.
Result<json::Value> BrowsersAPI::ListAgents() const {
  Result<std::vector<browsers::AgentSummary>> rows =
      browsers::ListAgents(ctx::Context::Background(), kitsDir_, home_);
  if (!rows.ok()) return rows.error();
  json::Array out;
  for (const browsers::AgentSummary& a : *rows) out.push_back(AgentToJSON(a));
  return json::Value(std::move(out));
}

Result<json::Value> BrowsersAPI::ListCommands() const {
  Result<std::vector<browsers::CommandSummary>> rows =
      browsers::ListCommands(ctx::Context::Background(), kitsDir_, home_);
  if (!rows.ok()) return rows.error();
  json::Array out;
  for (const browsers::CommandSummary& c : *rows) out.push_back(CommandToJSON(c));
  return json::Value(std::move(out));
}

Result<json::Value> BrowsersAPI::ListWorkflows() const {
  Result<std::vector<browsers::WorkflowSummary>> rows =
      browsers::ListWorkflows(ctx::Context::Background(), kitsDir_, home_);
  if (!rows.ok()) return rows.error();
  json::Array out;
  for (const browsers::WorkflowSummary& w : *rows) out.push_back(WorkflowToJSON(w));
  return json::Value(std::move(out));
}

Result<json::Value> BrowsersAPI::ListMcpServers() const {
  Result<std::vector<browsers::McpServerSummary>> rows =
      browsers::ListMcpServers(ctx::Context::Background(), kitsDir_, home_);
  if (!rows.ok()) return rows.error();
  json::Array out;
  for (const browsers::McpServerSummary& m : *rows) out.push_back(McpServerToJSON(m));
  return json::Value(std::move(out));
}

// The map keys are the method names a caller looks up, so renaming one breaks the page while the
// C++ still compiles. The list methods ignore whatever arguments are sent.
std::shared_ptr<BoundObject> BindBrowsersAPI(std::shared_ptr<BrowsersAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "BrowsersAPI";
  obj->Methods["ListAgents"] = [api](const json::Array&) { return api->ListAgents(); };
  obj->Methods["ListCommands"] = [api](const json::Array&) { return api->ListCommands(); };
  obj->Methods["ListWorkflows"] = [api](const json::Array&) { return api->ListWorkflows(); };
  obj->Methods["ListMcpServers"] = [api](const json::Array&) { return api->ListMcpServers(); };
  obj->Methods["ListMcpConfigServers"] = [api](const json::Array&) {
    return api->ListMcpConfigServers();
  };
  obj->Methods["ListMcpKnownServers"] = [api](const json::Array&) {
    return api->ListMcpKnownServers();
  };
  obj->Methods["ListMcpSources"] = [api](const json::Array&) { return api->ListMcpSources(); };
  obj->Methods["LinkMcp"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, RequestArg(args, "LinkMcp"));
    return api->LinkMcp(req);
  };
  obj->Methods["VerifyMcpServer"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string name, StringArg(args, 0, "VerifyMcpServer"));
    return api->VerifyMcpServer(name);
  };
  obj->Methods["PreviewMcpMutation"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, RequestArg(args, "PreviewMcpMutation"));
    McpReply r = api->PreviewMcpMutation(req);
    // A bound call answers either a value or an error, so on failure the record that McpReply also
    // carries (path, error kind) is not sent from here; only a direct caller of PreviewMcpMutation
    // sees both. ApplyMcpMutation below is bound in the same way.
    if (r.Err) return r.Err;
    // The move is explicit because a member of a local is not moved by a plain return; without it
    // the whole document would be copied.
    return std::move(r.Document);
  };
  obj->Methods["ApplyMcpMutation"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, RequestArg(args, "ApplyMcpMutation"));
    McpReply r = api->ApplyMcpMutation(req);
    if (r.Err) return r.Err;
    return std::move(r.Document);
  };
  return obj;
}

}  // namespace zv::api
