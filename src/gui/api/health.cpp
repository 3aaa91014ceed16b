/*
 * Answers the page's health questions by asking the agent detector and the Node.js runner afresh
 * on each call and shaping the results as JSON. NodeStatus only looks, and turns a missing Node.js
 * into a status with a hint; EnsureNode may install it, and reports failure as an error. Both
 * build a successful status through Found.
 */
#include "gui/api/health.h"

#include "adapters/codingagents/codingagents.h"
#include "base/ctx/context.h"
#include "platform/noderunner/install.h"
#include "platform/noderunner/pathhydrate.h"
#include "platform/noderunner/resolve.h"

namespace zv::api {
namespace {

// Leaves the key out when the value is empty, so the page sees an absent member instead of "".
void SetIf(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// Hint stays empty, so DependencyJSON omits it for an installed Node.js.
DependencyStatus Found(const std::string& path, const std::string& manager) {
  DependencyStatus s;
  s.Installed = true;
  s.Path = path;
  s.Version = noderunner::NodeVersion(path);
  s.Manager = manager;
  return s;
}

}  // namespace

json::Value HealthJSON(const std::string& version) {
  return json::Object{{"status", "ok"}, {"version", version.empty() ? "dev" : version}};
}

json::Value DependencyJSON(const DependencyStatus& s) {
  json::Object o{{"name", s.Name}, {"installed", s.Installed}};
  SetIf(o, "path", s.Path);
  SetIf(o, "version", s.Version);
  SetIf(o, "manager", s.Manager);
  SetIf(o, "hint", s.Hint);
  return json::Value(std::move(o));
}

DependencyStatus NodeStatus() {
  std::string manager = noderunner::DetectPackageManager(noderunner::HostOS()).Manager;
  Result<std::string> node = noderunner::Resolve();
  if (node.ok()) return Found(*node, manager);
  // Not finding Node.js is an ordinary answer: Installed keeps its false default, and the
  // resolver's error gives way to the install hint.
  DependencyStatus s;
  s.Manager = manager;
  s.Hint = noderunner::ManualInstallHint(manager);
  return s;
}

std::shared_ptr<BoundObject> NewHealthAPI(std::string version) {
  if (version.empty()) version = "dev";
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "HealthAPI";
  obj->Methods["GetHealth"] = [version](const json::Array&) -> Result<json::Value> {
    return HealthJSON(version);
  };
  obj->Methods["ListCodingAgents"] = [](const json::Array&) -> Result<json::Value> {
    json::Array out;
    for (const codingagents::Agent& a : codingagents::Detect(ctx::Context::Background())) {
      json::Object o{{"id", a.ID},         {"label", a.Label}, {"command", a.Command},
                     {"version", a.Version}, {"path", a.Path},   {"status", a.Status}};
      SetIf(o, "supportTier", a.SupportTier);
      SetIf(o, "supportReason", a.SupportReason);
      out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
  };
  obj->Methods["GetDependenciesHealth"] = [](const json::Array&) -> Result<json::Value> {
    return DependencyJSON(NodeStatus());
  };
  obj->Methods["EnsureNode"] = [](const json::Array&) -> Result<json::Value> {
    noderunner::EnsureOptions opts;
    // This method alone permits an installation; GetDependenciesHealth goes through NodeStatus,
    // which never asks for one.
    opts.AllowAutoInstall = true;
    Result<std::string> node = noderunner::EnsureNode(ctx::Context::Background(), opts);
    std::string manager = noderunner::DetectPackageManager(noderunner::HostOS()).Manager;
    if (!node.ok()) return node.error();
    return DependencyJSON(Found(*node, manager));
  };
  return obj;
}

}  // namespace zv::api
