// The runtime marker .zolvane-runtime.json in the Codex hooks folder: an
// existing one must be exactly the generated marker and provably written by
// this product before an emission takes the folder over.
#pragma once

#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::codex {

inline constexpr std::string_view kRuntimeMarkerFile = ".zolvane-runtime.json";

// Whether the kit's hooks export lists an entry other than hooks/hooks.json.
bool CodexKitHasHookScripts(const framework::EmitRequest& req);

enum class MarkerState { NotPresent, PresentAndOwned };

// output_dir is the kit's folder for this destination (its records).
// Refusals are a RuntimeMarkerOwnershipError (modified, or unproven) or
// "codex emitter: refusing runtime marker collision at %q".
Result<MarkerState> ValidateCodexRuntimeMarkerDestination(const std::string& marker_path,
                                                          std::string_view expected,
                                                          const std::string& output_dir,
                                                          const framework::EmitRequest& req);

Error CodexRuntimeMarkerOwnershipError(const std::string& path, bool modified,
                                       std::string_view existing,
                                       const framework::EmitRequest& req);

// Whether a refused marker may be taken over after a snapshot: its bytes
// are exactly the marker (the refusal is "unproven", not "modified"), the
// install is no destructive --force, a snapshot can be taken (has_snapshot)
// and the kit already has an install record in output_dir (a non-empty
// native skill hash record). An unreadable record is an error; one that
// does not parse counts as none.
Result<bool> CodexRuntimeMarkerAdoptable(const Error& refusal, bool has_snapshot,
                                         const std::string& output_dir,
                                         const framework::EmitRequest& req);

}  // namespace zv::codex
