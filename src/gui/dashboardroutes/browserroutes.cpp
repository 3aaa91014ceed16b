/*
 * Answers GET requests with lists and log summaries as JSON. The four content lists share one
 * template, ListRoute, which joins a lister to a row converter. The hook log route builds options
 * from the query, reads the log and converts the result, and a failure in either of the first two
 * steps gets its status from HookDiagnosticsHTTPStatus. The adapter route builds its rows from the
 * registry. The handlers own copies of the paths they need and keep nothing between requests.
 */
#include "gui/dashboardroutes/browserroutes.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "adapters/framework/registry.h"
#include "core/browsers/browsers.h"
#include "core/projects/ownership.h"
#include "gui/api/browsersapi.h"
#include "gui/api/localkits.h"
#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/routeio.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// One lasting instance, so that Is can recognise it later: HookDiagnosticsHTTPStatus lists it
// among the errors answered with 400.
const Error& ErrBadLimit() {
  static const Error e = Error::Sentinel("limit must be a positive integer");
  return e;
}

// Stands in for registry failures whose own text is not passed on. HookDiagnosticsHTTPStatus does
// not list it, so it is answered with 500.
const Error& ErrRegistryUnavailable() {
  static const Error e = Error::Sentinel("project registry unavailable");
  return e;
}

json::Value ListDocument(std::string_view member, json::Array rows) {
  json::Object o;
  // The count must be taken before rows is moved on the next line; afterwards its size can no
  // longer be relied on. Two agents give {"agents":[...],"total":2,"schema_version":1}.
  const auto total = static_cast<long long>(rows.size());
  o.Set(std::string(member), json::Value(std::move(rows)));
  o.Set("total", total);
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

// One browser list route: the lister's rows through the bridge's record
// converter.
template <typename Row>
ds::Handler ListRoute(
    std::string member, std::string failure,
    Result<std::vector<Row>> (*list)(const ctx::Context&, const std::string&, const std::string&,
                                     browsers::ListOptions),
    json::Value (*convert)(const Row&), std::string kits_dir, std::string home) {
  // Everything is captured by copy because the handler runs long after ListRoute has returned and
  // its parameters are gone.
  return [=](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    Result<std::vector<Row>> rows = list(r.Context, kits_dir, home, {});
    // The page gets the route's fixed failure text, not the lister's error. An empty list is no
    // failure: it gives 200 with an empty array and a total of 0.
    if (!rows.ok()) return ds::WriteError(w, 500, failure);
    json::Array out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(convert(row));
    ds::WriteJSON(w, 200, ListDocument(member, std::move(out)));
  };
}

// A missing value is written as null, so the member is still present. Optional members in
// EntryToJSON are left out instead, and a reader of both has to handle both forms.
json::Value OptionalString(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// An empty map becomes an empty object, not null.
json::Value Counts(const std::map<std::string, int64_t>& m) {
  json::Object o;
  for (const auto& [k, n] : m) o.Set(k, static_cast<long long>(n));
  return json::Value(std::move(o));
}

// The time, hook and status are written in every entry; the other members appear only when the log
// entry has them.
json::Value EntryToJSON(const hookdiagnostics::Entry& e) {
  json::Object o{{"ts", e.Ts}, {"hook", e.Hook}};
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"event", &e.Event},
                                   {"tool", &e.Tool},
                                   {"target", &e.Target},
                                   {"note", &e.Note}}) {
    if (!value->empty()) o.Set(key, *value);
  }
  // This and the exit test below ask whether a value is present, not whether it is zero: an exit
  // code of 0 is written, and a missing "exit" means the entry has none.
  if (e.Dur) o.Set("dur", *e.Dur);
  o.Set("status", e.Status);
  if (e.Exit) o.Set("exit", static_cast<long long>(*e.Exit));
  if (!e.Error.empty()) o.Set("error", e.Error);
  return json::Value(std::move(o));
}

json::Value StatToJSON(const hookdiagnostics::HookStat& s) {
  json::Object o{{"hook", s.Hook},
                 {"total", static_cast<long long>(s.Total)},
                 {"success", static_cast<long long>(s.Success)},
                 {"warn", static_cast<long long>(s.Warn)},
                 {"block", static_cast<long long>(s.Block)},
                 {"error", static_cast<long long>(s.Error)},
                 {"last_run_at", OptionalString(s.LastRunAt)},
                 {"last_status", s.LastStatus},
                 {"duration_count", static_cast<long long>(s.DurationCount)}};
  // The average and the 95th percentile are left out when absent, unlike "last_run_at" above,
  // which becomes null.
  if (s.AvgDur) o.Set("avg_dur", *s.AvgDur);
  if (s.P95Dur) o.Set("p95_dur", *s.P95Dur);
  return json::Value(std::move(o));
}

