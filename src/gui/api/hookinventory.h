// The page's hooks screen: the hook browser's rows with the switch that
// takes a kit hook's registration out of Claude Code's settings.json and
// back, and the per-hook preferences kept in the product's own
// configuration (the boolean leaves hooks.<name> of the user's config.yaml
// and of a registered project's .zolvane/config.yaml).
//
// The two are independent: the switch changes the runtime's registration,
// a preference records whether the user wants the hook on at user or
// project level and leaves the registration alone. Every attempted write
// (done or failed) is one "config.write" event of the activity feed; a
// refusal before any write is none. The object keeps no state, so the page
// may call it from several threads; the fingerprint guard of the hook
// editor and the leaf setter's lock protect the files. The dashboard calls
// the same methods with records of the same form.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/browsers/hooks.h"
#include "gui/api/dispatch.h"

namespace zv::api {

// A row as the page receives it: "kit", "readOnlyReason", "scriptPath" and
// "fingerprint" left out when empty; settings path and entry identity never.
json::Value HookInventoryToJSON(const browsers::HookSummary& row);

class HookInventoryAPI {
 public:
  // kits_dir goes through ResolveLocalKitsDir; a null ctx means a
  // background context.
  HookInventoryAPI(const std::string& kits_dir, std::string home,
                   const ctx::Context* ctx = nullptr);

  Result<json::Value> ListHooks() const;
  // request: {"identityKey", "fingerprint" (optional)}.
  Result<json::Value> DisableHook(const json::Value& request) const;
  Result<json::Value> EnableHook(const json::Value& request) const;
  // An empty project name reads the user level alone.
  Result<json::Value> GetHookPreferences(const std::string& project_name) const;
  // request: {"name", "desired" ("enabled"/"disabled"), "scope"
  // ("user"/"project"), "projectName"}.
  Result<json::Value> SetHookPreference(const json::Value& request) const;

  const std::string& KitsDir() const { return kitsDir_; }

 private:
  Result<json::Value> Mutate(const json::Value& request, bool enable) const;
  Result<std::string> ProjectDir(const std::string& project_name) const;

  const std::string kitsDir_;
  const std::string home_;
  const ctx::Context ctx_;
};

std::shared_ptr<BoundObject> BindHookInventoryAPI(std::shared_ptr<HookInventoryAPI> api);

}  // namespace zv::api
