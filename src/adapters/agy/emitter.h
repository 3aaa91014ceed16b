// Google Antigravity ("agy") as an export-only, global-only target: a kit's
// skills go into both global skills roots, its agents into the Gemini
// configuration root's agents folder, and nothing else; the build
// destination makes an Antigravity plugin folder instead.
//
// The Antigravity package (adapters/agy) registers an emitter only,
// export-only and global-only. A global install writes the kit's skills into
// both Antigravity skills roots (ZOLVANE_GEMINI_CONFIG_ROOT, else
// ~/.gemini/config, and ZOLVANE_ANTIGRAVITY_CLI_ROOT, else
// ~/.gemini/antigravity-cli) and its agents, rewritten to Antigravity's tool
// names, into <config>/agents/<name>/agent.md. Every native write goes through
// one write policy (policy.h) that captures the file first and rolls the whole
// emission back on failure; ownership is two JSON files in the kit's lifecycle
// folder under adapters/agy/<kit> of the product home, read beside the other
// kits' folders so no kit takes another's file. The build destination makes an
// Antigravity plugin folder instead (plugin.cpp), guarded by a build record.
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
