/*
 * Turns the page's kit update and skill install requests into service calls, and the outcomes into
 * statuses. Plan and apply share one decoder and one conversion to incoming options, so an apply
 * describes its kits the same way as the plan whose id it carries. The apply and the skill install
 * pass the mutation guard first; the plan does not. The handlers call through a copy of
 * KitUpdateServiceSlot. The skill install is not registered here but handed out by
 * KitSkillInstallHandler for the kit route dispatcher, which checks the kit id.
 */
#include "gui/dashboardroutes/kitupdateroutes.h"

#include "adapters/framework/installmodes.h"
#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "insight/activitylog/activitylog.h"
#include "install/installtxn/lifecycle.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Bytes of the body the skill install reads. A JSON value that does not end within them is cut
// short and refused as invalid.
constexpr size_t kSkillInstallBodyLimit = 4096;

// The members both update requests share.
struct UpdateRequest {
  std::string ProjectDir;
  std::vector<std::string> KitIDs;
  bool Remote = false;
  std::string RegistryURL, Channel, Version, Runtime;
  // Filled for a plan only; PlanID and Choices below are filled for an apply only.
  bool ShowDiff = false;
  std::string PlanID;
  std::vector<kitupdate::UpdatePlanChoice> Choices;
};

// Gives texts such as "remote must be a boolean". The handlers replace them with one fixed
// sentence, so they do not reach the page.
Error TypeError(std::string_view key, std::string_view want) {
  return Errorf("{} must be {}", key, want);
}

// A missing or null member succeeds and leaves *out at its default. Any other type fails without
// conversion: the number 5 is not taken as "5".
Error ReadString(const json::Value& v, const char* key, std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return TypeError(key, "a string");
  *out = m->as_string();
  return {};
}

// Same rule as ReadString: absent or null keeps the default, and neither 1 nor "true" counts as a
// boolean.
Error ReadBool(const json::Value& v, const char* key, bool* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_bool()) return TypeError(key, "a boolean");
  *out = m->as_bool();
  return {};
}

// Reads the shared members, then those of one request kind as apply selects. Members of the other
// kind are ignored, not refused: an apply with a show_diff of any type still decodes.
Result<UpdateRequest> DecodeUpdateRequest(const std::string& body, bool apply) {
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(body, &end);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("request must be an object");
  UpdateRequest r;
  // All six reads run, in this order, before the loop looks at the first error. That is harmless
  // because a partly filled r is dropped on failure.
  for (Error err : {ReadString(*v, "project_dir", &r.ProjectDir),
                    ReadBool(*v, "remote", &r.Remote),
                    ReadString(*v, "registry_url", &r.RegistryURL),
                    ReadString(*v, "channel", &r.Channel), ReadString(*v, "version", &r.Version),
                    ReadString(*v, "runtime", &r.Runtime)}) {
    if (!err.ok()) return err;
  }
  // Absent, null and [] all leave the list empty, while a single element that is not a string
  // refuses the whole request.
  if (const json::Value* ids = v->Get("kit_ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return TypeError("kit_ids", "a list of strings");
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string()) return TypeError("kit_ids", "a list of strings");
      r.KitIDs.push_back(id.as_string());
    }
  }
  if (!apply) {
    if (Error err = ReadBool(*v, "show_diff", &r.ShowDiff); !err.ok()) return err;
    return r;
  }
  if (Error err = ReadString(*v, "plan_id", &r.PlanID); !err.ok()) return err;
  if (const json::Value* cs = v->Get("choices"); cs != nullptr && !cs->is_null()) {
    if (!cs->is_array()) return TypeError("choices", "a list");
    for (const json::Value& c : cs->as_array()) {
      if (!c.is_object()) return TypeError("choices", "a list of objects");
      // A choice without rel_path or action is kept with that field empty; judging it is left to
      // the update service.
      kitupdate::UpdatePlanChoice choice;
      if (Error err = ReadString(c, "rel_path", &choice.RelPath); !err.ok()) return err;
      if (Error err = ReadString(c, "action", &choice.Action); !err.ok()) return err;
      r.Choices.push_back(std::move(choice));
    }
  }
  return r;
}

