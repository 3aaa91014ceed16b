/*
 * Reads a save request from the page's JSON, hands it to contenteditor::Save and echoes the kind
 * and path back on success.
 */
#include "gui/api/contenteditor.h"

#include "base/ctx/context.h"
#include "core/contenteditor/contenteditor.h"

namespace zv::api {
namespace {

// An absent member and a null one both read as empty text, so it is left to Save to judge whether
// an empty value will do.
Result<std::string> TextMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string())
    return Error::New("content editor: request member " + std::string(key) + " must be a string");
  return m->as_string();
}

}  // namespace

Result<ContentSaveRequest> ContentSaveRequestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("content editor: request must be an object");
  ContentSaveRequest req;
  ZV_ASSIGN_OR_RETURN(req.Source, TextMember(v, "source"));
  ZV_ASSIGN_OR_RETURN(req.Kind, TextMember(v, "kind"));
  ZV_ASSIGN_OR_RETURN(req.RelPath, TextMember(v, "relPath"));
  ZV_ASSIGN_OR_RETURN(req.Content, TextMember(v, "content"));
  return req;
}

Result<json::Value> ContentEditorAPI::SaveUserContent(const ContentSaveRequest& req) const {
  // An Error tests true when it holds a failure, so this branch is the failed save.
  if (Error err = contenteditor::Save(ctx::Context::Background(), zolvaneHome_, req.Source,
                                      req.Kind, req.RelPath, req.Content);
      err) {
    return err;
  }
  return json::Value(json::Object{{"saved", true}, {"kind", req.Kind}, {"relPath", req.RelPath}});
}

std::shared_ptr<BoundObject> BindContentEditorAPI(std::shared_ptr<ContentEditorAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ContentEditorAPI";
  obj->Methods["SaveUserContent"] = [api](const json::Array& args) -> Result<json::Value> {
    // A call without arguments passes null on, which is refused as not being an object, unlike
    // RequestArg in browsersapi.cpp, which takes it as an empty request.
    ZV_ASSIGN_OR_RETURN(ContentSaveRequest req,
                        ContentSaveRequestFromJSON(args.empty() ? json::Value() : args[0]));
    return api->SaveUserContent(req);
  };
  return obj;
}

}  // namespace zv::api
