// The projects views: ProjectsAPI (the registered projects with what the
// coding agents' session stores say about them, the unregistered folders
// those stores reveal, registering and unregistering, the folder dialog,
// one project in detail) and ProjectConfigAPI (one project's ownership
// manifest as a list and as raw JSON).
//
// Every view that takes a project name resolves it through
// LookupProjectByName, so the page sees one set of error texts. The
// session-store scan is the costly step and is cached for 30 seconds; the
// registry and manifests are read afresh on every call. A registry or
// project that cannot be read never fails a listing: it shows as empty,
// "missing" or zero.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/strutil/keycase.h"
#include "core/projects/activity.h"
#include "core/projects/detect.h"
#include "gui/api/dispatch.h"
#include "gui/api/folderpick.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::api {

// What a project's detection found, as the page is sent it: the kits, the
// runtime surfaces and the project-scoped installs, in either key case.
json::Value DetectionKits(const projects::Detection& d);
json::Value DetectionSurfaces(const projects::Detection& d,
                              strutil::KeyCase keys = strutil::KeyCase::kCamel);
json::Value DetectionInstalls(const projects::Detection& d,
                              strutil::KeyCase keys = strutil::KeyCase::kCamel);

// The registered project of that exact name. Errors: the name check's
// "projects: invalid project name", "projects: project not found",
// "projectregistry: ambiguous project name", "projects: project registry
// unavailable".
Result<projectregistry::Entry> LookupProjectByName(const ctx::Context& ctx,
                                                   const std::string& home,
                                                   const std::string& name);

class Projects {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Projects(std::string home, ctx::Context app_ctx, ProjectFolderPicker picker);

  // Replaces the session-store roots (none: no activity) and drops the cache.
  void SetActivityRoots(std::optional<projects::ActivityRoots> roots);
  // The dialog runs under the window's context once the window has started.
  void SetContext(ctx::Context app_ctx);
  // Tests move time on.
  void SetClock(Clock now) { now_ = std::move(now); }

  json::Value List();
  json::Value ListDiscovered();
  Result<json::Value> Add(const std::string& path, const std::string& alias);
  Error Remove(const std::string& name);
  Result<std::string> SelectFolder(const std::string& start_dir);
  Result<json::Value> Get(const std::string& name);

 private:
  std::vector<projects::ActivityProject> Activity();
  std::string home_;
  std::mutex ctxMu_;
  ctx::Context appCtx_;
  ProjectFolderPicker picker_;
  Clock now_;
  std::mutex activityMu_;
  std::optional<projects::ActivityRoots> roots_;
  std::optional<std::vector<projects::ActivityProject>> cache_;
  std::chrono::system_clock::time_point cachedAt_;
};

std::shared_ptr<BoundObject> NewProjectsAPI(std::shared_ptr<Projects> projects);
std::shared_ptr<BoundObject> NewProjectConfigAPI(std::string home);

}  // namespace zv::api
