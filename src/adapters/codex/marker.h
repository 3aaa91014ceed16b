// The runtime marker .zolvane-runtime.json in the Codex hooks folder: an
// existing one must be exactly the generated marker and provably written by
// this product before an emission takes the folder over.
#pragma once

#include <string>
#include <string_view>

#include "adapters/adapter/emit.h"
#include "base/errors/result.h"

namespace zv::codex {

inline constexpr std::string_view kRuntimeMarkerFile = ".zolvane-runtime.json";

// Whether the kit's hooks export lists an entry other than hooks/hooks.json.
bool CodexKitHasHookScripts(const adapter::EmitRequest& req);

enum class MarkerState { NotPresent, PresentAndOwned };

// output_dir is the kit's folder for this destination (its records).
// Refusals are a RuntimeMarkerOwnershipError (modified, or unproven) or
// "codex emitter: refusing runtime marker collision at %q".
Result<MarkerState> ValidateCodexRuntimeMarkerDestination(const std::string& marker_path,
                                                          std::string_view expected,
                                                          const std::string& output_dir,
                                                          const adapter::EmitRequest& req);

Error CodexRuntimeMarkerOwnershipError(const std::string& path, bool modified,
                                       std::string_view existing,
                                       const adapter::EmitRequest& req);

}  // namespace zv::codex
