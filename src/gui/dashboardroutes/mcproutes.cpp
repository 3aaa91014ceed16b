/*
 * Answers the dashboard's MCP requests by reading the runtimes' configuration files anew for each
 * of them. RegisterMCPRoutes binds six handlers to one set of folders. The GET routes go from
 * discovery or the source list straight to a JSON document, while the POST routes pass GuardedBody
 * first. Link builds a plan and applies it only when told to; preview and apply share Mutation,
 * which turns the body into a checked request tied to one server entry and a fingerprint. No state
 * is kept here between requests, so what the page saw has to come back in its next request.
 */
#include "gui/dashboardroutes/mcproutes.h"

#include <chrono>

#include "adapters/framework/homes.h"
#include "adapters/framework/registry.h"
#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routeio.h"
#include "insight/activitylog/activitylog.h"
#include "install/mcpcatalog/mcpcatalog.h"
#include "install/mcpdiscovery/mcpdiscovery.h"
#include "install/mcpdiscovery/mutations.h"
#include "install/mcpverify/mcpverify.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Links and edits are recorded under this one name; the detail given to Record tells them apart,
// being the target for a link and the action for an edit.
constexpr const char* kOperation = "mcp.link";
// Four seconds, used twice in HandleVerify: as the deadline of the context and as the limit handed
// to the check itself.
constexpr int64_t kVerifyTimeoutMs = 4000;

struct MCPContext {
  // ClaudeHome and CWD decide which files are read; Home is where the activity record and the
  // backups go, and may be blank, for which MCPLinkBackupRoot has a fallback.
  std::string Home, ClaudeHome, CWD;
};

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Shared by list, link and verify. Mutation spells out the same two steps because it needs the
// sources as well as the servers.
Result<std::vector<mcpdiscovery::ServerEntry>> DiscoverServers(const MCPContext& c) {
  ZV_ASSIGN_OR_RETURN(std::vector<mcpdiscovery::Source> sources,
                      mcpdiscovery::DefaultSources(c.ClaudeHome, c.CWD));
  return mcpdiscovery::Discover(sources);
}

void Record(const ds::Request& r, const MCPContext& c, bool ok, int64_t files,
            const std::string& detail) {
  // By now the file may already be written, so the record must not be lost because the client
  // left: the context is cut off from the request's cancellation.
  activitylog::AppendWrite(ctx::WithoutCancel(r.Context), c.Home, ok, kOperation, "", "", "",
                           files, "", detail);
}

