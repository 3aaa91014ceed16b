// Exposure marking after a removal: a rekey event lists the items the
// removed devices could read; the pull keeps them in needs_rotate. After
// every cycle that did not end in an alarm, each such local secret whose
// value is still the synced one is marked exposed in the secrets store, and
// once its item is deleted or written under the new key epoch the mark and
// the needs_rotate row are cleared.
//
// The store applies each mark only while the entry still has the sequence
// seen here, so a local edit made meanwhile is never marked.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secretsync {

class Engine;

// The needs_rotate items split by their stored heads: still exposed (head
// older than the mark's epoch) or resolved (tombstoned, or written at or
// after it). Items with no stored head are in neither.
struct ExposureSets {
  std::set<std::string> exposed;
  std::set<std::string> resolved;
};

Error ReconcileExposure(const ctx::Context& ctx, Engine& e);

}  // namespace zv::secretsync
