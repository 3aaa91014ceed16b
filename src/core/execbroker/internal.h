// What the broker's own files share and no other package needs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {

// A JSON list of the strings, in order.
json::Value StringList(const std::vector<std::string>& list);
// "2026-01-02T03:04:05Z": RFC 3339 in UTC, whole seconds.
std::string SecondsUtc(std::chrono::system_clock::time_point t);
// "<what>: <strerror(errno)>".
zv::Error ErrnoError(std::string_view what);

// The members of a stored policy: an entrypoint without name and path.
const Shape& PolicyShape();
// Decodes a stored policy strictly into ep (types exact; members are
// checked by checkMembers first). Name and path stay as they were.
Status DecodePolicy(const json::Value& policy, Entrypoint* ep);

}  // namespace zv::execbroker
