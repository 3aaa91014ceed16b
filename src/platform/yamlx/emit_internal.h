// Internal to yamlx: the canonical flow form the reader stores beside a flow
// collection's source text, so the emitter can tell an unedited collection
// (written as it was) from an edited one (written anew).
#pragma once

#include <string>

#include "platform/yamlx/yamlx.h"

namespace zv::yamlx::detail {

std::string CanonicalFlow(const Node& node);

}  // namespace zv::yamlx::detail
