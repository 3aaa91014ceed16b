/*
 * Supplies the package builder with two services for a runtime: planning the hook files to stage
 * and emitting the package's content. Services looks both up in the Options tables by runtime
 * name, and New fills those tables with the emitters and the filter linked into this build.
 * FromEmitter adapts an emitter class to the plain function type the table holds. The tables do
 * not change after construction, and DefaultNeutralStore attaches such a set of services to the
 * default store.
 */
#include "adapters/packageservices/packageservices.h"

#include <fmt/format.h>

#include "adapters/claude_code/emitter.h"
#include "adapters/codex/emitter.h"
#include "adapters/codex/hookmatch.h"
#include "adapters/cursor/emitter.h"
#include "adapters/dsh/emitter.h"
#include "adapters/grok/emitter.h"
#include "adapters/hookrefs/effective.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/plan.h"
#include "adapters/omp/emitter.h"
#include "adapters/opencode/emitter.h"
#include "adapters/pi/emitter.h"
#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::packageservices {
namespace {

using strutil::Quote;

// Runtimes whose staged hook files depend on which handlers the runtime
// keeps (their row says so): staging for them without that filter would
// ship the wrong files.
bool NeedsHandlerFilter(const std::string& runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  // A runtime without a row counts as needing no filter.
  return row != nullptr && row->hook_handler_filter;
}

class Services : public kitpackage::PackageServices {
 public:
  explicit Services(Options opts) : opts_(std::move(opts)) {}

  bool RequiresHooksManifest(const json::Value& hooksExport) const override {
    return hookrefs::RequiresManifest(hooksExport);
  }

  // Loads the manifest of each kit in the chains, merges those found, and builds the staging plan
  // from the merged one. The result is empty when the package exports no hooks, which differs from
  // a StagedHooks with nothing in it.
  Result<std::optional<kitpackage::StagedHooks>> PlanHooks(
      const ctx::Context& ctx, const kitsource::Source& source,
      const std::vector<std::vector<std::string>>& chains,
      const std::vector<std::string>& searchOrder, const json::Value& hooksExport,
      bool exportsHooks, const std::string& runtime) const override {
    auto view = hookrefs::AdaptKitSource(source);
    std::map<std::string, hookrefs::OptionalManifest> loaded;
    std::vector<hookrefs::DocumentPtr> docs;
    for (const auto& chain : chains) {
      for (const std::string& kit : chain) {
        // A kit shared by several chains is loaded once, at its first appearance: chains {a, b}
        // and {a, c} load a, b, c in that order, and the documents are merged in it.
        if (loaded.count(kit) != 0) continue;
        auto m = hookrefs::LoadOptional(ctx, *view, kit);
        if (!m.ok()) return m.error();
        // The document is copied out before the next line moves the whole result into the map.
        if (m->Found) docs.push_back(m->Document);
        loaded.emplace(kit, std::move(m).value());
      }
    }
    hookrefs::DocumentPtr merged;
    if (!docs.empty()) {
      auto m = hookrefs::Merge(docs);
      if (!m.ok()) return m.error();
      merged = std::move(m).value();
    }
    // This comes after loading and merging, so a broken manifest is reported even for a package
    // that exports no hooks.
    if (!exportsHooks) return std::optional<kitpackage::StagedHooks>();
    // An export that names or needs the manifest cannot be met when no kit in the chains has one.
    if (!merged &&
        (hookrefs::DeclaresManifest(hooksExport) || hookrefs::RequiresManifest(hooksExport)))
      return Error::New(fmt::format("hooks export declares or requires {} in package source",
                                    hookrefs::kManifestPath));
    hookrefs::RetainFn retain;
    // A filter in the table is used whatever the runtime's row says. The error below needs a
    // merged manifest too, since without one there are no handlers to filter. In the remaining
    // case retain stays empty.
    if (auto it = opts_.handlerFilters.find(runtime); it != opts_.handlerFilters.end()) {
      retain = it->second;
    } else if (NeedsHandlerFilter(runtime) && merged) {
      return Error::New(fmt::format(
          "package staging for runtime {} needs its hook handler filter, which this build lacks",
          Quote(runtime)));
    }
    auto plan = hookrefs::BuildPlan(ctx, *view, searchOrder, merged, retain, hooksExport);
    if (!plan.ok()) return plan.error();
    kitpackage::StagedHooks out;
    // A plan may come without a document; the manifest then keeps its default value.
    if (plan->Document) out.Manifest = plan->Document->Bytes();
    // The plan is not used again, so file contents are moved out instead of copied.
    for (hookrefs::File& f : plan->Files)
      out.Files.push_back({std::move(f.Path), std::move(f.Data), std::move(f.Owner)});
    return std::optional<kitpackage::StagedHooks>(std::move(out));
  }

