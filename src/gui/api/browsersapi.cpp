#include "gui/api/browsersapi.h"

#include "gui/api/localkits.h"

namespace zv::api {
namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array out;
  for (const std::string& s : v) out.emplace_back(s);
  return json::Value(std::move(out));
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

BrowsersAPI::BrowsersAPI(const std::string& kits_dir, std::string home, const ctx::Context* ctx)
    : kitsDir_(ResolveLocalKitsDir(kits_dir)),
      home_(std::move(home)),
      ctx_(ctx != nullptr ? *ctx : ctx::Context::Background()) {}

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

std::shared_ptr<BoundObject> BindBrowsersAPI(std::shared_ptr<BrowsersAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "BrowsersAPI";
  obj->Methods["ListAgents"] = [api](const json::Array&) { return api->ListAgents(); };
  obj->Methods["ListCommands"] = [api](const json::Array&) { return api->ListCommands(); };
  return obj;
}

}  // namespace zv::api
