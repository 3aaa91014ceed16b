/*
 * Serves plans and journals read-only. A handler checks the method and parameters, resolves a
 * named project through the registry with Lookup, lets the plans or journals code read from disk,
 * and shapes the result into a JSON document. Lookup writes the error answer itself, so a handler
 * must return at once when it yields nothing. The plan paths below a project are split into name
 * and slug first, and share the list writer with the route for all plans.
 */
#include "gui/dashboardroutes/planroutes.h"

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/routeio.h"
#include "install/configprefs/prefs.h"
#include "state/dashboardserver/responses.h"
#include "state/journals/journals.h"
#include "state/plans/plans.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Paths that name nothing, missing plans and missing journal entries share this answer, so the
// page sees one kind of 404.
void NotFound(ds::ResponseWriter& w) { ds::PlainError(w, 404, "404 page not found"); }

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// An empty list becomes an empty array, so the member keeps its type for the page.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value PlanRow(const plans::Summary& s) {
  return json::Object{{"project_id", s.ProjectID}, {"slug", s.Slug},
                      {"title", s.Title},          {"status", s.Status},
                      {"priority", s.Priority},    {"created_at", s.CreatedAt},
                      {"phase_count", s.PhaseCount}, {"todos_total", s.TodosTotal},
                      {"todos_done", s.TodosDone}};
}

// Builds the two nested arrays first and then moves them into the document, so neither may be used
// after the return expression takes it.
json::Value PlanDetailDocument(const plans::PlanDetail& d) {
  json::Array phases;
  for (const plans::PhaseSummary& p : d.Phases) {
    phases.emplace_back(json::Object{{"file", p.File},
                                     {"title", p.Title},
                                     {"status", p.Status},
                                     {"todos_total", p.TodosTotal},
                                     {"todos_done", p.TodosDone}});
  }
  json::Array files;
  for (const plans::FileEntry& f : d.Files) {
    files.emplace_back(json::Object{
        {"rel_path", f.RelPath}, {"size", static_cast<long long>(f.Size)}, {"kind", f.Kind}});
  }
  return json::Object{{"project_id", d.ProjectID},
                      {"slug", d.Slug},
                      {"title", d.Title},
                      {"description", d.Description},
                      {"status", d.Status},
                      {"priority", d.Priority},
                      {"effort", d.Effort},
                      {"branch", d.Branch},
                      {"tags", Strings(d.Tags)},
                      {"created", d.Created},
                      {"todos_total", d.TodosTotal},
                      {"todos_done", d.TodosDone},
                      {"phases", json::Value(std::move(phases))},
                      {"files", json::Value(std::move(files))},
                      {"schema_version", 1},
                      {"untracked_phase_files", Strings(d.UntrackedPhaseFiles)}};
}

// "summary" and "malformed" are written also when empty or false.
json::Object JournalRow(const journals::Summary& s) {
  return json::Object{{"project_id", s.ProjectID}, {"slug", s.Slug},
                      {"filename", s.Filename},    {"title", s.Title},
                      {"summary", s.Summary},      {"date", s.Date},
                      {"created_at", s.CreatedAt}, {"malformed", s.Malformed}};
}

