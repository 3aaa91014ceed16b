// HealthAPI: whether the desktop back end answers, which coding agents are
// on the machine, and whether Node.js (which hooks and tools need) is there,
// with a one-line install hint or an install button's action.
//
// The package manager is the one of the running system. EnsureNode keeps the
// Node.js runner's rule of elevating only through a sudo that needs no
// password, so the window never waits on a prompt nobody can see.
#pragma once

#include <memory>
#include <string>

#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

struct DependencyStatus {
  std::string Name = "node";
  bool Installed = false;
  std::string Path, Version, Manager, Hint;
};

json::Value HealthJSON(const std::string& version);
json::Value DependencyJSON(const DependencyStatus& s);

// The node status from the runner's resolution, without installing.
DependencyStatus NodeStatus();

// HealthAPI with GetHealth, ListCodingAgents, GetDependenciesHealth and
// EnsureNode; an empty version reads "dev".
std::shared_ptr<BoundObject> NewHealthAPI(std::string version);

}  // namespace zv::api
