/*
 * Lists and reads the plans in project folders for the page and changes their status. Each call
 * that names a project looks it up in the registry to get its folder. An edit turns project and
 * slug into a checked WriteTarget, changes a single file there and then goes through AfterEdit,
 * which syncs the index and rereads the plan for the answer. The file is written before the index,
 * so an edit stands even when the index cannot follow; the page then gets a warning with the plan.
 */
#include "gui/api/plans.h"

#include <algorithm>
#include <array>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "gui/api/projects.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/anchored.h"
#include "state/planfile/planfile.h"
#include "state/plans/plans.h"
#include "state/planstore/gitcontext.h"
#include "state/planstore/planstore.h"

namespace zv::api {
namespace {

// The values UpdatePlanStatus accepts, compared exactly: "Completed" is refused. MarkPlanCompleted
// passes one of them without the check, so the two must stay in step.
constexpr std::array<std::string_view, 4> kPlanStatuses = {"pending", "in-progress", "completed",
                                                           "cancelled"};

json::Value Strings(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value SummaryJSON(const plans::Summary& s) {
  return json::Object{{"projectId", s.ProjectID},   {"slug", s.Slug},
                      {"title", s.Title},           {"status", s.Status},
                      {"priority", s.Priority},     {"createdAt", s.CreatedAt},
                      {"phaseCount", s.PhaseCount}, {"todosTotal", s.TodosTotal},
                      {"todosDone", s.TodosDone}};
}

// An empty warning leaves the indexWarning key out instead of sending it blank; GetPlan, which
// syncs nothing, passes "".
json::Value DetailJSON(const plans::PlanDetail& d, const std::string& index_warning) {
  json::Object o;
  if (!index_warning.empty()) o.Set("indexWarning", index_warning);
  o.Set("projectId", d.ProjectID);
  o.Set("slug", d.Slug);
  o.Set("title", d.Title);
  o.Set("description", d.Description);
  o.Set("status", d.Status);
  o.Set("priority", d.Priority);
  o.Set("effort", d.Effort);
  o.Set("branch", d.Branch);
  o.Set("tags", Strings(d.Tags));
  o.Set("created", d.Created);
  o.Set("todosTotal", d.TodosTotal);
  o.Set("todosDone", d.TodosDone);
  json::Array phases;
  for (const plans::PhaseSummary& p : d.Phases) {
    phases.emplace_back(json::Object{{"file", p.File},
                                     {"title", p.Title},
                                     {"status", p.Status},
                                     {"todosTotal", p.TodosTotal},
                                     {"todosDone", p.TodosDone}});
  }
  o.Set("phases", json::Value(std::move(phases)));
  json::Array files;
  for (const plans::FileEntry& f : d.Files) {
    files.emplace_back(json::Object{{"relPath", f.RelPath}, {"size", f.Size}, {"kind", f.Kind}});
  }
  o.Set("files", json::Value(std::move(files)));
  o.Set("untrackedPhaseFiles", Strings(d.UntrackedPhaseFiles));
  return json::Value(std::move(o));
}

// The configured plans folder of a project.
std::string PlansDirOf(const std::string& home, const std::string& project_dir) {
  // Also handed to plans::ListPlans as a callback, so listing, reading and editing all take the
  // folder name from the same setting.
  return configprefs::PlansDirName(home, project_dir);
}

}  // namespace

Result<json::Value> PlansAPI::ListPlans(const std::string& project) const {
  const ctx::Context bg = ctx::Context::Background();
  // The entry itself is not needed; the lookup is there so that an unknown project name gives an
  // error and not an empty list. An empty name skips it and is passed on as it is.
  if (!project.empty()) {
    ZV_ASSIGN_OR_RETURN(projectregistry::Entry e, LookupProjectByName(bg, zvHome_, project));
    (void)e;
  }
  json::Array out;
  for (const plans::Summary& s : plans::ListPlans(bg, zvHome_, project, PlansDirOf)) {
    out.push_back(SummaryJSON(s));
  }
  return json::Value(std::move(out));
}

Result<json::Value> PlansAPI::GetPlan(const std::string& project, const std::string& slug) const {
  // From here on the registry's name and folder are used, not the text the page sent.
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry e,
                      LookupProjectByName(ctx::Context::Background(), zvHome_, project));
  ZV_ASSIGN_OR_RETURN(plans::PlanDetail d,
                      plans::GetPlan(e.Name, e.Dir, slug, PlansDirOf(zvHome_, e.Dir)));
  return DetailJSON(d, "");
}

Result<json::Value> PlansAPI::ReadPlanFile(const std::string& project, const std::string& slug,
                                           const std::string& rel_path) const {
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry e,
                      LookupProjectByName(ctx::Context::Background(), zvHome_, project));
  // An Error converts to true when it holds a failure, so a refused extension returns before the
  // file is read.
  if (Error err = plans::ValidateReadExtension(rel_path)) return err;
  ZV_ASSIGN_OR_RETURN(plans::PlanFileContent f,
                      plans::ReadFile(e.Name, e.Dir, slug, rel_path, PlansDirOf(zvHome_, e.Dir)));
  return json::Value(json::Object{{"relPath", rel_path}, {"content", f.Content}, {"size", f.Size}});
}

