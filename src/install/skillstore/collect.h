// Garbage collection: removes store entries nothing references any more,
// under a "gc" journal that recovery carries forward when interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skillstore/store.h"

namespace zv::skillstore {

struct CollectOptions {
  // The digests the skill lock and the receipts reference; required.
  std::function<Result<std::set<std::string>>(const ctx::Context&)> References;
  // Entries whose manifest is younger are kept; zero or less means 24 h.
  std::chrono::nanoseconds GracePeriod{0};
  std::function<std::chrono::system_clock::time_point()> Now;
  // Entries provided only locally that may be removed all the same.
  std::vector<std::string> Prune;
};

struct CollectReport {
  std::string TxID;
  std::vector<std::string> Removed;
  std::vector<std::string> Referenced;
  std::vector<std::string> Young;
  std::vector<std::string> LocalOnly;
  std::vector<std::string> QuarantineRemoved;
};

// Fills report whenever the checks passed, also when an error is returned.
zv::Error Collect(const Store& store, const ctx::Context& ctx, const CollectOptions& opts,
                  CollectReport* report);

}  // namespace zv::skillstore
