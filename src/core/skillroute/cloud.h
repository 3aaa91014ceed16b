// Cloud discovery: when the local answer is empty or a close call between
// skills that are not installed, a short keyword query with everything
// sensitive taken out is sent to a skill registry searcher, and the hits
// become untrusted suggestions beside the local answer, never in place of
// it. The searcher is the only way out of this code: without one nothing is
// sent, and an empty query is never sent either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillroute/route.h"

namespace zv::skillroute {

inline constexpr size_t kMaxCloudQueryBytes = 128;
inline constexpr int kMaxCloudHits = 5;
inline constexpr size_t kMaxCloudFieldBytes = 64;

class CloudSearcher {
 public:
  virtual ~CloudSearcher() = default;
  // Hits in the registry's order.
  virtual Result<std::vector<CloudHit>> Search(const ctx::Context& ctx, std::string_view query,
                                               int maxHits) const = 0;
};

// True when the request had no explicit name, the answer has no errors,
// and it is "NONE" or a clarify list without an installed skill.
bool CloudQualifies(const RouteResult& r);

struct CloudQuery {
  std::string query;                    // possibly empty; at most 128 bytes
  std::vector<std::string> redactions;  // kinds removed, sorted, unique
};

CloudQuery DeriveCloudQuery(std::string_view intent);

// Never fails; problems are the status and errors of the answer. searcher
// may be null.
CloudDiscovery Discover(const ctx::Context& ctx, std::string_view intent, std::string_view host,
                        const CloudSearcher* searcher);

}  // namespace zv::skillroute