// Turns the page's project and slug into a folder that may be written to. Apart from the lookup's
// own error, each refusal gives the same not-found error, so the page cannot tell a bad slug from
// a missing folder or a link. Every edit must come through here before it builds a path.
Result<PlansAPI::WriteTarget> PlansAPI::ResolvePlanDirForWrite(const ctx::Context& ctx,
                                                               const std::string& project,
                                                               const std::string& slug) const {
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry e, LookupProjectByName(ctx, zvHome_, project));
  const Error& not_found = plans::ErrPlanDirNotFound();
  // Checked before the slug is used in any path.
  if (plans::ValidatePlanSlug(slug)) return not_found;
  const std::string plans_dir = PlansDirOf(zvHome_, e.Dir);
  // Opened, not merely looked at: a link anywhere on the way is refused.
  Result<fsutil::Root> folder = fsutil::OpenRootNoFollow(e.Dir, plans_dir, false, 0);
  if (!folder.ok()) return not_found;
  if (!fsutil::OpenDescendantRootNoFollow(*folder, slug, false, 0).ok()) return not_found;
  // The caller gets this path string and not the opened folder, so the string is checked for links
  // as well.
  const std::string plan_dir = pathx::Join({e.Dir, plans_dir, slug});
  if (fsutil::ValidateNoLinkPath(e.Dir, plan_dir, false)) return not_found;
  return WriteTarget{e.Name, e.Dir, plan_dir};
}

// Runs after the file has been written, so it reports trouble as text instead of failing the call.
// An empty result means the sync went through. Failing to open the store, to work out the
// project's identity or to sync each has its own message, and the first of them ends the attempt.
std::string PlansAPI::BestEffortSyncPlanDir(const ctx::Context& ctx,
                                            const WriteTarget& target) const {
  Result<planstore::Store> store = planstore::Store::Open(zvHome_);
  if (!store.ok()) {
    return "Plan files saved, but the index could not be synchronized. Check the Zolvane home "
           "and run zv plan reindex: " +
           store.error().Message();
  }
  std::string warning;
  // Without a project identity there is nothing to file the plan under, so the sync is skipped;
  // the store is still closed below.
  if (Result<planstore::GitContext> git = planstore::GatherGitContext(target.ProjectDir);
      !git.ok()) {
    warning = "Plan files saved, but project identity could not be resolved: " +
              git.error().Message();
  } else {
    const planstore::PlanIdentity id = planstore::IdentityFromGitContext(*git, target.ProjectDir);
    if (Result<planstore::Plan> synced = store->SyncPlanDir(ctx, target.PlanDir, id);
        !synced.ok()) {
      warning = "Plan files saved, but the index could not be synchronized. Inspect the index "
                "and run zv plan reindex: " +
                synced.error().Message();
    }
  }
  (void)store->Close();
  return warning;
}

// The common end of all edits. A sync failure travels inside the answer as indexWarning, but a
// failed reread returns an error although the edit is already on disk, so an error from an edit
// does not prove that nothing changed.
Result<json::Value> PlansAPI::AfterEdit(const WriteTarget& target, const std::string& slug,
                                        const ctx::Context& ctx) const {
  const std::string warning = BestEffortSyncPlanDir(ctx, target);
  ZV_ASSIGN_OR_RETURN(plans::PlanDetail d,
                      plans::GetPlan(target.Project, target.ProjectDir, slug,
                                     PlansDirOf(zvHome_, target.ProjectDir)));
  return DetailJSON(d, warning);
}

// Does not check the status itself: UpdatePlanStatus compares it with kPlanStatuses first and
// MarkPlanCompleted passes a constant. A new caller has to do the same.
Result<json::Value> PlansAPI::SetStatus(const std::string& project, const std::string& slug,
                                        const std::string& status) const {
  const ctx::Context bg = ctx::Context::Background();
  ZV_ASSIGN_OR_RETURN(WriteTarget target, ResolvePlanDirForWrite(bg, project, slug));
  const std::string plan_md = pathx::Join({target.PlanDir, "plan.md"});
  // The folder has been checked by now, but not plan.md, which could itself be a link and lead the
  // write elsewhere.
  if (fsutil::ValidateNoLinkPath(target.PlanDir, plan_md, false)) {
    return plans::ErrPlanDirNotFound();
  }
  if (Error err = planfile::SetFrontMatterStatus(plan_md, status)) return err;
  return AfterEdit(target, slug, bg);
}

