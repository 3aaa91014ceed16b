// Item state and conflicts: the per-item state a device rebuilds by
// replaying an item's records in change-log order, and the state digest
// that checkpoints sign.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/items.h"

namespace zv::zvv1 {

struct ConflictBranch {
  std::string ConflictID;
  std::string RecordDigest;
  SignedRecord Record;
};

struct ItemState {
  std::string VaultID;
  std::string ItemID;
  int64_t Revision = 0;
  bool Tombstone = false;
  int64_t TombstoneRevision = 0;
  std::string Head;
  std::vector<ConflictBranch> Conflicts;
  // Digests of every record applied or branched, in order.
  std::vector<std::string> Seen;
  // The same digests as a set, so that a long history stays linear to
  // replay; ApplyRecord keeps it beside Seen.
  std::unordered_set<std::string> SeenSet;
};

struct ApplyResult {
  ItemState State;
  std::string Outcome;  // "applied" or "conflict"
  int64_t Revision = 0;
  std::string ConflictID;
};

struct StateRow {
  std::string ItemID;
  int64_t Revision = 0;
  std::string Head;
};

// prior may be null for an item not yet known; an empty conflict_id draws
// a fresh one when the record becomes a branch.
Result<ApplyResult> ApplyRecord(const ItemState* prior, std::string_view conflict_id, const SignedRecord& record);
// Moves the prior state in instead of copying it (a replay loop's form).
Result<ApplyResult> ApplyRecord(ItemState&& prior, std::string_view conflict_id, const SignedRecord& record);
Result<std::string> ComputeStateDigest(const std::vector<StateRow>& rows);

}  // namespace zv::zvv1
