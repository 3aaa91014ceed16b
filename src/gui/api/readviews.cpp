/*
 * Builds three tables of methods that the page calls by name, each a BoundObject whose lambdas
 * take a JSON argument array and return a Result. A call decodes its arguments by position, looks
 * the project up where the listing or the hook log needs one, asks the owning service, and shapes
 * the answer through the JSON helpers at the top. The lambdas keep their own copy of home and no
 * other state, so calls do not depend on one another or on their order.
 */
#include "gui/api/readviews.h"

#include "base/ctx/context.h"
#include "base/timefmt/timefmt.h"
#include "gui/api/projects.h"
#include "install/configprefs/prefs.h"
#include "install/hookdiagnostics/hooklog.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/backups/guidance.h"
#include "state/backups/store.h"
#include "state/journals/journals.h"

namespace zv::api {
namespace {

// Keys come out in the map's sorted order, and an empty map gives an empty object, not null, so
// the page can walk it without a check.
json::Value Counts(const std::map<std::string, int64_t>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Value(std::move(o));
}

// For members that must stay present: a missing text becomes an empty json::Value under its key,
// while a text that is set but empty stays a string.
json::Value OptText(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// Two conventions meet here. Entry texts that are empty are left out altogether, while the times
// and the project id that go through OptText keep their key even without a value.
json::Value HookLogJSON(const hookdiagnostics::HookLogResult& r) {
  json::Array entries;
  for (const hookdiagnostics::Entry& e : r.Entries) {
    json::Object o{{"ts", e.Ts}, {"hook", e.Hook}};
    if (!e.Event.empty()) o.Set("event", e.Event);
    if (!e.Tool.empty()) o.Set("tool", e.Tool);
    if (!e.Target.empty()) o.Set("target", e.Target);
    if (!e.Note.empty()) o.Set("note", e.Note);
    // The test is on presence, not on the number, so a recorded duration of 0 is still sent. The
    // same holds for the exit code below, where 0 is a meaningful value.
    if (e.Dur) o.Set("dur", *e.Dur);
    o.Set("status", e.Status);
    if (e.Exit) o.Set("exit", *e.Exit);
    if (!e.Error.empty()) o.Set("error", e.Error);
    entries.emplace_back(std::move(o));
  }
  json::Array stats;
  for (const hookdiagnostics::HookStat& s : r.Summary.HookStats) {
    json::Object o{{"hook", s.Hook},           {"total", s.Total},
                   {"success", s.Success},     {"warn", s.Warn},
                   {"block", s.Block},         {"error", s.Error},
                   {"lastRunAt", OptText(s.LastRunAt)}, {"lastStatus", s.LastStatus},
                   {"durationCount", s.DurationCount}};
    // The averages are sent just when they exist, while durationCount above is always there.
    if (s.AvgDur) o.Set("avgDur", *s.AvgDur);
    if (s.P95Dur) o.Set("p95Dur", *s.P95Dur);
    stats.emplace_back(std::move(o));
  }
  const hookdiagnostics::HookLogSummary& sum = r.Summary;
  json::Object summary{{"total", sum.Total},
                       {"parseErrors", sum.ParseErrors},
                       {"lastEventAt", OptText(sum.LastEventAt)},
                       {"inspectedLines", sum.InspectedLines},
                       {"truncated", sum.Truncated},
                       {"statusCounts", Counts(sum.StatusCounts)},
                       {"hookCounts", Counts(sum.HookCounts)},
                       {"toolCounts", Counts(sum.ToolCounts)},
                       {"hookStats", json::Value(std::move(stats))}};
  return json::Object{{"scope", r.Scope},
                      {"projectId", OptText(r.ProjectID)},
                      {"path", r.Path},
                      {"exists", r.Exists},
                      {"entries", json::Value(std::move(entries))},
                      {"summary", json::Value(std::move(summary))}};
}

// Returns an Object rather than a Value so that GetJournal can pass its Detail through here and
// then add body and path. A key added here therefore shows up in both the list and the single
// entry.
json::Object JournalSummaryJSON(const journals::Summary& s) {
  // Every member is always there, empty or false included.
  return json::Object{{"projectId", s.ProjectID}, {"slug", s.Slug},
                      {"filename", s.Filename},   {"title", s.Title},
                      {"summary", s.Summary},     {"date", s.Date},
                      {"createdAt", s.CreatedAt}, {"malformed", s.Malformed}};
}

// Handed to journals::List and journals::Get as a callback, which lets them ask for a project's
// plans folder name without this code working it out beforehand.
std::string PlansDirOf(const std::string& home, const std::string& project_dir) {
  return configprefs::PlansDirName(home, project_dir);
}

}  // namespace

std::shared_ptr<BoundObject> NewJournalsAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "JournalsAPI";
  obj->Methods["ListJournals"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "ListJournals"));
    const ctx::Context bg = ctx::Context::Background();
    // Only the failure of the lookup matters here; the entry it finds is dropped and the listing
    // gets the name as the page sent it.
    if (!project.empty()) {
      // The listing itself skips an unknown project; the page is told.
      ZV_ASSIGN_OR_RETURN(projectregistry::Entry entry, LookupProjectByName(bg, home, project));
      (void)entry;
    }
    json::Array out;
    // List hands back plain records, not a Result, so past this point the method has no error to
    // report and no match simply gives an empty array.
    for (const journals::Summary& s : journals::List(bg, home, project, "", "", "", PlansDirOf)) {
      out.emplace_back(JournalSummaryJSON(s));
    }
    return json::Value(std::move(out));
  };
  // Unlike ListJournals there is no lookup first: project and slug go straight to journals::Get,
  // whose error is the answer.
  obj->Methods["GetJournal"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "GetJournal"));
    ZV_ASSIGN_OR_RETURN(std::string slug, StringArg(args, 1, "GetJournal"));
    ZV_ASSIGN_OR_RETURN(journals::Detail d, journals::Get(ctx::Context::Background(), home,
                                                          project, slug, PlansDirOf));
    json::Object o = JournalSummaryJSON(d);
    o.Set("body", d.Body);
    o.Set("path", d.Path);
    return json::Value(std::move(o));
  };
  return obj;
}