Result<json::Value> PlansAPI::MarkPlanCompleted(const std::string& project,
                                                const std::string& slug) const {
  return SetStatus(project, slug, "completed");
}

Result<json::Value> PlansAPI::UpdatePlanStatus(const std::string& project, const std::string& slug,
                                               const std::string& status) const {
  // Checked before the lookup: a bad status never reaches the registry.
  if (std::find(kPlanStatuses.begin(), kPlanStatuses.end(), status) == kPlanStatuses.end()) {
    return Errorf("plans: invalid status: {}", strutil::Quote(status));
  }
  return SetStatus(project, slug, status);
}

// Marks one phase file of a plan as finished. phase_file comes from the page, so it is opened
// relative to the plan folder and its path checked for links before anything is parsed or written.
Result<json::Value> PlansAPI::MarkPhaseDone(const std::string& project, const std::string& slug,
                                            const std::string& phase_file) const {
  const ctx::Context bg = ctx::Context::Background();
  ZV_ASSIGN_OR_RETURN(WriteTarget target, ResolvePlanDirForWrite(bg, project, slug));
  const Error& not_found = plans::ErrPlanDirNotFound();
  // Opened again because WriteTarget carries only paths, while OpenFileNoFollow needs an open
  // folder.
  Result<fsutil::Root> folder = fsutil::OpenRootNoFollow(
      target.ProjectDir, pathx::Join({PlansDirOf(zvHome_, target.ProjectDir), slug}), false, 0);
  if (!folder.ok()) return not_found;
  // Refuses a name leading out of the plan folder and a final link.
  if (!fsutil::OpenFileNoFollow(*folder, phase_file).ok()) return not_found;
  const std::string path = pathx::Join({target.PlanDir, phase_file});
  if (fsutil::ValidateNoLinkPath(target.PlanDir, path, false)) return not_found;
  // Parsed before any write, so a file that is not a readable phase is left as it was and reported
  // as not found.
  Result<planfile::Phase> phase = planfile::ParsePhaseFile(path);
  if (!phase.ok()) return not_found;
  // With 0 tasks there is nothing to check off, so the front matter status is set directly; with 3
  // tasks, say, CheckPhase does the work. The word for a phase is "done", whereas a plan uses
  // "completed".
  Error err = phase->TotalTasks == 0 ? planfile::SetFrontMatterStatus(path, "done")
                                     : planfile::CheckPhase(path);
  if (err) return err;
  return AfterEdit(target, slug, bg);
}

// Arguments are taken by position: project, then slug, then the file path, status or phase file.
// The first one StringArg refuses ends the call before p is used. The lambdas share ownership of p
// and keep it alive with the object.
std::shared_ptr<BoundObject> BindPlansAPI(std::shared_ptr<PlansAPI> p) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "PlansAPI";
  obj->Methods["ListPlans"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "ListPlans"));
    return p->ListPlans(project);
  };
  obj->Methods["GetPlan"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "GetPlan"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "GetPlan"));
    return p->GetPlan(project, slug);
  };
  obj->Methods["ReadPlanFile"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "ReadPlanFile"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "ReadPlanFile"));
    ZV_ASSIGN_OR_RETURN(std::string rel, StringArg(args, 2, "ReadPlanFile"));
    return p->ReadPlanFile(project, slug, rel);
  };
  obj->Methods["MarkPlanCompleted"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "MarkPlanCompleted"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "MarkPlanCompleted"));
    return p->MarkPlanCompleted(project, slug);
  };
  obj->Methods["UpdatePlanStatus"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "UpdatePlanStatus"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "UpdatePlanStatus"));
    ZV_ASSIGN_OR_RETURN(std::string status, StringArg(args, 2, "UpdatePlanStatus"));
    return p->UpdatePlanStatus(project, slug, status);
  };
  obj->Methods["MarkPhaseDone"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "MarkPhaseDone"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "MarkPhaseDone"));
    ZV_ASSIGN_OR_RETURN(std::string phase, StringArg(args, 2, "MarkPhaseDone"));
    return p->MarkPhaseDone(project, slug, phase);
  };
  return obj;
}

}  // namespace zv::api