  Error Emit(const ctx::Context& ctx, const std::string& runtime,
             const kitpackage::PackageEmitRequest& req) const override {
    auto it = opts_.emitters.find(runtime);
    if (it == opts_.emitters.end())
      return Error::New(
          fmt::format("package projection for runtime {} needs its emitter, which this build lacks",
                      Quote(runtime)));
    return it->second(ctx, req);
  }

 private:
  Options opts_;
};

}  // namespace

// The returned function makes a new emitter for every call, so no emitter state carries over from
// one package to the next. A factory that returns null becomes an error.
RuntimeEmitFn FromEmitter(std::function<std::unique_ptr<framework::Emitter>()> make) {
  return [make = std::move(make)](const ctx::Context& ctx,
                                  const kitpackage::PackageEmitRequest& req) -> Error {
    std::unique_ptr<framework::Emitter> emitter = make();
    if (!emitter) return Error::New("package projection: the emitter could not be created");
    // Fields not set here keep the defaults of EmitRequest.
    framework::EmitRequest r;
    r.Kit = req.Kit;
    r.Source = req.Source;
    r.OutDir = req.OutDir;
    r.Merge = req.Merge;
    r.SkipActivation = req.SkipActivation;
    auto report = emitter->Emit(ctx, r);
    // Only success or failure is passed on; the content of the report is dropped.
    if (!report.ok()) return report.error();
    return {};
  };
}

std::shared_ptr<const kitpackage::PackageServices> New(Options opts) {
  // The emitters this build has; an emitter the caller passes for the same
  // runtime takes precedence.
  opts.emitters.emplace(runtimeinfo::kClaudeCode,
                        FromEmitter([] { return std::make_unique<claude_code::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kOmp,
                        FromEmitter([] { return std::make_unique<omp::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kGrok,
                        FromEmitter([] { return std::make_unique<grok::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kDsh,
                        FromEmitter([] { return std::make_unique<dsh::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kPi,
                        FromEmitter([] { return std::make_unique<pi::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kCodex,
                        FromEmitter([] { return std::make_unique<codex::Emitter>(); }));
  // emplace leaves an existing entry alone, so a filter passed by the caller for this runtime is
  // kept, as with the emitters.
  opts.handlerFilters.emplace(runtimeinfo::kCodex, codex::RetainsHookHandler);
  opts.emitters.emplace(runtimeinfo::kOpenCode,
                        FromEmitter([] { return std::make_unique<opencode::Emitter>(); }));
  opts.emitters.emplace(runtimeinfo::kCursor,
                        FromEmitter([] { return std::make_unique<cursor::Emitter>(); }));
  return std::make_shared<const Services>(std::move(opts));
}

Result<kitpackage::NeutralStore> DefaultNeutralStore() {
  auto store = kitpackage::DefaultNeutralStore();
  if (!store.ok()) return store.error();
  // The services are attached with default Options, so this store uses just the emitters and the
  // filter that New adds.
  store->Services = New();
  return store;
}

}  // namespace zv::packageservices
