// Google Antigravity ("agy") as an export-only, global-only target: a kit's
// skills go into both global skills roots, its agents into the Gemini
// configuration root's agents folder, and nothing else; the build
// destination makes an Antigravity plugin folder instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/registry.h"
#include "base/ctx/context.h"

namespace zv::agy {

class Emitter : public framework::Emitter,
                public framework::ExportOnlyEmitter,
                public framework::GlobalExportEmitter,
                public framework::GlobalMutationPathsEmitter {
 public:
  std::string Target() const override { return "agy"; }
  bool ExportOnly() const override { return true; }
  bool GlobalExport() const override { return true; }
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  // Configuration skills root, agents folder, CLI skills root.
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  // Gemini configuration root, Antigravity CLI root.
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;
};

// Configuration skills root, CLI skills root.
Result<std::vector<std::string>> GlobalSkillsRoots();

// The emission itself, on a request Prepare validated.
Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const framework::EmitRequest& req);

// The plugin folder build of the "build" destination.
Result<framework::EmitReport> EmitPluginPackage(const ctx::Context& ctx,
                                                const framework::EmitRequest& req);

// The fixed model-routing note written beside the ownership records.
std::string ModelRoutingNote();

// Files the emitter under "agy"; an existing registration is kept.
void Register(framework::Registry& registry);

}  // namespace zv::agy