json::Value Targets(const std::vector<framework::TargetPath>& targets) {
  json::Array out;
  for (const auto& t : targets)
    out.emplace_back(json::Object{{"adapter", t.Adapter}, {"kind", t.Kind}, {"path", t.Path}});
  return json::Value(std::move(out));
}

// The same row shape as the overload above for a second target type; a member added to one has to
// be added to the other if the page is to read both lists alike.
json::Value Targets(const std::vector<framework::ContentPath>& targets) {
  json::Array out;
  for (const auto& t : targets)
    out.emplace_back(json::Object{{"adapter", t.Adapter}, {"kind", t.Kind}, {"path", t.Path}});
  return json::Value(std::move(out));
}

void HandleHookDiagnostics(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                           const std::string& plugin_root) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // The query is checked first, so a bad limit or an unknown project is answered without the log
  // being read.
  Result<hookdiagnostics::HookLogOptions> opts =
      HookDiagnosticsOptionsFromRequest(r, home, plugin_root);
  if (!opts.ok()) {
    return ds::WriteError(w, HookDiagnosticsHTTPStatus(opts.error()), opts.error().Message());
  }
  Result<hookdiagnostics::HookLogResult> res = hookdiagnostics::Read(r.Context, *opts);
  if (!res.ok()) {
    return ds::WriteError(w, HookDiagnosticsHTTPStatus(res.error()), res.error().Message());
  }
  ds::WriteJSON(w, 200, HookDiagnosticsToJSON(*res));
}

void HandleAdapters(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  const std::vector<std::string> detected = framework::DetectAdapters();
  // Only ids are compared: a detected id that has no installable adds no row, and an installable
  // that was not detected is still listed with "enabled" false.
  const std::set<std::string> enabled(detected.begin(), detected.end());
  std::vector<std::shared_ptr<framework::Installable>> adapters = framework::ListInstallables();
  // Sorting by id makes the row order independent of the order in which the registry lists them.
  // With installables b and a, and only b detected, the rows are a (false), then b (true).
  std::sort(adapters.begin(), adapters.end(),
            [](const auto& a, const auto& b) { return a->ID() < b->ID(); });
  json::Array rows;
  for (const auto& a : adapters) {
    const std::string id = a->ID();
    rows.push_back(BuildAdapterStatus(id, enabled.contains(id), *a));
  }
  ds::WriteJSON(w, 200, json::Object{{"adapters", json::Value(std::move(rows))},
                                     {"schema_version", 1}});
}

}  // namespace

Result<hookdiagnostics::HookLogOptions> HookDiagnosticsOptionsFromRequest(
    const ds::Request& r, const std::string& home, const std::string& plugin_root) {
  hookdiagnostics::HookLogOptions opts;
  opts.Home = home;
  opts.PluginRoot = plugin_root;
  // A missing or empty limit is not an error; the options keep their initial limit.
  if (std::string limit = QueryValue(r, "limit"); !limit.empty()) {
    int n = 0;
    const char* end = limit.data() + limit.size();
    auto [p, ec] = std::from_chars(limit.data(), end, n);
    // The whole text must be one positive int. "25" passes; "25x" stops before the end, "+5" and "
    // 5" are not accepted by from_chars, "0" and "-3" fail the sign test, and "99999999999" is out
    // of range for a 32-bit int.
    if (ec != std::errc() || p != end || n <= 0) return ErrBadLimit();
    opts.Limit = n;
  }
  // An empty scope means global. Any other text is passed on as it stands, and only the project
  // scope gets extra work here.
  opts.Scope = QueryValue(r, "scope");
  if (opts.Scope.empty()) opts.Scope = hookdiagnostics::kScopeGlobal;
  opts.ProjectID = QueryValue(r, "projectId");
  // "projectId" wins when both spellings are sent; "project_id" is read only if the first is
  // empty.
  if (opts.ProjectID.empty()) opts.ProjectID = QueryValue(r, "project_id");
  // In any other scope a given project id is kept in the options but not looked up, and ProjectDir
  // is not set.
  if (opts.Scope == hookdiagnostics::kScopeProject) {
    if (opts.ProjectID.empty()) return hookdiagnostics::ErrProjectIDRequired();
    Result<projectregistry::Entry> e = LookupProjectByName(r, home, opts.ProjectID);
    if (!e.ok()) {
      // These three errors are returned whole, so the page sees their words and the status
      // function can still match them. Any other lookup failure is replaced below and ends as a
      // 500.
      for (const Error* known :
           {&projects::ErrInvalidProjectName(), &projectregistry::ErrProjectNotFound(),
            &projectregistry::ErrAmbiguousProjectName()}) {
        if (Is(e.error(), *known)) return e.error();
      }
      return ErrRegistryUnavailable();
    }
    opts.ProjectDir = e->Dir;
  }
  return opts;
}