kitupdate::IncomingOptions Incoming(const UpdateRequest& r, const ds::Config& cfg) {
  kitupdate::IncomingOptions in;
  in.kitsDir = cfg.KitsDir;
  // The service takes the ids as one comma-separated string: ["a","b"] becomes "a,b", and no ids
  // give an empty string.
  in.kits = strutil::Join(r.KitIDs, ",");
  in.remote = r.Remote;
  in.registryURL = r.RegistryURL;
  in.channel = r.Channel;
  in.version = r.Version;
  in.runtime = r.Runtime;
  // Taken from the server's own configuration, not from the request, unlike the kit version above.
  in.currentCLIVersion = cfg.Version;
  return in;
}

void HandlePlan(ds::Request& r, ds::ResponseWriter& w, const ds::Config& cfg) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // A plan writes nothing, so the page may ask for one without the guard.
  Result<UpdateRequest> req = DecodeUpdateRequest(r.Body, false);
  if (!req.ok()) return ds::WriteError(w, 400, "invalid JSON body");
  kitupdate::KitUpdatePlanRequest plan;
  plan.ProjectDir = req->ProjectDir;
  plan.Incoming = Incoming(*req, cfg);
  plan.ShowDiff = req->ShowDiff;
  KitUpdateServices services = KitUpdateServiceSlot();
  Result<kitupdate::UpdatePlan> out = services.Build(r.Context, plan);
  if (!out.ok()) {
    return ds::WriteError(w, 400, fmt::format("build kit update plan: {}", out.error().Message()));
  }
  ds::WriteJSON(w, 200, out->ToJSON());
}

// Guards, decodes, applies, then records. The method and guard checks come before the body is
// decoded, so a refused request costs no parsing and reaches no service.
void HandleApply(ds::Request& r, ds::ResponseWriter& w, const ds::Config& cfg) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  if (ds::RefuseMutation(r, w)) return;
  Result<UpdateRequest> req = DecodeUpdateRequest(r.Body, true);
  if (!req.ok()) return ds::WriteError(w, 400, "invalid JSON body");
  kitupdate::KitUpdatePlanApplyRequest apply;
  apply.ProjectDir = req->ProjectDir;
  apply.Incoming = Incoming(*req, cfg);
  apply.PlanID = req->PlanID;
  apply.CreatedBy = "zv dashboard";
  apply.Choices = req->Choices;
  KitUpdateServices services = KitUpdateServiceSlot();
  Result<kitupdate::UpdatePlanApplyResult> out = services.Apply(r.Context, apply);
  // Only the record is cut loose from cancellation; the apply above still runs on the request's
  // own context.
  const ctx::Context record_ctx = ctx::WithoutCancel(r.Context);
  if (!out.ok()) {
    // A refusal before any write (a stale plan among them) changed nothing.
    if (!Is(out.error(), kitupdate::ErrUpdatePlanApplyRejected())) {
      activitylog::AppendWrite(record_ctx, cfg.ZolvaneHome, false, "kit.update", "",
                               apply.Incoming.kits, req->Runtime, 0, "", "");
    }
    const std::string text = out.error().Message();
    // The status hangs on the words "stale plan" in the service's message: with them the answer is
    // 409, without them 400. Rewording that message would change the status the page sees.
    return ds::WriteError(w, text.find("stale plan") != std::string::npos ? 409 : 400,
                          "apply kit update plan: " + text);
  }
  // The file count adds updated and new files, so 3 updated and 2 new are recorded as 5.
  activitylog::AppendWrite(record_ctx, cfg.ZolvaneHome, true, "kit.update", "",
                           apply.Incoming.kits, req->Runtime, out->FilesUpdated + out->FilesNew,
                           out->Snapshot.SnapshotID, "");
  ds::WriteJSON(w, 200, out->ToJSON());
}

