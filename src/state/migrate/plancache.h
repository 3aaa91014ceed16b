// Reconciled plans held in memory between the review and the request to run
// them, keyed by plan id, so execution works on exactly the plan the user
// saw. Capacity 32, time to live 10 minutes; a hit neither removes the plan
// nor extends its life. One cache per owning process, shared by its request
// threads. Nothing is written to disk.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "state/migrate/plan.h"

namespace zv::migrate {

class PlanCache {
 public:
  static constexpr size_t kCapacity = 32;
  static constexpr std::chrono::seconds kTTL{600};
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // clock: the wall clock unless a test passes its own.
  explicit PlanCache(Clock clock = {});

  // Stores the plan under its id, sweeping expired entries and, when full,
  // the oldest one first (even when the id is already held).
  void Put(Plan plan);
  // The plan while it is at most 10 minutes old; an older one is dropped.
  std::optional<Plan> Get(const std::string& plan_id);
  // Entries held, expired ones included until the next Put or Get.
  size_t Len() const;

 private:
  struct Entry {
    Plan plan;
    std::chrono::system_clock::time_point inserted;
  };
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace zv::migrate
