// The overview snapshot: what zv has scheduled, done or left for the user's
// attention on its own, read from three local records under the home (the
// auto-update policy in config.yaml, the last auto-update receipt and the
// content publishing queue).
//
// Read-only by design: it never writes, never starts an update and never
// reaches the network. Each record is read through a root anchored at the
// home after a no-link check of its path, and at most 2 MiB of it, so a
// link planted in the home cannot make the page show another file. A record
// that cannot be trusted (a link, too large, torn, an unknown schema) makes
// its source "unavailable" with no items rather than partial ones. Content
// lanes keep 100 entries each and say how many were left out; no post's
// content is ever copied.
#pragma once

#include <chrono>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::overview {

inline constexpr size_t kReadBudget = 2 * 1024 * 1024;
inline constexpr size_t kLaneLimit = 100;

// Reads <home>/<rel> as described above; a missing file is fsutil's
// not-exist error.
Result<std::string> ReadSource(const std::string& home, const std::string& rel);

// The snapshot document (camel-case members) of home at now; never fails.
json::Value Snapshot(const std::string& home, std::chrono::system_clock::time_point now);

}  // namespace zv::overview