// Errors that say the install's present state stands in the way are matched by identity and give
// 409. An unknown skill is known only by its message text and gives 404; the rest are 500.
int SkillInstallStatus(const Error& err) {
  for (const Error* conflict :
       {&kitengine::ErrSkillAddNoNativeInstall(), &kitengine::ErrSkillAddPluginDelivery(),
        &framework::ErrSkillDestinationUnowned(), &framework::ErrNativeInstallManifestMissing(),
        &installtxn::ErrKitLifecycleBusy()}) {
    if (Is(err, *conflict)) return 409;
  }
  if (err.Message().find("unknown skill") != std::string::npos) return 404;
  return 500;
}

// Reached through the kit subroutes, so kit has already passed IsSafeKitID; the skill name is
// checked here.
void HandleSkillInstall(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                        const std::string& kit) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  if (ds::RefuseMutation(r, w)) return;
  size_t end = 0;
  const std::string_view head = std::string_view(r.Body).substr(0, kSkillInstallBodyLimit);
  Result<json::Value> v = json::DecodePrefix(head, &end);
  if (!v.ok() || !v->is_object()) return ds::WriteError(w, 400, "invalid request body");
  const json::Value* skill_member = v->Get("skill");
  // Only a member of the wrong type is refused here. A missing or null one goes on as an empty
  // name, which IsValidSkillName then refuses with its own sentence.
  if (skill_member != nullptr && !skill_member->is_null() && !skill_member->is_string()) {
    return ds::WriteError(w, 400, "invalid request body");
  }
  // Trimmed before the check, so " review " is installed as review, while a space inside the name
  // is still refused.
  const std::string skill(strutil::TrimSpace(v->GetString("skill")));
  if (!IsValidSkillName(skill)) return ds::WriteError(w, 400, "invalid skill name");
  KitUpdateServices services = KitUpdateServiceSlot();
  Result<kitengine::AddSkillResult> out = services.AddSkill(r.Context, kit, skill, kits_dir);
  if (!out.ok()) return ds::WriteError(w, SkillInstallStatus(out.error()), out.error().Message());
  json::Object o;
  o.Set("ok", true);
  o.Set("result", out->ToJSON());
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

// The plan and apply services fit the slot as they are; the skill service needs a wrapper to fix
// its last two arguments.
KitUpdateServices DefaultServices() {
  KitUpdateServices s;
  s.Build = kitupdate::BuildKitUpdatePlan;
  s.Apply = kitupdate::ApplyKitUpdatePlan;
  s.AddSkill = [](const ctx::Context& c, const std::string& kit, const std::string& skill,
                  const std::string& kits_dir) {
    // The page shows the result, not the service's notices.
    return kitengine::AddSkillToKitInstall(c, kit, skill, kits_dir, true,
                                           [](const std::string&) {});
  };
  return s;
}

}  // namespace

// Made on the first call and returned by reference, so an assignment through it changes what later
// requests call.
KitUpdateServices& KitUpdateServiceSlot() {
  static KitUpdateServices slot = DefaultServices();
  return slot;
}

// Passes "a:b-c" and "7zip"; refuses "", "-a" and "Review", since capitals are not accepted
// anywhere.
bool IsValidSkillName(std::string_view name) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test must come first: it protects both name[0] and the substr(1) below.
  if (name.empty() || !lower_or_digit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Each handler captures its own copy of cfg, because the routes outlive this call.
void RegisterKitUpdateRoutes(ds::Mux& mux, const ds::Config& cfg) {
  mux.Handle("/api/kit-update/plan",
             [cfg](ds::Request& r, ds::ResponseWriter& w) { HandlePlan(r, w, cfg); });
  mux.Handle("/api/kit-update/apply",
             [cfg](ds::Request& r, ds::ResponseWriter& w) { HandleApply(r, w, cfg); });
}

// HandleSkillInstall has internal linkage, so this is how other files obtain it, to pass as
// skill_install to RegisterKitRoutes.
KitActionHandler KitSkillInstallHandler() { return HandleSkillInstall; }

}  // namespace zv::dashboardroutes
