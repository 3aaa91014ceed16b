// The bridge between YAML nodes and zv's JSON values.
#pragma once

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {

struct ToJSONOptions {
  // Largest number of values produced, counting every expansion of an alias
  // (guards against alias bombs).
  size_t max_values = 1000000;
};

// The node as plain JSON data: mappings become objects (keys are the key
// scalars' text; a collection key is refused), sequences arrays, integers
// and floats numbers in canonical decimal form, aliases the data of their
// anchor. Errors: "yaml: ..." with the line of the offending node.
Result<json::Value> ToJSON(const Node& node, const ToJSONOptions& opts = {});
// JSON data as block-style YAML nodes (strings plain when safe).
Node FromJSON(const json::Value& value);

}  // namespace zv::yamlx
