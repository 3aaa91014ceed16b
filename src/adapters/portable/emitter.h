// The portable export target: an export-only emitter that writes one kit
// into a runtime-neutral folder, zolvane-portable, below the caller's output
// folder, for a user to copy into any coding agent by hand. Skills and rules
// are neutralized first-class content; agents, commands and hooks are
// copied verbatim, inert, under .zolvane/; PORTABLE.md explains the export.
#pragma once

#include <memory>
#include <string>

#include "adapters/framework/emit.h"
#include "adapters/framework/registry.h"

namespace zv::portable {

inline constexpr std::string_view kTargetID = "portable";
inline constexpr std::string_view kExportDirName = "zolvane-portable";

// The fixed documents.
std::string PortableMarkerText(const std::string& kit_name);
extern const std::string_view kSidecarNotesText;

class Emitter : public framework::Emitter, public framework::ExportOnlyEmitter {
 public:
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override { return std::string(kTargetID); }
  bool ExportOnly() const override { return true; }
};

// Files the emitter in the registry (a duplicate is ignored).
void Register(framework::Registry& registry);

}  // namespace zv::portable
