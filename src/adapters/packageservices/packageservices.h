// The package services of this build: hook manifests merged and planned
// with the hook model, and the runtime emitters that package projection may
// run. A runtime whose emitter is not part of this build is refused by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "adapters/framework/emit.h"
#include "adapters/hookrefs/manifest.h"
#include "base/errors/result.h"
#include "core/kitpackage/services.h"
#include "core/kitpackage/store.h"

namespace zv::packageservices {

// Runs one runtime's emitter for a package projection.
using RuntimeEmitFn =
    std::function<Error(const ctx::Context& ctx, const kitpackage::PackageEmitRequest& req)>;

// Runs a new emitter from make for each projection, in build mode: files
// only, into an output folder that may already hold files. Its report is
// discarded: a projection's warnings reach nobody.
RuntimeEmitFn FromEmitter(std::function<std::unique_ptr<framework::Emitter>()> make);

// Decides whether a runtime keeps a hook handler; it limits the hook files
// staged for that runtime to those its kept handlers use.
using HandlerFilterFn = hookrefs::RetainFn;

struct Options {
  // By runtime id. New adds the emitters of this build ("claude-code",
  // "codex") and the Codex handler filter for every runtime not named here.
  std::map<std::string, RuntimeEmitFn> emitters;
  std::map<std::string, HandlerFilterFn> handlerFilters;
};

std::shared_ptr<const kitpackage::PackageServices> New(Options opts = {});

// DefaultNeutralStore with this build's services.
Result<kitpackage::NeutralStore> DefaultNeutralStore();

}  // namespace zv::packageservices
