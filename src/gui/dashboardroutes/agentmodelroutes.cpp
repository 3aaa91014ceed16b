/*
 * Turns four HTTP routes into calls on one shared facade and writes each result back as JSON. The
 * two reading routes take their arguments from the query. The two writing routes pass the body
 * through DecodeMutation, then read each member with a type check, and call the facade only when
 * all of them fit. Facade results leave through WriteResult, which lets AgentModelErrorStatus pick
 * the status of a failure.
 */
#include "gui/dashboardroutes/agentmodelroutes.h"

#include <set>

#include "adapters/agentmodelsvc/service.h"
#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "core/projects/ownership.h"
#include "install/agentmodel/vocabulary.h"
#include "install/harnessconfig/url.h"
#include "install/installtxn/lifecycle.h"
#include "platform/projectregistry/projectregistry.h"
#include "gui/dashboardroutes/routeio.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Compared with the body's byte count: 65536 bytes still pass, 65537 are refused.
constexpr size_t kMutationBodyLimit = 65536;

// The body as one JSON object holding only the named members; the
// handler has answered when this returns nothing.
std::optional<json::Value> DecodeMutation(ds::Request& r, ds::ResponseWriter& w,
                                          const std::set<std::string_view>& members) {
  // AdmitPost has written the answer when it returns false, so nothing more may be written after
  // it.
  if (!AdmitPost(r, w)) return std::nullopt;
  auto invalid = [&w]() -> std::optional<json::Value> {
    ds::WriteError(w, 400, "invalid JSON body");
    return std::nullopt;
  };
  // The size is tested before parsing, so an oversized body costs no decoding. It gets the same
  // 400 as malformed JSON.
  if (r.Body.size() > kMutationBodyLimit) return invalid();
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok() || !v->is_object()) return invalid();
  // One unlisted member refuses the whole body: with "agent" allowed, {"agnet":"x"} gives 400
  // instead of a request with an empty agent. A new request member must therefore be added to the
  // caller's set as well as read there.
  for (const auto& [key, value] : v->as_object()) {
    if (!members.contains(key)) return invalid();
  }
  return std::move(*v);
}

// A string member: absent or null gives nothing, another type fails.
Result<std::optional<std::string>> OptionalString(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return Errorf("{} must be a string", key);
  return std::optional<std::string>(m->as_string());
}

// Absent, null and "" all come out as "", so a caller can't tell them apart. Members where the
// difference matters are read with OptionalString instead.
Result<std::string> String(const json::Value& v, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> s, OptionalString(v, key));
  return s.value_or("");
}

// The error's own message is sent to the client as it stands, so the facade's error texts are
// visible on the page.
void WriteResult(ds::ResponseWriter& w, const Result<json::Value>& r) {
  if (!r.ok()) return ds::WriteError(w, AgentModelErrorStatus(r.error()), r.error().Message());
  ds::WriteJSON(w, 200, *r);
}

