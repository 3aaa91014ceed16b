// Internal to the config package.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/yamlx/yamlx.h"

namespace zv::config::detail {

// The file's bytes, nothing for a missing file, or the read error.
Result<std::optional<std::string>> ReadIfExists(const std::string& path);
// True when every line is blank or the schema directive.
bool OnlyDirectiveAndBlanks(const std::vector<std::string>& lines);
bool IsOwned(std::string_view key);
// The document's root mapping: the root when it is one; a new empty mapping
// for no content or a null root; else "setup: config document is not a
// mapping".
Result<yamlx::Node*> RootMapping(yamlx::Document& doc);

}  // namespace zv::config::detail
