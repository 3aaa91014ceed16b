// Reconciliation: for every pulled item head this device has not caught up
// with, decide what becomes of the local secrets store. The remote value is
// written or the remote deletion carried out (an apply plan); a local entry
// that already agrees only gets its mapping brought up to date (a link
// plan); a locally edited entry keeps its edit, which goes out as a local
// change (a conflict branch for a live head); a head that does not open or
// cannot be applied is left alone with an attention item; two items created
// under one name on two devices are merged onto the smaller item id.
//
// Decisions read only the detection's snapshot and the values read in one
// batch; a local edit made after the snapshot is caught by the store's
// sequence guard when the plans are applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

struct PullState;

// One planned store write or delete.
struct ApplyPlan {
  std::string itemID;
  int64_t revision = 0;  // the head revision applied
  std::string ref;
  std::string nameMAC;
  bool isDelete = false;
  LocalSecret local;  // empty for a delete
  std::string valueMAC, metaMAC;
  // The state the entry must be in when the write lands: 0 no entry, -1
  // an entry with sequence 0, N > 0 an entry with sequence N.
  int64_t expect = 0;
};

// A mapping written as it is, without touching the store.
struct LinkPlan {
  syncstate::LocalMapRow row;
};

// The value MAC and meta MAC of one local entry.
struct MacPair {
  std::string value, meta;
  bool operator==(const MacPair&) const = default;
};

// One remote head under decision.
struct ItemCandidate {
  syncstate::ItemRow item;
  syncstate::LocalMapRow row;  // all empty when not mapped
  bool mapped = false;
  std::optional<LocalSecret> payload;  // none for a tombstone
  std::string ref;
  std::string nameMAC;
  bool skip = false;
  std::optional<syncstate::ProfileOriginsRow> origins;
  HeadProfile profile;  // NOLINT(readability-identifier-naming)
};

// What one decision plans: at most one of the two.
struct decision {
  std::optional<ApplyPlan> apply;  // NOLINT(readability-identifier-naming)
  std::optional<LinkPlan> link;  // NOLINT(readability-identifier-naming)
};

Result<std::vector<ItemCandidate>> ReconcileCandidates(const ctx::Context& ctx, Engine& e,
                                                       detection& det);
// Item ids with a queued outbox row of kind "item".
Result<std::set<std::string>> PendingItemRows(const ctx::Context& ctx, syncstate::Tx& tx);
// Whether an open conflict branch of the item was written by this device.
Result<bool> HasOwnOpenBranch(const ctx::Context& ctx, syncstate::Tx& tx, const Engine& e,
                              const std::string& item_id);
Error ResolveCandidate(const Engine& e, detection& det, const PullState& ps, ItemCandidate& c,
                       Report& report);
Result<decision> DecideCandidate(const Engine& e, detection& det, ItemCandidate& c,
                                 Report& report);
Result<decision> DecideNewRemoteItem(const Engine& e, detection& det, ItemCandidate& c);
Result<decision> MergeOntoCanonical(const Engine& e, detection& det, ItemCandidate& c,
                                    const MacPair& remote, const syncstate::LocalMapRow& local);
Result<decision> RetireOwnDuplicate(const Engine& e, detection& det, ItemCandidate& c,
                                    const std::string& mapped_item);

Result<MacPair> PayloadMaCs(const Engine& e, const LocalSecret& secret);
// A pulled secret without a creation time keeps the local entry's, or gets
// the engine's clock for a new entry: the store fills a missing one itself,
// and the recorded meta MAC must be that of the entry as written.
void KeepCreationTime(const Engine& e, LocalSecret& pulled, const secrets::Metadata* current);
// The MACs of the entry of ref and the value read for it; none when no
// value was read.
Result<std::optional<MacPair>> CurrentMaCs(const Engine& e, const detection& det,
                                           const std::string& ref);

}  // namespace zv::secretsync