// Takes no home, unlike the other two factories, because backups::List is called with a context
// alone.
std::shared_ptr<BoundObject> NewBackupsAPI() {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "BackupsAPI";
  obj->Methods["ListBackups"] = [](const json::Array&) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::vector<backups::BackupRecord> recs,
                        backups::List(ctx::Context::Background()));
    json::Array out;
    for (const backups::BackupRecord& rec : recs) {
      backups::SnapshotView v = backups::View(rec);
      json::Object o{{"id", v.ID}, {"createdAt", timefmt::FormatRFC3339NanoUTC(v.CreatedAt)}};
      if (!v.Label.empty()) o.Set("label", v.Label);
      if (!v.TargetRoot.empty()) o.Set("targetRoot", v.TargetRoot);
      o.Set("fileCount", v.FileCount);
      o.Set("sizeBytes", v.SizeBytes);
      // Written only when true, so a reader must take a missing key as not protected.
      if (v.Protected) o.Set("protected", true);
      o.Set("restoreCmd", v.RestoreCommand);
      if (!v.ManualDataPath.empty()) o.Set("manualDataPath", v.ManualDataPath);
      // A constant put on each record, not a value read from the snapshot.
      o.Set("schemaVersion", 1);
      out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
  };
  return obj;
}

std::shared_ptr<BoundObject> NewHookDiagnosticsAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "HookDiagnosticsAPI";
  obj->Methods["GetHookDiagnostics"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string scope, StringArg(args, 0, "GetHookDiagnostics"));
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 1, "GetHookDiagnostics"));
    ZV_ASSIGN_OR_RETURN(int64_t limit, IntArg(args, 2, "GetHookDiagnostics"));
    // Runs before the scope is tested, so an empty scope never demands a project. A project given
    // with it is still passed on in ProjectID.
    if (scope.empty()) scope = hookdiagnostics::kScopeGlobal;
    hookdiagnostics::HookLogOptions opts;
    opts.Home = home;
    opts.Scope = scope;
    opts.ProjectID = project;
    // The cap comes before the narrowing to int: 5,000,000 becomes 1,000,000, while 200 passes
    // unchanged.
    opts.Limit = limit > 1000000 ? 1000000 : static_cast<int>(limit);
    // Project scope needs a folder, which only the registry entry supplies. For another scope
    // ProjectDir stays unset and a given project name is not looked up.
    if (scope == hookdiagnostics::kScopeProject) {
      if (project.empty()) {
        return Error::New("hook diagnostics: projectId is required for project scope");
      }
      ZV_ASSIGN_OR_RETURN(projectregistry::Entry entry,
                          LookupProjectByName(ctx::Context::Background(), home, project));
      opts.ProjectDir = entry.Dir;
    }
    ZV_ASSIGN_OR_RETURN(hookdiagnostics::HookLogResult r,
                        hookdiagnostics::Read(ctx::Context::Background(), opts));
    return HookLogJSON(r);
  };
  return obj;
}

}  // namespace zv::api
