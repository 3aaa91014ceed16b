// What packaging needs from the runtime adapters, which sit above this
// library: the hook manifest merge and hook plan of staging, and each
// runtime's own emitter. The adapters area provides the implementation; the
// caller hands it to the store, staging and projection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::kitpackage {

// One file the hook plan delivers beside the manifest.
struct StagedHookFile {
  std::string Path;   // "/"-separated, relative to the kit root
  std::string Data;   // the bytes to write
  std::string Owner;  // the kit whose file it is
};

// What the hook step of staging writes.
struct StagedHooks {
  std::optional<std::string> Manifest;  // the merged hooks/hooks.json, when planned
  std::vector<StagedHookFile> Files;    // ascending path
};

// The request a projection hands to a runtime's emitter: the staged kit and
// its source, the output folder, and a mode that writes files only (into a
// folder that may already hold files) and activates nothing.
struct PackageEmitRequest {
  std::shared_ptr<const kitloader::Kit> Kit;
  std::shared_ptr<const kitsource::Source> Source;
  std::string OutDir;
  bool Merge = true;
  bool SkipActivation = true;
};

class PackageServices {
 public:
  virtual ~PackageServices() = default;

  // Whether a hooks export lists a hook entry point that needs
  // hooks/hooks.json.
  virtual bool RequiresHooksManifest(const json::Value& hooksExport) const = 0;

  // Merges the optional hook manifests of the chains' kits (walked in order,
  // each kit once; a malformed manifest fails even when nothing exports
  // hooks). Without exported hooks it gives nullopt. Otherwise it refuses a
  // hooks export that declares or requires the manifest when no kit has one,
  // and builds the hook plan over the kits in search order, with the
  // runtime's handler filter.
  virtual Result<std::optional<StagedHooks>> PlanHooks(
      const ctx::Context& ctx, const kitsource::Source& source,
      const std::vector<std::vector<std::string>>& chains,
      const std::vector<std::string>& searchOrder, const json::Value& hooksExport,
      bool exportsHooks, const std::string& runtime) const = 0;

  // Runs the runtime's own emitter; an error when this build has none.
  virtual Error Emit(const ctx::Context& ctx, const std::string& runtime,
                     const PackageEmitRequest& req) const = 0;
};

}  // namespace zv::kitpackage