// Wraps rows under the given member name: two rows under "plans" give
// {"plans":[...],"total":2,"schema_version":1}. The total is taken first because the rows are
// moved away on the way in.
json::Value ListDocument(std::string_view member, json::Array rows) {
  const auto total = static_cast<long long>(rows.size());
  json::Object o;
  o.Set(std::string(member), json::Value(std::move(rows)));
  o.Set("total", total);
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

// The registry entry of a project name; the handler has answered when this
// returns nothing.
std::optional<projectregistry::Entry> Lookup(const ds::Request& r, ds::ResponseWriter& w,
                                             const std::string& home, const std::string& name) {
  Result<projectregistry::Entry> e = LookupProjectByName(r, home, name);
  if (e.ok()) return std::move(*e);
  // WriteProjectLookupError answers invalid, unknown and ambiguous names and returns true; false
  // means that nothing was written, and the 500 is due here. Either way the response is written
  // once.
  if (!WriteProjectLookupError(w, e.error())) ds::WriteError(w, 500, "registry unavailable");
  return std::nullopt;
}

// Lets the listing functions, which may walk many projects, ask for the plans folder name of each
// project directory. The function-local static is built once, on first use, and lives on, so the
// returned reference stays valid. The single-plan handlers know their directory and call
// configprefs directly.
const plans::PlansDirFunc& PlansDir() {
  static const plans::PlansDirFunc f = [](const std::string& home, const std::string& dir) {
    return configprefs::PlansDirName(home, dir);
  };
  return f;
}

// Reports no errors of its own and always answers 200, so callers check a named project with
// Lookup first. An empty project name stands for all projects.
void WritePlanList(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                   const std::string& project) {
  json::Array rows;
  for (const plans::Summary& s : plans::ListPlans(r.Context, home, project, PlansDir())) {
    rows.push_back(PlanRow(s));
  }
  ds::WriteJSON(w, 200, ListDocument("plans", std::move(rows)));
}

void HandleListPlans(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  const std::string project = QueryValue(r, "project_id");
  // The entry found is not used; the lookup is there so that an unknown name gets a 404 and not an
  // empty list. Without project_id there is nothing to look up.
  if (!project.empty() && !Lookup(r, w, home, project)) return;
  WritePlanList(r, w, home, project);
}

void HandlePlanDetail(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                      const PlanPath& p) {
  std::optional<projectregistry::Entry> e = Lookup(r, w, home, p.Project);
  if (!e) return;
  // Works with the registry entry's name and directory, not with text from the URL; of the request
  // only the slug goes on to the plan reader.
  Result<plans::PlanDetail> d =
      plans::GetPlan(e->Name, e->Dir, p.Slug, configprefs::PlansDirName(home, e->Dir));
  if (!d.ok()) {
    if (Is(d.error(), plans::ErrPlanDirNotFound())) return NotFound(w);
    return ds::WriteError(w, 500, "get plan unavailable");
  }
  ds::WriteJSON(w, 200, PlanDetailDocument(*d));
}

void HandlePlanFile(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                    const PlanPath& p) {
  // The URL path names only the project and the plan; the file comes from the query, as in
  // /api/projects/shop/plans/login/files?path=notes.md.
  const std::string rel = QueryValue(r, "path");
  if (rel.empty()) return ds::WriteError(w, 400, "path query parameter required");
  if (!plans::ValidateReadExtension(rel).ok()) {
    return ds::WriteError(w, 403, "only .md and .txt files may be read");
  }
  std::optional<projectregistry::Entry> e = Lookup(r, w, home, p.Project);
  if (!e) return;
  Result<plans::PlanFileContent> f =
      plans::ReadFile(e->Name, e->Dir, p.Slug, rel, configprefs::PlansDirName(home, e->Dir));
  // Each known refusal has its own status so the page can tell them apart: 403 for a path that
  // leaves the plan, 413 for size, 404 for a missing plan folder. What is left becomes a 500 with
  // a fixed text.
  if (!f.ok()) {
    if (Is(f.error(), plans::ErrPathEscapesPlan())) {
      return ds::WriteError(w, 403, "path outside plan directory");
    }
    if (Is(f.error(), plans::ErrFileTooLarge())) {
      return ds::WriteError(w, 413, "file exceeds 1 MiB limit");
    }
    if (Is(f.error(), plans::ErrPlanDirNotFound())) return NotFound(w);
    return ds::WriteError(w, 500, "read plan file unavailable");
  }
  ds::WriteJSON(w, 200, json::Object{{"rel_path", rel},
                                     {"content", f->Content},
                                     {"size", static_cast<long long>(f->Size)},
                                     {"schema_version", 1}});
}

void HandleListJournals(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  const std::string project = Trim(QueryValue(r, "project_id"));
  if (!project.empty() && !Lookup(r, w, home, project)) return;
  json::Array rows;
  // The filters are trimmed but not parsed here; the two dates reach the journals code as the text
  // the page sent.
  for (const journals::Summary& s :
       journals::List(r.Context, home, project, Trim(QueryValue(r, "from")),
                      Trim(QueryValue(r, "to")), Trim(QueryValue(r, "query")), PlansDir())) {
    rows.emplace_back(JournalRow(s));
  }
  ds::WriteJSON(w, 200, ListDocument("journals", std::move(rows)));
}

void HandleGetJournal(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  const std::string project = Trim(QueryValue(r, "project_id"));
  const std::string slug = Trim(QueryValue(r, "slug"));
  // Tested after trimming, so a slug of blanks alone counts as missing too.
  if (project.empty() || slug.empty()) {
    return ds::WriteError(w, 400, "project_id and slug are required");
  }
  if (!Lookup(r, w, home, project)) return;
  Result<journals::Detail> d = journals::Get(r.Context, home, project, slug, PlansDir());
  if (!d.ok()) {
    if (Is(d.error(), journals::ErrEntryNotFound())) return NotFound(w);
    return ds::WriteError(w, 400, d.error().Message());
  }
  // The detail is accepted where a summary is expected, so one entry starts with the same members
  // as its list row and only adds the body and path. A member added to JournalRow shows up in both
  // answers.
  json::Object o = JournalRow(*d);
  o.Set("body", d->Body);
  o.Set("path", d->Path);
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace

// "/api/projects/shop/plans/login/files" gives shop and login. "/api/projects/shop/plans", with or
// without a final slash, gives shop and an empty slug, which the handler takes as a request for
// the list.
std::optional<PlanPath> ExtractProjectPlanSegments(std::string_view path) {
  std::optional<ProjectFamilyPath> p = SplitProjectFamilyPath(path, "plans");
  if (!p) return std::nullopt;
  return PlanPath{std::move(p->Project), std::move(p->Segment)};
}

ds::Handler ProjectPlansHandler(const ds::Config& cfg) {
  const std::string home = cfg.ZolvaneHome;
  return [home](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    std::optional<PlanPath> p = ExtractProjectPlanSegments(r.Path);
    if (!p) return NotFound(w);
    // The list writer cannot report an unknown project, so the lookup comes first here as well.
    if (p->Slug.empty()) {
      if (!Lookup(r, w, home, p->Project)) return;
      return WritePlanList(r, w, home, p->Project);
    }
    // From here on the slug is known to be non-empty. The ending selects the file reader; the rest
    // is answered with the plan's detail.
    if (r.Path.ends_with("/files")) return HandlePlanFile(r, w, home, *p);
    HandlePlanDetail(r, w, home, *p);
  };
}

// The three paths here take the project as a query parameter; the handler above takes it from the
// URL path.
void RegisterPlanRoutes(ds::Mux& mux, const ds::Config& cfg) {
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/plans",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleListPlans(r, w, home); });
  mux.Handle("/api/journals",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleListJournals(r, w, home); });
  mux.Handle("/api/journals/entry",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleGetJournal(r, w, home); });
}

}  // namespace zv::dashboardroutes