// A refused project name is 404 here, while AgentModelErrorStatus gives 400 for the same error, so
// the two mappings cannot simply be merged. Errors in none of the groups become 500.
int HookDiagnosticsHTTPStatus(const Error& err) {
  for (const Error* e : {&hookdiagnostics::ErrInvalidScope(),
                         &hookdiagnostics::ErrProjectIDRequired(),
                         &hookdiagnostics::ErrProjectDirRequired(), &ErrBadLimit()}) {
    if (Is(err, *e)) return 400;
  }
  if (Is(err, projects::ErrInvalidProjectName()) ||
      Is(err, projectregistry::ErrProjectNotFound())) {
    return 404;
  }
  if (Is(err, projectregistry::ErrAmbiguousProjectName())) return 409;
  return 500;
}

json::Value HookDiagnosticsToJSON(const hookdiagnostics::HookLogResult& r) {
  json::Array entries;
  for (const auto& e : r.Entries) entries.push_back(EntryToJSON(e));
  // The per-hook rows are filled before the summary object is built, because that object takes the
  // array over by move.
  json::Array stats;
  for (const auto& s : r.Summary.HookStats) stats.push_back(StatToJSON(s));
  const hookdiagnostics::HookLogSummary& s = r.Summary;
  json::Object summary{{"total", static_cast<long long>(s.Total)},
                       {"parse_errors", static_cast<long long>(s.ParseErrors)},
                       {"last_event_at", OptionalString(s.LastEventAt)},
                       {"inspected_lines", static_cast<long long>(s.InspectedLines)},
                       {"truncated", s.Truncated},
                       {"status_counts", Counts(s.StatusCounts)},
                       {"hook_counts", Counts(s.HookCounts)},
                       {"tool_counts", Counts(s.ToolCounts)},
                       {"hook_stats", json::Value(std::move(stats))}};
  return json::Object{{"scope", r.Scope},
                      {"project_id", OptionalString(r.ProjectID)},
                      {"path", r.Path},
                      {"exists", r.Exists},
                      {"entries", json::Value(std::move(entries))},
                      {"summary", json::Value(std::move(summary))}};
}

// The caller decides what enabled means; HandleAdapters passes whether the adapter was detected.
// The two Targets calls pick their overload by the type each target list has.
json::Value BuildAdapterStatus(const std::string& id, bool enabled,
                               const framework::Installable& adapter) {
  return json::Object{
      {"id", id},
      {"enabled", enabled},
      {"install_targets", Targets(adapter.InstallTargets())},
      {"kit_content_targets", Targets(adapter.KitContentTargets())},
      {"doctor_summary", json::Object{{"ok", 0}, {"warn", 0}, {"fail", 0}, {"skip", 0}}}};
}

void RegisterBrowserRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // The kits folder the kit routes read, so both list the same kits.
  const std::string kits = api::ResolveLocalKitsDir(cfg.KitsDir);
  // Both folders are settled once at registration, so a later change to the configuration does not
  // reach these handlers.
  const std::string home = cfg.ZolvaneHome;
  // The row type ties the lister and the converter together: a pair that disagrees on it does not
  // compile.
  mux.Handle("/api/browsers/agents",
             ListRoute<browsers::AgentSummary>("agents", "list agents unavailable",
                                               &browsers::ListAgents, &api::AgentToJSON, kits,
                                               home));
  mux.Handle("/api/browsers/commands",
             ListRoute<browsers::CommandSummary>("commands", "list commands unavailable",
                                                 &browsers::ListCommands, &api::CommandToJSON,
                                                 kits, home));
  mux.Handle("/api/browsers/workflows",
             ListRoute<browsers::WorkflowSummary>("workflows", "list workflows unavailable",
                                                  &browsers::ListWorkflows, &api::WorkflowToJSON,
                                                  kits, home));
  // The path is spelled with a hyphen but the JSON member with an underscore, and the page depends
  // on both.
  mux.Handle("/api/browsers/mcp-servers",
             ListRoute<browsers::McpServerSummary>("mcp_servers", "list mcp servers unavailable",
                                                   &browsers::ListMcpServers,
                                                   &api::McpServerToJSON, kits, home));
  const std::string plugin_root = cfg.PluginRoot;
  mux.Handle("/api/system/hook-diagnostics",
             [home, plugin_root](ds::Request& r, ds::ResponseWriter& w) {
               HandleHookDiagnostics(r, w, home, plugin_root);
             });
  // Needs no path from the configuration, so the plain function serves as the handler.
  mux.Handle("/api/adapters", HandleAdapters);
}

}  // namespace zv::dashboardroutes
