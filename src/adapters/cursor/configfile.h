// The JSON configuration files of the Cursor root that emissions merge into
// (hooks.json, mcp.json): read once before the merge, written only when
// the file is still as it was read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/cursor/emission.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::cursor {

struct ConfigSnapshot {
  std::string path;
  bool existed = false;
  std::string bytes;  // the file as read
  json::Object doc;   // its top-level object (empty for a missing or null file)
};

// Reads <Cursor root>/<file> for a merge. A document that is not an object
// (or null) adds "cursor: existing <file> is invalid JSON — skipping merge:
// <why>" to out.Warnings and gives nullopt. label names the step in errors
// ("hooks", "mcp").
Result<std::optional<ConfigSnapshot>> LoadMergeableConfig(Emission& em, std::string_view label,
                                                          std::string_view file, StepResult& out);

// Writes the merged bytes, observed, after checking again that the path is
// safe and the file is still what snap read.
Error StoreMergedConfig(Emission& em, std::string_view label, const ConfigSnapshot& snap,
                        const std::string& bytes);

}  // namespace zv::cursor
