// PlansAPI: the desktop window's view of the plans agents keep in a
// project, and three edits of them (mark a plan completed, set its status,
// mark a phase done).
//
// Every method names its project by its registered name and resolves it
// through LookupProjectByName. Reading goes through the plan browser; an
// edit rewrites exactly one markdown file in place (line endings and mode
// kept), with every folder below the project opened without following
// links, and then brings the plan index up to date on a best-effort basis:
// an index that cannot be updated never fails the edit, it becomes the
// result's "indexWarning". The object keeps no state between calls.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

class PlansAPI {
 public:
  explicit PlansAPI(std::string home) : zvHome_(std::move(home)) {}

  Result<json::Value> ListPlans(const std::string& project) const;
  Result<json::Value> GetPlan(const std::string& project, const std::string& slug) const;
  Result<json::Value> ReadPlanFile(const std::string& project, const std::string& slug,
                                   const std::string& rel_path) const;
  Result<json::Value> MarkPlanCompleted(const std::string& project, const std::string& slug) const;
  Result<json::Value> UpdatePlanStatus(const std::string& project, const std::string& slug,
                                       const std::string& status) const;
  Result<json::Value> MarkPhaseDone(const std::string& project, const std::string& slug,
                                    const std::string& phase_file) const;

  // The plan folder an edit may write in: the project's name, its folder and
  // the plan folder, every way to a missing or linked one "plans: plan not
  // found".
  struct WriteTarget {
    std::string Project, ProjectDir, PlanDir;
  };
  Result<WriteTarget> ResolvePlanDirForWrite(const ctx::Context& ctx, const std::string& project,
                                             const std::string& slug) const;
  // Re-reads the plan folder into the index; the warning text, "" when the
  // index is up to date.
  std::string BestEffortSyncPlanDir(const ctx::Context& ctx, const WriteTarget& target) const;

 private:
  Result<json::Value> SetStatus(const std::string& project, const std::string& slug,
                                const std::string& status) const;
  Result<json::Value> AfterEdit(const WriteTarget& target, const std::string& slug,
                                const ctx::Context& ctx) const;
  std::string zvHome_;
};

std::shared_ptr<BoundObject> BindPlansAPI(std::shared_ptr<PlansAPI> plans);

}  // namespace zv::api
