// Package services for tests of staging and projection: each runtime's
// emitter is a function the test gives, writing the layout that runtime's
// emitter produces; hooks are planned only for kits that export none.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/kitpackage/services.h"

namespace zv::kitpackage::testing {

// Every Emit call is recorded and then passed to the function registered for that runtime, so a
// test can both supply the output and inspect the request.
class FakeServices : public PackageServices {
 public:
  using EmitFn = std::function<Error(const PackageEmitRequest&)>;

  std::map<std::string, EmitFn> emitters;
  // Mutable because Emit is const in the interface but has to record its calls.
  mutable std::vector<std::pair<std::string, PackageEmitRequest>> emitted;

  // True at the first export whose path starts with "hooks/" and is not "hooks/hooks.json":
  // "hooks/a.sh" gives true. Entries that are no object or have no string path are passed over.
  bool RequiresHooksManifest(const json::Value& hooksExport) const override {
    if (!hooksExport.is_array()) return false;
    for (const json::Value& e : hooksExport.as_array()) {
      const json::Value* p = e.is_object() ? e.Get("path") : nullptr;
      if (p != nullptr && p->is_string() && p->as_string().rfind("hooks/", 0) == 0 &&
          p->as_string() != "hooks/hooks.json")
        return true;
    }
    return false;
  }

  Result<std::optional<StagedHooks>> PlanHooks(const ctx::Context&, const kitsource::Source&,
                                               const std::vector<std::vector<std::string>>&,
                                               const std::vector<std::string>&, const json::Value&,
                                               bool exportsHooks,
                                               const std::string&) const override {
    // An error rather than an empty plan, so a test whose kit exports hooks fails visibly.
    if (exportsHooks) return Error::New("fake services plan no hooks");
    return std::optional<StagedHooks>();
  }

  Error Emit(const ctx::Context&, const std::string& runtime,
             const PackageEmitRequest& req) const override {
    // Recorded before the lookup, so a request for a runtime without an emitter is still seen.
    emitted.emplace_back(runtime, req);
    auto it = emitters.find(runtime);
    if (it == emitters.end()) return Error::New("no emitter for " + runtime);
    return it->second(req);
  }
};

}  // namespace zv::kitpackage::testing
