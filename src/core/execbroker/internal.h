// What the broker's own files share and no other package needs.
#pragma once

#include "base/json/json.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {

// The members of a stored policy: an entrypoint without name and path.
const Shape& PolicyShape();
// Decodes a stored policy strictly into ep (types exact; members are
// checked by checkMembers first). Name and path stay as they were.
Status DecodePolicy(const json::Value& policy, Entrypoint* ep);

}  // namespace zv::execbroker
