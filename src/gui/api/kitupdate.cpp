/*
 * Translates kit update calls between the page's JSON and the kit update service. A bound method
 * parses its first argument into a DTO, KitUpdateAPI turns that into a service request through
 * Incoming, and the answer goes back through PlanToJSON or ApplyResultToJSON; an error at one step
 * skips the rest. Plan and apply share the request parser and Incoming, so equal page fields
 * describe equal incoming content in both steps. Nothing is kept between the two calls: the page
 * sends the plan fields again, with the planId.
 */
#include "gui/api/kitupdate.h"

#include "base/strutil/strutil.h"
#include "insight/activitylog/activitylog.h"

namespace zv::api {
namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Set only by a JSON true. An absent member, null, the number 1 and the text "true" all read as
// false without an error.
bool Flag(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

}  // namespace

// An absent or null kitIds leaves KitIDs empty, while ["core", 7] fails the whole request instead
// of dropping the 7, so a bad entry cannot quietly narrow the update.
Result<KitUpdatePlanRequestDTO> PlanRequestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("kit update: request must be an object");
  KitUpdatePlanRequestDTO r;
  r.ProjectDir = v.GetString("projectDir");
  if (const json::Value* ids = v.Get("kitIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return Error::New("kit update: kitIds must be a list of strings");
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string()) return Error::New("kit update: kitIds must be a list of strings");
      r.KitIDs.push_back(id.as_string());
    }
  }
  r.Remote = Flag(v, "remote");
  r.RegistryURL = v.GetString("registryUrl");
  r.Channel = v.GetString("channel");
  r.Version = v.GetString("version");
  r.Runtime = v.GetString("runtime");
  r.ShowDiff = Flag(v, "showDiff");
  return r;
}

// Writes the keys PlanRequestFromJSON reads, so a stored request can be parsed again; a field
// added to one must be added to the other. Empty texts are left out, but kitIds and both flags are
// written even when empty or false.
json::Value PlanRequestToJSON(const KitUpdatePlanRequestDTO& r) {
  json::Object o{{"projectDir", r.ProjectDir}, {"kitIds", Strings(r.KitIDs)}, {"remote", r.Remote}};
  if (!r.RegistryURL.empty()) o.Set("registryUrl", r.RegistryURL);
  if (!r.Channel.empty()) o.Set("channel", r.Channel);
  if (!r.Version.empty()) o.Set("version", r.Version);
  if (!r.Runtime.empty()) o.Set("runtime", r.Runtime);
  o.Set("showDiff", r.ShowDiff);
  return json::Value(std::move(o));
}

// The plan fields sit at the top level beside planId and choices, not under a member of their own,
// so v goes through the plan parser first. That call also establishes that v is an object before
// planId is read.
Result<KitUpdatePlanApplyRequestDTO> ApplyRequestFromJSON(const json::Value& v) {
  Result<KitUpdatePlanRequestDTO> plan = PlanRequestFromJSON(v);
  if (!plan.ok()) return plan.error();
  KitUpdatePlanApplyRequestDTO r;
  r.Plan = std::move(*plan);
  r.PlanID = v.GetString("planId");
  if (const json::Value* cs = v.Get("choices"); cs != nullptr && !cs->is_null()) {
    if (!cs->is_array()) return Error::New("kit update: choices must be a list");
    for (const json::Value& c : cs->as_array()) {
      if (!c.is_object()) return Error::New("kit update: each choice must be an object");
      r.Choices.push_back({c.GetString("relPath"), c.GetString("action")});
    }
  }
  return r;
}

json::Value PlanToJSON(const kitupdate::UpdatePlan& p) {
  json::Array rows;
  for (const kitupdate::UpdatePlanRow& r : p.Rows) {
    json::Object o{{"relPath", r.RelPath},
                   {"class", r.Class},
                   {"defaultAction", r.DefaultAction},
                   {"allowedActions", Strings(r.AllowedActions)}};
    // Here and for the two diff members below, an empty text is left out, so the page must treat
    // them as optional; the other members are on every row.
    if (!r.CurrentHash.empty()) o.Set("currentHash", r.CurrentHash);
    o.Set("incomingHash", r.IncomingHash);
    o.Set("currentSize", r.CurrentSize);
    o.Set("incomingSize", r.IncomingSize);
    o.Set("destinationState", r.DestinationState);
    o.Set("binary", r.Binary);
    if (!r.Diff.empty()) o.Set("diff", r.Diff);
    if (!r.DiffUnavailableReason.empty()) o.Set("diffUnavailableReason", r.DiffUnavailableReason);
    rows.emplace_back(std::move(o));
  }
  const kitupdate::UpdatePlanSummary& s = p.Summary;
  return json::Object{{"planId", p.PlanID},
                      {"projectDir", p.ProjectDir},
                      {"rows", json::Value(std::move(rows))},
                      {"summary", json::Object{{"total", s.Total},
                                               {"wouldUpdate", s.WouldUpdate},
                                               {"wouldCreate", s.WouldCreate},
                                               {"wouldSkip", s.WouldSkip},
                                               {"modified", s.Modified},
                                               {"binary", s.Binary}}}};
}