// When a key is repeated, the first pair QueryValues yields wins. A missing key and an empty value
// both give "".
std::string Query(const ds::Request& r, std::string_view key) {
  for (const auto& [k, v] : harnessconfig::QueryValues(r.RawQuery)) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

// The groups are tried in order and the first match decides. An error that is in none of them
// becomes 500, so a new facade error needs an entry here to get another status. The lists hold
// addresses, which relies on the accessors returning references to lasting values.
int AgentModelErrorStatus(const Error& err) {
  for (const Error* e : {&agentmodelsvc::ErrInvalidRequest(), &agentmodelsvc::ErrFieldNotManaged(),
                         &agentmodelsvc::ErrRuntimeUnmanaged(), &agentmodel::ErrCapabilityGated(),
                         &projects::ErrInvalidProjectName()}) {
    if (Is(err, *e)) return 400;
  }
  for (const Error* e :
       {&agentmodelsvc::ErrAgentNotInstalled(), &projectregistry::ErrProjectNotFound()}) {
    if (Is(err, *e)) return 404;
  }
  for (const Error* e :
       {&agentmodelsvc::ErrAgentFileNotOwned(), &agentmodelsvc::ErrNeedsConfirmation(),
        &installtxn::ErrKitLifecycleBusy(), &projectregistry::ErrAmbiguousProjectName()}) {
    if (Is(err, *e)) return 409;
  }
  return 500;
}

// Each handler holds its own copy of the shared pointer, so the facade lives at least as long as
// the handlers do.
void RegisterAgentModelRoutes(ds::Mux& mux, std::shared_ptr<const api::AgentModelsAPI> facade) {
  mux.Handle("/api/agent-models", [facade](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    WriteResult(w, facade->ListAgentModels(Query(r, "project")));
  });
  mux.Handle("/api/agent-models/explain", [facade](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    WriteResult(w, facade->ExplainAgentModel(Query(r, "project"), Query(r, "runtime"),
                                             Query(r, "agent")));
  });
  mux.Handle("/api/agent-models/mutate", [facade](ds::Request& r, ds::ResponseWriter& w) {
    std::optional<json::Value> body =
        DecodeMutation(r, w, {"projectName", "runtime", "agent", "scope", "action", "model",
                              "reasoningEffort"});
    if (!body) return;
    api::AgentModelMutationRequest req;
    // The order of this array is what the indexes 0 to 4 below rely on; a member added in the
    // middle shifts them.
    Result<std::string> fields[] = {String(*body, "projectName"), String(*body, "runtime"),
                                    String(*body, "agent"), String(*body, "scope"),
                                    String(*body, "action")};
    // These two stay optional so the facade can tell a setting left out from one sent as an empty
    // string.
    auto model = OptionalString(*body, "model");
    auto effort = OptionalString(*body, "reasoningEffort");
    for (const auto& f : fields) {
      if (!f.ok()) return ds::WriteError(w, 400, "invalid JSON body");
    }
    if (!model.ok() || !effort.ok()) return ds::WriteError(w, 400, "invalid JSON body");
    // Reading the values is valid only here, after the checks above have ruled out a failed
    // result.
    req.ProjectName = *fields[0];
    req.Runtime = *fields[1];
    req.Agent = *fields[2];
    req.Scope = *fields[3];
    req.Action = *fields[4];
    // A present member is passed on trimmed, even when that leaves it empty.
    if (*model) req.Model = std::string(strutil::TrimSpace(**model));
    // For example "  high " is passed on as "high", "   " as a present empty string, and null
    // leaves the field unset.
    if (*effort) req.ReasoningEffort = std::string(strutil::TrimSpace(**effort));
    WriteResult(w, facade->MutateAgentModel(req));
  });
  mux.Handle("/api/agent-models/apply", [facade](ds::Request& r, ds::ResponseWriter& w) {
    std::optional<json::Value> body =
        DecodeMutation(r, w, {"projectName", "runtime", "agent", "confirm", "confirmedDrift"});
    if (!body) return;
    api::AgentModelApplyRequest req;
    Result<std::string> fields[] = {String(*body, "projectName"), String(*body, "runtime"),
                                    String(*body, "agent")};
    for (const auto& f : fields) {
      if (!f.ok()) return ds::WriteError(w, 400, "invalid JSON body");
    }
    req.ProjectName = *fields[0];
    req.Runtime = *fields[1];
    req.Agent = *fields[2];
    // Absent or null leaves the request's initial value. The string "true" or the number 1 is
    // refused rather than converted, so only a JSON true can set the confirmation.
    if (const json::Value* c = body->Get("confirm"); c != nullptr && !c->is_null()) {
      if (!c->is_bool()) return ds::WriteError(w, 400, "invalid JSON body");
      req.Confirm = c->as_bool();
    }
    if (const json::Value* d = body->Get("confirmedDrift"); d != nullptr && !d->is_null()) {
      if (!d->is_array()) return ds::WriteError(w, 400, "invalid JSON body");
      // A single element that is not a string refuses the whole request, and nothing has been
      // applied by then because the facade is called last.
      for (const json::Value& a : d->as_array()) {
        if (!a.is_string()) return ds::WriteError(w, 400, "invalid JSON body");
        req.ConfirmedDrift.push_back(a.as_string());
      }
    }
    // Drift confirmations count only with confirm.
    if (!req.Confirm) req.ConfirmedDrift.clear();
    // A body with "confirm" false and "confirmedDrift" ["a"] thus arrives with an empty list,
    // though the array's types were still checked.
    WriteResult(w, facade->ApplyAgentModels(req));
  });
}

}  // namespace zv::dashboardroutes
