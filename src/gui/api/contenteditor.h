// The page's content editor: saves one file of the user's own content
// (agents, commands, hooks, rules, skills under the home) through
// contenteditor::Save, which holds every path and link rule. This object
// fixes the home once, at construction, and turns the page's request and
// result records into and out of JSON; the local dashboard builds one with
// the same home and calls SaveUserContent without a window.
//
// Request members, all text: "source", "kind", "relPath", "content"; a
// member left out is empty, one of another type is refused before anything
// is read. The result is {"saved":true,"kind":…,"relPath":…} with kind and
// relPath as sent. A save runs under a background context: the page cannot
// abandon one half way, and the editor looks at the context only before it
// starts.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

struct ContentSaveRequest {
  std::string Source;
  std::string Kind;
  std::string RelPath;
  std::string Content;
};

Result<ContentSaveRequest> ContentSaveRequestFromJSON(const json::Value& v);

class ContentEditorAPI {
 public:
  explicit ContentEditorAPI(std::string zolvane_home) : zolvaneHome_(std::move(zolvane_home)) {}

  Result<json::Value> SaveUserContent(const ContentSaveRequest& req) const;

 private:
  const std::string zolvaneHome_;
};

std::shared_ptr<BoundObject> BindContentEditorAPI(std::shared_ptr<ContentEditorAPI> api);

}  // namespace zv::api