// The restore command is left out: the page offers its own restore.
json::Value ApplyResultToJSON(const kitupdate::UpdatePlanApplyResult& r) {
  json::Object o{{"projectDir", r.ProjectDir},
                 {"filesUpdated", r.FilesUpdated},
                 {"filesSkipped", r.FilesSkipped},
                 {"filesNew", r.FilesNew}};
  if (!r.Snapshot.SnapshotID.empty()) o.Set("snapshotId", r.Snapshot.SnapshotID);
  if (!r.Snapshot.SnapshotRoot.empty()) o.Set("snapshotRoot", r.Snapshot.SnapshotRoot);
  // Tests whether a value is present, not what it is: a stored false reaches the page as false,
  // and only an unset one is missing.
  if (r.Snapshot.SnapshotRestoreInScope) {
    o.Set("snapshotRestoreInScope", *r.Snapshot.SnapshotRestoreInScope);
  }
  if (!r.Snapshot.SnapshotDataDir.empty()) o.Set("snapshotDataDir", r.Snapshot.SnapshotDataDir);
  if (!r.Applied.empty()) o.Set("applied", Strings(r.Applied));
  if (!r.Skipped.empty()) o.Set("skipped", Strings(r.Skipped));
  if (!r.ProjectConfig.empty()) o.Set("projectConfig", r.ProjectConfig);
  if (r.ProjectConfigCreated) o.Set("projectConfigCreated", true);
  return json::Value(std::move(o));
}

KitUpdateAPI::KitUpdateAPI(std::string kits_dir, std::string version, std::string home,
                           KitUpdateDeps deps)
    : kitsDir_(std::move(kits_dir)),
      currentVersion_(version.empty() ? "dev" : std::move(version)),
      home_(std::move(home)),
      deps_(std::move(deps)) {
  // Calling an unset std::function throws, and the methods below call these without a check. Each
  // gap is filled on its own, so a caller may replace Build and keep the real Apply.
  if (!deps_.Build) deps_.Build = kitupdate::BuildKitUpdatePlan;
  if (!deps_.Apply) deps_.Apply = kitupdate::ApplyKitUpdatePlan;
}

kitupdate::IncomingOptions KitUpdateAPI::Incoming(const KitUpdatePlanRequestDTO& req) const {
  kitupdate::IncomingOptions in;
  in.kitsDir = kitsDir_;
  // The service takes the kits as one text: {"core", "web"} becomes "core,web" and an empty list
  // becomes "".
  in.kits = strutil::Join(req.KitIDs, ",");
  in.remote = req.Remote;
  in.registryURL = req.RegistryURL;
  in.channel = req.Channel;
  // This is the version the page asks for; currentCLIVersion below is the program's own, and the
  // two are not interchangeable.
  in.version = req.Version;
  in.runtime = req.Runtime;
  in.currentCLIVersion = currentVersion_;
  return in;
}

Result<kitupdate::UpdatePlan> KitUpdateAPI::BuildUpdatePlan(
    const KitUpdatePlanRequestDTO& req) const {
  kitupdate::KitUpdatePlanRequest r;
  r.ProjectDir = req.ProjectDir;
  r.Incoming = Incoming(req);
  r.ShowDiff = req.ShowDiff;
  return deps_.Build(ctx::Context::Background(), r);
}

Result<kitupdate::UpdatePlanApplyResult> KitUpdateAPI::ApplyUpdatePlan(
    const KitUpdatePlanApplyRequestDTO& req) const {
  kitupdate::KitUpdatePlanApplyRequest r;
  r.ProjectDir = req.Plan.ProjectDir;
  r.Incoming = Incoming(req.Plan);
  r.PlanID = req.PlanID;
  r.CreatedBy = "zv desktop";
  for (const KitUpdatePlanChoiceDTO& c : req.Choices) r.Choices.push_back({c.RelPath, c.Action});
  const ctx::Context bg = ctx::Context::Background();
  Result<kitupdate::UpdatePlanApplyResult> out = deps_.Apply(bg, r);
  const std::string kits = r.Incoming.kits;
  if (!out.ok()) {
    // Errors other than the rejection sentinel get a failed record with a count of 0 and no
    // snapshot id. The error itself goes back to the caller in both cases.
    if (!Is(out.error(), kitupdate::ErrUpdatePlanApplyRejected())) {
      activitylog::AppendWrite(bg, home_, false, "kit.update", "", kits, req.Plan.Runtime, 0, "",
                               "");
    }
    return out;
  }
  // The count covers files written, not files looked at: 3 updated, 2 new and 4 skipped are
  // recorded as 5.
  activitylog::AppendWrite(bg, home_, true, "kit.update", "", kits, req.Plan.Runtime,
                           out->FilesUpdated + out->FilesNew, out->Snapshot.SnapshotID, "");
  return out;
}

// Each lambda holds its own copy of the shared pointer, so the API object lives as long as the
// bound methods do.
std::shared_ptr<BoundObject> BindKitUpdateAPI(std::shared_ptr<KitUpdateAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "KitUpdateAPI";
  obj->Methods["BuildUpdatePlan"] = [api](const json::Array& args) -> Result<json::Value> {
    // Must come before args[0], which an empty list does not have. Arguments after the first are
    // ignored.
    if (args.empty()) return Error::New("kit update: request is required");
    Result<KitUpdatePlanRequestDTO> req = PlanRequestFromJSON(args[0]);
    if (!req.ok()) return req.error();
    Result<kitupdate::UpdatePlan> plan = api->BuildUpdatePlan(*req);
    if (!plan.ok()) return plan.error();
    return PlanToJSON(*plan);
  };
  obj->Methods["ApplyUpdatePlan"] = [api](const json::Array& args) -> Result<json::Value> {
    if (args.empty()) return Error::New("kit update: request is required");
    Result<KitUpdatePlanApplyRequestDTO> req = ApplyRequestFromJSON(args[0]);
    if (!req.ok()) return req.error();
    Result<kitupdate::UpdatePlanApplyResult> r = api->ApplyUpdatePlan(*req);
    if (!r.ok()) return r.error();
    return ApplyResultToJSON(*r);
  };
  return obj;
}

}  // namespace zv::api