// The method check and the guard of the POST routes, then the body as one
// JSON object; the handler has answered when this returns nothing.
std::optional<json::Value> GuardedBody(ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return std::nullopt;
  // Required by DecodePrefix but not looked at afterwards, so nothing here refuses text that
  // follows the object.
  size_t end = 0;
  // An oversized body is not decoded at all; it becomes an error and gets the same 400 as
  // malformed text. A list or a bare number is refused too, so callers can use Get without
  // checking the kind.
  Result<json::Value> v = r.Body.size() > kDefaultBodyLimit
                              ? Result<json::Value>(Error::New("body too large"))
                              : json::DecodePrefix(r.Body, &end);
  if (!v.ok() || !v->is_object()) {
    ds::WriteError(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  return std::move(*v);
}

// A string member: absent or null is "", another kind fails.
bool Text(const json::Value& body, std::string_view key, std::string* out) {
  const json::Value* v = body.Get(key);
  // Leaves *out as it was, so an absent member reads as "" only because the callers pass strings
  // that are still empty.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->as_string();
  return true;
}

json::Value SchemaDocument(json::Object o) {
  // Added in one place so that each 200 answer of these routes carries it.
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

void HandleList(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  Result<std::vector<mcpdiscovery::ServerEntry>> servers = DiscoverServers(c);
  // The text of the discovery error is dropped in favour of a fixed sentence; Mutation, by
  // contrast, sends it with a 400.
  if (!servers.ok()) return ds::WriteError(w, 500, "mcp discovery unavailable");
  json::Array known;
  for (const mcpcatalog::Entry& e : mcpcatalog::All()) known.push_back(e.ToJSON());
  // Counts the discovered servers, not the catalog entries sent beside them.
  const auto total = static_cast<long long>(servers->size());
  ds::WriteJSON(w, 200, SchemaDocument(json::Object{{"servers", mcpdiscovery::EntriesJSON(*servers)},
                                                    {"knownServers", json::Value(std::move(known))},
                                                    {"total", total}}));
}

void HandleSources(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  Result<std::vector<mcpdiscovery::Source>> sources =
      mcpdiscovery::DefaultSources(c.ClaudeHome, c.CWD);
  if (!sources.ok()) return ds::WriteError(w, 500, "mcp source resolution unavailable");
  json::Array rows;
  for (const mcpdiscovery::Source& s : *sources) {
    rows.emplace_back(json::Object{{"path", s.Path}, {"description", s.Description}});
  }
  // Taken before rows is moved into the document, after which its size could no longer be relied
  // on.
  const auto total = static_cast<long long>(rows.size());
  ds::WriteJSON(w, 200, SchemaDocument(json::Object{{"sources", json::Value(std::move(rows))},
                                                    {"total", total}}));
}

// The configuration file of the runtime registered under target.
Result<std::string> AdapterMCPConfigPath(const std::string& target) {
  std::shared_ptr<framework::AgentAdapter> a = framework::DefaultRegistry().GetAdapter(target);
  if (a == nullptr) return Errorf("adapter {} is not registered", strutil::Quote(target));
  std::string path = a->Capabilities().MCPConfigPath;
  // An adapter can be registered and still have no such file; an empty path must not reach the
  // planner as the file to work on.
  if (path.empty()) {
    return Errorf("adapter {} does not expose an MCP config path", strutil::Quote(target));
  }
  return path;
}

Result<mcplink::Plan> BuildLinkPlan(const MCPContext& c, const std::string& raw_target) {
  // Trimmed, but compared with its case: " codex " is accepted and "Codex" is refused. The check
  // precedes discovery, so a wrong target costs no file reads.
  const std::string target = Trim(raw_target);
  if (target.empty()) return Error::New("target is required");
  // Only Codex reads servers mirrored from the other runtimes' files.
  if (target != "codex") return Errorf("unsupported MCP link target {}", strutil::Quote(target));
  ZV_ASSIGN_OR_RETURN(std::vector<mcpdiscovery::ServerEntry> servers, DiscoverServers(c));
  ZV_ASSIGN_OR_RETURN(std::string config_path, AdapterMCPConfigPath(target));
  // Handled without the macro so that the message can say which step failed.
  Result<std::string> user_home = framework::UserHome();
  if (!user_home.ok()) return Errorf("resolve home: {}", user_home.error());
  ZV_ASSIGN_OR_RETURN(std::string backups, MCPLinkBackupRoot(c.Home));
  return mcplink::PlanCodex("merged MCP discovery sources", config_path, *user_home, backups,
                            [] { return std::chrono::system_clock::now(); }, servers);
}

void HandleLink(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  std::optional<json::Value> body = GuardedBody(r, w);
  if (!body) return;
  std::string target;
  // An absent or null dryRun keeps this default, so {"target":"codex"} only shows the plan.
  // Writing takes an explicit false; the text "false" is refused as the wrong kind.
  bool dry_run = true;
  if (!Text(*body, "target", &target)) return ds::WriteError(w, 400, "invalid JSON body");
  if (const json::Value* d = body->Get("dryRun"); d != nullptr && !d->is_null()) {
    if (!d->is_bool()) return ds::WriteError(w, 400, "invalid JSON body");
    dry_run = d->as_bool();
  }
  // Built anew in the request that applies it, so a link follows the files as they are now and not
  // as an earlier dry run showed them.
  Result<mcplink::Plan> plan = BuildLinkPlan(c, target);
  if (!plan.ok()) return ds::WriteError(w, 400, plan.error().Message());
  if (dry_run) {
    return ds::WriteJSON(w, 200, SchemaDocument(json::Object{{"dryRun", true},
                                                             {"changed", plan->Changed},
                                                             {"target", plan->Target},
                                                             {"plan", plan->ToJSON()}}));
  }
  Result<mcplink::Applied> applied = mcplink::ApplyCodex(*plan);
  // Both outcomes of the apply are recorded, before the answer is written. A plan that could not
  // be built returned earlier and leaves no record.
  Record(r, c, applied.ok(), 0, plan->Target);
  if (!applied.ok()) {
    return ds::WriteError(w, 400, "mcp link apply failed: " + applied.error().Message());
  }
  json::Object o{{"dryRun", false}, {"changed", applied->Changed}, {"target", plan->Target}};
  // Left out rather than sent empty, so its presence tells the page that there is a backup.
  if (!applied->BackupPath.empty()) o.Set("backupPath", applied->BackupPath);
  o.Set("plan", plan->ToJSON());
  ds::WriteJSON(w, 200, SchemaDocument(std::move(o)));
}

// The checked mutation with its target entry and the fingerprint it is
// held to; the handler has answered when this returns nothing.
std::optional<mcpdiscovery::MutationRequest> Mutation(ds::Request& r, ds::ResponseWriter& w,
                                                      const MCPContext& c,
                                                      std::string* current_fingerprint) {
  std::optional<json::Value> body = GuardedBody(r, w);
  if (!body) return std::nullopt;
  // Returns nullopt under its own type, which converts to the optional result, so each check below
  // can answer and leave in one statement.
  auto fail = [&w](int status, std::string_view message) {
    ds::WriteError(w, status, message);
    return std::nullopt;
  };
  mcpdiscovery::MutationRequest m;
  // Stops at the first member of the wrong kind; the refusal does not say which one it was.
  if (!Text(*body, "action", &m.Action) || !Text(*body, "name", &m.Name) ||
      !Text(*body, "sourceDescription", &m.SourceDescription) ||
      !Text(*body, "fingerprint", &m.Fingerprint) || !Text(*body, "command", &m.Command)) {
    return fail(400, "invalid JSON body");
  }
  if (const json::Value* a = body->Get("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return fail(400, "invalid JSON body");
    // One entry that is not text refuses the whole request, so a partly read list never goes
    // further.
    for (const json::Value& s : a->as_array()) {
      if (!s.is_string()) return fail(400, "invalid JSON body");
      m.Args.push_back(s.as_string());
    }
  }
  if (const json::Value* e = body->Get("env"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return fail(400, "invalid JSON body");
    for (const auto& [k, v] : e->as_object()) {
      if (!v.is_string()) return fail(400, "invalid JSON body");
      m.Env[k] = v.as_string();
    }
  }
  // Args and Env are not trimmed: blanks inside them are kept as sent.
  m.Action = Trim(m.Action);
  m.Name = Trim(m.Name);
  m.SourceDescription = Trim(m.SourceDescription);
  m.Fingerprint = Trim(m.Fingerprint);
  m.Command = Trim(m.Command);
  m.Home = c.Home;
  // Checked after the trimming, so a value of blanks counts as missing.
  if (m.Action.empty()) return fail(400, "action is required");
  if (m.Name.empty()) return fail(400, "name is required");
  if (m.SourceDescription.empty()) return fail(400, "sourceDescription is required");

  Result<std::vector<mcpdiscovery::Source>> sources =
      mcpdiscovery::DefaultSources(c.ClaudeHome, c.CWD);
  if (!sources.ok()) return fail(400, sources.error().Message());
  Result<std::vector<mcpdiscovery::ServerEntry>> servers = mcpdiscovery::Discover(*sources);
  if (!servers.ok()) return fail(400, servers.error().Message());
  // An upsert is given the sources and the request itself besides the servers; any other action is
  // looked up among the discovered servers by name and source description. The spelling of the
  // action is not checked here.
  Result<mcpdiscovery::ServerEntry> entry =
      m.Action == "upsert"
          ? mcpdiscovery::EntryForUpsert(*sources, *servers, m.Name, m.SourceDescription, &m)
          : mcpdiscovery::FindEntry(*servers, m.Name, m.SourceDescription);
  if (!entry.ok()) return fail(400, entry.error().Message());
  // Nothing is compared yet. If the page sent "f1" and the file now reads "f2", m keeps f1 while
  // *current_fingerprint becomes f2, and the mismatch is for PreviewMutation or ApplyMutation to
  // find.
  Result<harnessconfig::Fingerprint> fp = mcpdiscovery::ReadFingerprint(c.Home, *entry);
  if (!fp.ok()) return fail(400, fp.error().Message());
  *current_fingerprint = *fp;
  // Without the page's fingerprint the edit is held to the file as read now.
  if (m.Fingerprint.empty()) m.Fingerprint = *fp;
  // Moved only now, because ReadFingerprint above still needed the entry.
  m.Entry = std::move(*entry);
  return m;
}

// Any other kind, the empty one included, is a 400.
int MutationStatus(const std::string& kind) { return kind == "Conflict" ? 409 : 400; }

void SetWarnings(json::Object& o, const std::vector<std::string>& warnings) {
  if (!warnings.empty()) o.Set("warnings", Strings(warnings));
}

void HandlePreview(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  std::string fingerprint;
  std::optional<mcpdiscovery::MutationRequest> m = Mutation(r, w, c, &fingerprint);
  if (!m) return;
  mcpdiscovery::MutationPreview p;
  // p is read on failure too, since its ErrorKind picks the status.
  if (Error err = mcpdiscovery::PreviewMutation(*m, &p); !err.ok()) {
    return ds::WriteError(w, MutationStatus(p.ErrorKind), err.Message());
  }
  // The fingerprint sent is the one read during this request, not the one the page passed in. By
  // sending it back with the apply, the page has its edit held to that reading.
  json::Object o{{"path", p.Path},   {"changed", p.Changed},       {"before", p.Before},
                 {"after", p.After}, {"fingerprint", fingerprint}};
  if (!p.ErrorKind.empty()) o.Set("errorKind", p.ErrorKind);
  SetWarnings(o, p.Warnings);
  ds::WriteJSON(w, 200, SchemaDocument(std::move(o)));
}

void HandleApply(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  std::string fingerprint;
  // Discovery and the entry lookup run again here; nothing carries over from a preview except what
  // the page sends.
  std::optional<mcpdiscovery::MutationRequest> m = Mutation(r, w, c, &fingerprint);
  if (!m) return;
  mcpdiscovery::MutationResult res;
  Error err = mcpdiscovery::ApplyMutation(*m, &res);
  // A refusal before a file was chosen, or a stale one, wrote nothing.
  if (err.ok() || (!res.Path.empty() && res.ErrorKind != "Conflict")) {
    // With a path set, a failure of another kind is recorded as not ok; with an empty path or the
    // kind "Conflict" this line is not reached. The count is 1 because an edit concerns one
    // server's file.
    Record(r, c, err.ok(), 1, m->Action);
  }
  if (!err.ok()) return ds::WriteError(w, MutationStatus(res.ErrorKind), err.Message());
  json::Object o{{"changed", res.Changed}, {"path", res.Path}};
  if (!res.BackupPath.empty()) o.Set("backupPath", res.BackupPath);
  o.Set("server", res.Server.ToJSON());
  if (!res.ErrorKind.empty()) o.Set("errorKind", res.ErrorKind);
  SetWarnings(o, res.Warnings);
  ds::WriteJSON(w, 200, SchemaDocument(std::move(o)));
}

void HandleVerify(ds::Request& r, ds::ResponseWriter& w, const MCPContext& c) {
  std::optional<json::Value> body = GuardedBody(r, w);
  if (!body) return;
  std::string name;
  if (!Text(*body, "name", &name)) return ds::WriteError(w, 400, "invalid JSON body");
  name = Trim(name);
  if (name.empty()) return ds::WriteError(w, 400, "name is required");
  Result<std::vector<mcpdiscovery::ServerEntry>> servers = DiscoverServers(c);
  if (!servers.ok()) return ds::WriteError(w, 500, "mcp discovery unavailable");
  // Points into servers, which therefore has to outlive the Verify call. When several entries
  // share the name, the first in discovery order is checked.
  const mcpdiscovery::ServerEntry* found = nullptr;
  for (const mcpdiscovery::ServerEntry& s : *servers) {
    if (s.Name == name) {  // exact: a name that differs in case is another server
      found = &s;
      break;
    }
  }
  if (found == nullptr) return ds::WriteError(w, 404, "mcp server not found");
  // Derived from the request's context, so the check is told to stop when the client leaves or
  // when the time is up, whichever comes first.
  ctx::Cancellable limited = ctx::WithTimeout(r.Context, std::chrono::milliseconds(kVerifyTimeoutMs));
  mcpverify::ServerVerdict v = mcpverify::Verify(limited.ctx, kVerifyTimeoutMs, *found);
  limited.cancel();
  // Whatever the verdict says, the status is 200: a server that fails the check is a result, not
  // an error of this route.
  ds::WriteJSON(w, 200, SchemaDocument(json::Object{{"result", v.ToJSON()}}));
}

}  // namespace

Result<std::string> MCPLinkBackupRoot(const std::string& home) {
  // A home of blanks counts as none. "/h" gives "/h/backups/mcp-link", while "  " falls through to
  // the user's home; if that cannot be resolved either, the error goes to the caller and the link
  // is refused.
  if (!Trim(home).empty()) return pathx::Join({home, "backups", "mcp-link"});
  ZV_ASSIGN_OR_RETURN(std::string user_home, framework::UserHome());
  return pathx::Join({user_home, ".zolvane", "backups", "mcp-link"});
}

void RegisterMCPRoutes(ds::Mux& mux, const ds::Config& cfg) {
  const MCPContext c{cfg.ZolvaneHome, cfg.ClaudeHome, cfg.CWD};
  using Fn = void (*)(ds::Request&, ds::ResponseWriter&, const MCPContext&);
  for (const auto& [path, fn] : std::initializer_list<std::pair<const char*, Fn>>{
           {"/api/mcp", &HandleList},
           {"/api/mcp/sources", &HandleSources},
           {"/api/mcp/link", &HandleLink},
           {"/api/mcp/preview", &HandlePreview},
           {"/api/mcp/apply", &HandleApply},
           {"/api/mcp/verify", &HandleVerify}}) {
    // Each route gets its own copy of c, since the local one is gone when registration returns.
    // Writing fn = fn makes a new variable from the structured binding, which a plain capture does
    // not allow before C++20.
    mux.Handle(path, [c, fn = fn](ds::Request& r, ds::ResponseWriter& w) { fn(r, w, c); });
  }
}

}  // namespace zv::dashboardroutes
