// The package services of this build: hook manifests merged and planned
// with the hook model, and the runtime emitters that package projection may
// run. A runtime whose emitter is not part of this build is refused by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "adapters/hookrefs/manifest.h"
#include "base/errors/result.h"
#include "core/kitpackage/services.h"
#include "core/kitpackage/store.h"

namespace zv::packageservices {

// Runs one runtime's emitter for a package projection.
using RuntimeEmitFn =
    std::function<Error(const ctx::Context& ctx, const kitpackage::PackageEmitRequest& req)>;

// Decides whether a runtime keeps a hook handler; it limits the hook files
// staged for that runtime to those its kept handlers use.
using HandlerFilterFn = hookrefs::RetainFn;

struct Options {
  std::map<std::string, RuntimeEmitFn> emitters;
  std::map<std::string, HandlerFilterFn> handlerFilters;
};

std::shared_ptr<const kitpackage::PackageServices> New(Options opts = {});

// DefaultNeutralStore with this build's services.
Result<kitpackage::NeutralStore> DefaultNeutralStore();

}  // namespace zv::packageservices
