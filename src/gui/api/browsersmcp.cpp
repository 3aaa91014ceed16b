// The page's work on the runtimes' own MCP configuration: the servers of
// the four files discovery knows, the built-in catalog, a start-up check,
// a fingerprint-guarded change of one server, and the link into Codex.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "gui/api/browsersapi.h"
#include "insight/activitylog/activitylog.h"
#include "install/mcpcatalog/mcpcatalog.h"
#include "install/mcpdiscovery/mcpdiscovery.h"
#include "install/mcpdiscovery/mutations.h"
#include "install/mcplink/mcplink.h"
#include "install/mcpverify/mcpverify.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::api {
namespace {

// Sent with the link, verify and mutation documents. A mutation whose target could not be resolved
// answers 0 instead, which tells its blank record from a real one. The plain lists carry no
// version.
constexpr int kSchemaVersion = 1;
// How long a server may take to answer the initialize request.
constexpr int64_t kVerifyTimeoutMs = 4000;
// Shared by LinkMcp and ApplyMcpMutation, so both kinds of write appear under one operation; the
// last argument of the event, the link target or the mutation's action, tells them apart.
constexpr std::string_view kLinkOp = "mcp.link";

json::Value StringList(const std::vector<std::string>& v) {
  json::Array out;
  for (const std::string& s : v) out.emplace_back(s);
  return json::Value(std::move(out));
}

// null for an empty list.
json::Value StringListOrNull(const std::vector<std::string>& v) {
  // Used for a catalog entry's args and requiredEnv, while its optionalEnv and warnings stay []
  // when empty, so a reader of one record has to accept both shapes.
  return v.empty() ? json::Value() : StringList(v);
}

// Only the names of the environment variables are sent, not their values. ApplyMcpMutation also
// calls this with a default entry, to give its failure record a "server" with the usual members.
json::Value ServerEntryJSON(const mcpdiscovery::ServerEntry& e) {
  return json::Object{{"name", e.Name},
                      {"command", e.Command},
                      {"args", StringList(e.Args)},
                      {"envKeys", StringList(e.EnvKeys)},
                      {"source", e.Source},
                      {"sourceDescription", e.SourceDescription},
                      {"harness", e.Harness},
                      {"enabled", e.Enabled}};
}

json::Value EntryList(const std::vector<mcpdiscovery::ServerEntry>& entries) {
  json::Array out;
  for (const mcpdiscovery::ServerEntry& e : entries) out.push_back(ServerEntryJSON(e));
  return json::Value(std::move(out));
}

json::Value KnownServerJSON(const mcpcatalog::Entry& e) {
  json::Array optional;
  for (const mcpcatalog::EnvDoc& d : e.OptionalEnv)
    optional.emplace_back(json::Object{{"key", d.Key}, {"purpose", d.Purpose}});
  return json::Object{{"name", e.Name},
                      {"description", e.Description},
                      {"command", e.Command},
                      {"args", StringListOrNull(e.Args)},
                      {"requiredEnv", StringListOrNull(e.RequiredEnv)},
                      {"optionalEnv", json::Value(std::move(optional))},
                      {"docsUrl", e.DocsURL},
                      {"warnings", StringList(e.Warnings)}};
}

// Shows what was planned: "changed" and "backupPath" here come from the plan, while the members of
// the same names that LinkMcp puts beside it come from the applied result after a real write.
json::Value LinkPlanJSON(const mcplink::Plan& p) {
  json::Object o{{"source", p.Source},
                 {"target", p.Target},
                 {"adds", EntryList(p.Adds)},
                 {"updates", EntryList(p.Updates)},
                 {"kept", EntryList(p.Kept)},
                 {"warnings", StringList(p.Warnings)}};
  if (!p.BackupPath.empty()) o.Set("backupPath", p.BackupPath);
  o.Set("changed", p.Changed);
  return json::Value(std::move(o));
}

// "envPresence" and "envDocsUrl" are left out when there is nothing to say. The presence rows tell
// whether a key is set and where it was found, without its value.
json::Value VerifyResultJSON(const mcpverify::ServerVerdict& v) {
  json::Object o{{"server", ServerEntryJSON(v.Server)},
                 {"status", v.Status},
                 {"ok", v.OK},
                 {"durationMs", v.DurationMs},
                 {"message", v.Message}};
  if (!v.Presence.empty()) {
    json::Array presence;
    for (const mcpverify::EnvPresence& p : v.Presence)
      presence.emplace_back(
          json::Object{{"key", p.Key}, {"present", p.Present}, {"source", p.Source}});
    o.Set("envPresence", json::Value(std::move(presence)));
  }
  if (!v.EnvDocsURL.empty()) o.Set("envDocsUrl", v.EnvDocsURL);
  return json::Value(std::move(o));
}

// The default sources for this process's Claude Code home and working
// folder, and their servers.
struct Discovered {
  std::vector<mcpdiscovery::Source> Sources;
  std::vector<mcpdiscovery::ServerEntry> Servers;
};
// The sources are kept beside the servers because an upsert is resolved against both. Nothing is
// cached here, so each call discovers again, and a failure in either step ends it with that step's
// error.
Result<Discovered> DiscoverMCPServers() {
  Discovered out;
  ZV_ASSIGN_OR_RETURN(out.Sources, mcpdiscovery::DefaultSources("", ""));
  ZV_ASSIGN_OR_RETURN(out.Servers, mcpdiscovery::Discover(out.Sources));
  return out;
}

// Asks the adapter registry where a runtime keeps its MCP configuration. An unknown runtime and a
// known one without such a path give different errors, so the result is never an empty path.
Result<std::string> McpAdapterConfigPath(const std::string& runtime) {
  auto adapter = framework::DefaultRegistry().GetAdapter(runtime);
  if (!adapter) return Errorf("adapter {} is not registered", strutil::Quote(runtime));
  std::string path = adapter->Capabilities().MCPConfigPath;
  if (path.empty())
    return Errorf("adapter {} does not expose an MCP config path", strutil::Quote(runtime));
  return path;
}

// With a home of "/data/zv" the backups go to "/data/zv/backups/mcp-link"; with a blank home and a
// user home of "/home/u" they go to "/home/u/.zolvane/backups/mcp-link". A home of spaces only
// counts as blank.
std::string McpLinkBackupRoot(const std::string& home, const std::string& user_home) {
  if (!strutil::TrimSpace(home).empty()) return pathx::Join({home, "backups", "mcp-link"});
  return pathx::Join({user_home, ".zolvane", "backups", "mcp-link"});
}

// The target is checked before discovery, so an unsupported one fails without looking at the
// configuration sources. The plan built here is both what a dry run shows and what LinkMcp
// applies.
Result<mcplink::Plan> BuildMCPLinkPlan(const std::string& home, const std::string& target) {
  if (!mcplink::IsLinkTarget(target))
    return Errorf("unsupported MCP link target {}", strutil::Quote(target));
  ZV_ASSIGN_OR_RETURN(Discovered found, DiscoverMCPServers());
  ZV_ASSIGN_OR_RETURN(std::string config, McpAdapterConfigPath(target));
  const std::string user_home = env::UserHome();
  // Needed even when the home is set, because the planner takes the user home itself and not only
  // the backup root derived from it.
  if (user_home.empty()) return Errorf("resolve home: {}", Error::New("$HOME is not defined"));
  return mcplink::PlanCodex("merged MCP discovery sources", config, user_home,
                            McpLinkBackupRoot(home, user_home),
                            [] { return std::chrono::system_clock::now(); }, found.Servers);
}

// The page's mutation request, its lists checked for their element types.
Result<mcpdiscovery::MutationRequest> ReadMutationRequest(const json::Value& req) {
  // The five text members are trimmed, so " upsert " reads as "upsert", while the args and the env
  // values are kept exactly as sent. Home and Entry are not filled here; ResolveMcpMutationTarget
  // adds them.
  mcpdiscovery::MutationRequest out;
  out.Action = strutil::TrimSpace(req.GetString("action"));
  out.Name = strutil::TrimSpace(req.GetString("name"));
  out.SourceDescription = strutil::TrimSpace(req.GetString("sourceDescription"));
  out.Fingerprint = strutil::TrimSpace(req.GetString("fingerprint"));
  out.Command = strutil::TrimSpace(req.GetString("command"));
  // Absent, null and [] all leave the list empty, so later steps cannot tell them apart. A single
  // element that is not text refuses the whole request, so a list is never taken in part. The env
  // map below follows the same rules.
  if (const json::Value* args = req.Get("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return Error::New("mcp mutation: args must be a list of strings");
    for (const json::Value& a : args->as_array()) {
      if (!a.is_string()) return Error::New("mcp mutation: args must be a list of strings");
      out.Args.push_back(a.as_string());
    }
  }
  if (const json::Value* env = req.Get("env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return Error::New("mcp mutation: env must map names to strings");
    for (const auto& [k, v] : env->as_object()) {
      if (!v.is_string()) return Error::New("mcp mutation: env must map names to strings");
      out.Env[k] = v.as_string();
    }
  }
  return out;
}

// The request to run and the fingerprint the file has now.
struct MutationTarget {
  mcpdiscovery::MutationRequest Request;
  std::string Current;
};

// Shared by preview and apply, so both settle on the same entry for the same request and files.
// The order matters: the request is checked first, discovery then yields the entry, and the
// fingerprint is read for that entry.
Result<MutationTarget> ResolveMcpMutationTarget(const std::string& home, const json::Value& req) {
  MutationTarget out;
  ZV_ASSIGN_OR_RETURN(out.Request, ReadMutationRequest(req));
  if (out.Request.Action.empty()) return Error::New("action is required");
  out.Request.Home = home;
  ZV_ASSIGN_OR_RETURN(Discovered found, DiscoverMCPServers());
  // An alias of out.Request, not a copy: the upsert below reads the parsed command, args, env and
  // the home set just above through it.
  const mcpdiscovery::MutationRequest& r = out.Request;
  // An upsert is resolved against the sources as well as the servers and gets the request's own
  // fields. Each other action word, known or not, goes to the lookup among the discovered servers;
  // the word itself is not checked here.
  if (r.Action == "upsert") {
    ZV_ASSIGN_OR_RETURN(out.Request.Entry, mcpdiscovery::EntryForUpsert(
                                               found.Sources, found.Servers,
                                               req.GetString("name"),
                                               req.GetString("sourceDescription"), &r));
  } else {
    ZV_ASSIGN_OR_RETURN(out.Request.Entry,
                        mcpdiscovery::FindEntry(found.Servers, req.GetString("name"),
                                                req.GetString("sourceDescription")));
  }
  // Current is kept apart from the request's fingerprint. If the page sent "old" and the file now
  // reads "abc", the request keeps "old", so the mismatch stays visible to the mutation, and
  // Current is "abc". If the page sent nothing, both are "abc".
  ZV_ASSIGN_OR_RETURN(out.Current, mcpdiscovery::ReadFingerprint(home, out.Request.Entry));
  // Without the page's fingerprint the file is held to what was just read.
  if (out.Request.Fingerprint.empty()) out.Request.Fingerprint = out.Current;
  return out;
}

}  // namespace

Result<json::Value> BrowsersAPI::ListMcpConfigServers() const {
  ZV_ASSIGN_OR_RETURN(Discovered found, DiscoverMCPServers());
  return EntryList(found.Servers);
}

Result<json::Value> BrowsersAPI::ListMcpKnownServers() const {
  std::vector<mcpcatalog::Entry> all = mcpcatalog::All();
  // The catalog comes as a vector by value, so the sort reorders only this call's copy. The order
  // is by plain string comparison, in which capitals come before small letters.
  std::sort(all.begin(), all.end(),
            [](const mcpcatalog::Entry& a, const mcpcatalog::Entry& b) { return a.Name < b.Name; });
  json::Array out;
  for (const mcpcatalog::Entry& e : all) out.push_back(KnownServerJSON(e));
  return json::Value(std::move(out));
}

Result<json::Value> BrowsersAPI::ListMcpSources() const {
  // Discovery of the servers is not run here, so an error from it cannot fail this list.
  ZV_ASSIGN_OR_RETURN(std::vector<mcpdiscovery::Source> sources,
                      mcpdiscovery::DefaultSources("", ""));
  json::Array out;
  // The files the page may change; Claude Code's own .claude.json is only read.
  for (const mcpdiscovery::Source& s : sources) {
    if (!s.ReadOnly)
      out.emplace_back(json::Object{{"path", s.Path}, {"description", s.Description}});
  }
  return json::Value(std::move(out));
}

Result<json::Value> BrowsersAPI::LinkMcp(const json::Value& request) const {
  std::string target(strutil::TrimSpace(request.GetString("target")));
  if (target.empty()) target = std::string(runtimeinfo::kCodex);
  // Only a boolean false leads to a write. A missing member, null, 0 or the text "false" all keep
  // the dry run.
  bool dry_run = true;
  if (const json::Value* d = request.Get("dryRun"); d != nullptr && d->is_bool())
    dry_run = d->as_bool();
  ZV_ASSIGN_OR_RETURN(mcplink::Plan plan, BuildMCPLinkPlan(home_, target));
  // A dry run reports the plan's forecast; after a real write the value is replaced by what the
  // apply step says it changed.
  bool changed = plan.Changed;
  std::string backup;
  if (!dry_run) {
    Result<mcplink::Applied> applied = mcplink::ApplyCodex(plan);
    // Recorded before the error check, so a failed write is logged too. After the return below it
    // would be lost.
    activitylog::AppendWrite(ctx::Context::Background(), home_, applied.ok(), std::string(kLinkOp),
                             "", "", "", 0, "", target);
    if (!applied.ok()) return Errorf("mcp link apply failed: {}", applied.error());
    changed = applied->Changed;
    backup = applied->BackupPath;
  }
  json::Object o{{"dryRun", dry_run}, {"changed", changed}, {"target", plan.Target}};
  if (!backup.empty()) o.Set("backupPath", backup);
  o.Set("plan", LinkPlanJSON(plan));
  o.Set("schemaVersion", kSchemaVersion);
  return json::Value(std::move(o));
}

// The name is trimmed and then has to match exactly, case included. When several sources define
// the same name, only the first in discovery order is checked. A server that fails its check is
// still a successful call: the verdict is in "result", and an error means a blank name, a failed
// discovery or an unknown server.
Result<json::Value> BrowsersAPI::VerifyMcpServer(const std::string& name) const {
  const std::string want(strutil::TrimSpace(name));
  if (want.empty()) return Error::New("name is required");
  ZV_ASSIGN_OR_RETURN(Discovered found, DiscoverMCPServers());
  for (const mcpdiscovery::ServerEntry& s : found.Servers) {
    if (s.Name != want) continue;
    mcpverify::ServerVerdict verdict = mcpverify::Verify(ctx_, kVerifyTimeoutMs, s);
    return json::Value(
        json::Object{{"result", VerifyResultJSON(verdict)}, {"schemaVersion", kSchemaVersion}});
  }
  return Errorf("mcp server {} not found", strutil::Quote(want));
}

McpReply BrowsersAPI::PreviewMcpMutation(const json::Value& request) const {
  McpReply out;
  Result<MutationTarget> target = ResolveMcpMutationTarget(home_, request);
  if (!target.ok()) {
    // The members a successful preview always has are present but blank, so a direct caller can
    // read the record without testing for each one.
    out.Document = json::Object{{"path", ""},       {"changed", false},   {"before", ""},
                                {"after", ""},      {"fingerprint", ""}, {"schemaVersion", 0}};
    out.Err = target.error();
    return out;
  }
  mcpdiscovery::MutationPreview preview;
  // The preview is an out parameter, so whatever it holds when the call fails still reaches the
  // document built below next to the error.
  out.Err = mcpdiscovery::PreviewMutation(target->Request, &preview);
  // The path falls back to the resolved entry's source when the preview names none. The
  // fingerprint sent is the one just read from the file, not the one the page sent, so the page
  // can base its next request on the file's present state.
  json::Object o{{"path", preview.Path.empty() ? target->Request.Entry.Source : preview.Path},
                 {"changed", preview.Changed},
                 {"before", preview.Before},
                 {"after", preview.After},
                 {"fingerprint", target->Current}};
  if (!preview.ErrorKind.empty()) o.Set("errorKind", preview.ErrorKind);
  if (!preview.Warnings.empty()) o.Set("warnings", StringList(preview.Warnings));
  o.Set("schemaVersion", kSchemaVersion);
  out.Document = json::Value(std::move(o));
  return out;
}

// Resolves the target afresh and does not rely on an earlier preview. What ties the two calls
// together is the fingerprint in the request; without one, the change is held only to the state
// read during this call.
McpReply BrowsersAPI::ApplyMcpMutation(const json::Value& request) const {
  McpReply out;
  Result<MutationTarget> target = ResolveMcpMutationTarget(home_, request);
  if (!target.ok()) {
    out.Document = json::Object{{"changed", false},
                                {"path", ""},
                                {"server", ServerEntryJSON({})},
                                {"schemaVersion", 0}};
    out.Err = target.error();
    return out;
  }
  mcpdiscovery::MutationResult result;
  out.Err = mcpdiscovery::ApplyMutation(target->Request, &result);
  const std::string path = result.Path.empty() ? target->Request.Entry.Source : result.Path;
  // A stale fingerprint wrote nothing and is no write to record.
  if (!out.Err || (!path.empty() && result.ErrorKind != "Conflict")) {
    // A success is recorded whatever its path, even if it changed nothing. A failure is recorded
    // only when a path is known and the kind is not "Conflict". A request whose target was not
    // resolved returned earlier and leaves no event.
    activitylog::AppendWrite(ctx::Context::Background(), home_, !out.Err, std::string(kLinkOp), "",
                             "", "", 1, "", request.GetString("action"));
  }
  json::Object o{{"changed", result.Changed}, {"path", path}};
  if (!result.BackupPath.empty()) o.Set("backupPath", result.BackupPath);
  // After a failure this is the entry the request resolved to, after a success the one the change
  // reports.
  o.Set("server", ServerEntryJSON(out.Err ? target->Request.Entry : result.Server));
  if (!result.ErrorKind.empty()) o.Set("errorKind", result.ErrorKind);
  if (!result.Warnings.empty()) o.Set("warnings", StringList(result.Warnings));
  o.Set("schemaVersion", kSchemaVersion);
  out.Document = json::Value(std::move(o));
  return out;
}

}  // namespace zv::api
