/*
 * Saves one piece of user content posted by the page. The method, the request and the body are
 * checked in that order, and only a request that passes all three reaches the editor, which is
 * bound to the configured home.
 */
#include "gui/dashboardroutes/contentroutes.h"

#include <memory>
#include <optional>

#include "base/json/prefix.h"
#include "gui/api/contenteditor.h"
#include "gui/dashboardroutes/routeio.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

constexpr std::string_view kInvalidBody = "invalid JSON body";

// The page's save request, or nothing when the body is over the cap, is
// not one JSON object, or has a member that is not text. Unknown members
// are ignored; a member left out is empty, which the editor refuses.
std::optional<api::ContentSaveRequest> SaveRequest(const ds::Request& r) {
  // Tested before decoding, so a body over the cap is never parsed.
  if (r.Body.size() > kDefaultBodyLimit) return std::nullopt;
  size_t end = 0;
  Result<json::Value> body = json::DecodePrefix(r.Body, &end);
  if (!body.ok() || !body->is_object()) return std::nullopt;
  api::ContentSaveRequest req;
  // Each pair ties a JSON member to the field it fills. {"kind":5} refuses the whole request,
  // while a null is treated like a member left out.
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::string*>{"source", &req.Source},
        {"kind", &req.Kind},
        {"rel_path", &req.RelPath},
        {"content", &req.Content}}) {
    const json::Value* v = body->Get(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->as_string();
  }
  return req;
}

void HandleContentSave(ds::Request& r, ds::ResponseWriter& w, const api::ContentEditorAPI& editor) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // Runs before the body is parsed; a failure is answered with 403 and the check's own message.
  if (Error err = ds::ValidateMutationRequest(r); !err.ok()) {
    return ds::WriteError(w, 403, err.Message());
  }
  std::optional<api::ContentSaveRequest> req = SaveRequest(r);
  if (!req) return ds::WriteError(w, 400, kInvalidBody);
  Result<json::Value> saved = editor.SaveUserContent(*req);
  if (!saved.ok()) return ds::WriteError(w, 400, "content save: " + saved.error().Message());
  // The kind and path are echoed from the request; the editor's result is only tested for success.
  ds::WriteJSON(w, 200, json::Object{{"saved", true},
                                     {"kind", req->Kind},
                                     {"rel_path", req->RelPath},
                                     {"schema_version", 1}});
}

}  // namespace

void RegisterContentRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // One editor is built at registration and shared by all saves; the handler's pointer keeps it
  // alive.
  auto editor = std::make_shared<const api::ContentEditorAPI>(cfg.ZolvaneHome);
  mux.Handle("/api/content/save", [editor](ds::Request& r, ds::ResponseWriter& w) {
    HandleContentSave(r, w, *editor);
  });
}

}  // namespace zv::dashboardroutes
