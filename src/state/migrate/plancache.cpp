/*
 * Keeps plans in a map under one mutex, with expiry judged by the injected clock whenever a plan
 * is stored or fetched.
 */
#include "state/migrate/plancache.h"

#include <mutex>

namespace zv::migrate {

PlanCache::PlanCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void PlanCache::Put(Plan plan) {
  std::unique_lock lock(mu_);
  const auto now = clock_();
  // An entry exactly 600 seconds old stays, as in Get.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.inserted > kTTL; });
  if (entries_.size() >= kCapacity) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.inserted < oldest->second.inserted) oldest = it;
    entries_.erase(oldest);
  }
  // Copied first, because the plan is moved into the entry in the same call that takes the key.
  std::string id = plan.PlanID;
  entries_.insert_or_assign(std::move(id), Entry{std::move(plan), now});
}

std::optional<Plan> PlanCache::Get(const std::string& plan_id) {
  // Exclusive, not shared: an expired entry is erased here.
  std::unique_lock lock(mu_);
  auto it = entries_.find(plan_id);
  if (it == entries_.end()) return std::nullopt;
  if (clock_() - it->second.inserted > kTTL) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.plan;
}

size_t PlanCache::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace zv::migrate
