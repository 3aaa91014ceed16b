/*
 * Folds signed records into one item's state, one at a time, and hashes a list of item rows into a
 * digest. A record based on the current revision advances the item; one based on another revision
 * is kept as a conflict branch, which a later record can close by naming it. Both ApplyRecord
 * forms share one body: the pointer form copies or creates a state and moves it in.
 */
#include "secrets/zvv1/itemstate.h"

#include <algorithm>

#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {

// Errors are returned before the state changes, apart from filling SeenSet, so after a failure the
// caller's object still holds its state. After a success it has been moved from.
Result<ApplyResult> ApplyRecord(ItemState&& s, std::string_view conflict_id, const SignedRecord& record) {
  if (s.VaultID != record.VaultID || s.ItemID != record.ItemID) return BadRequest("record does not belong to this item");
  ZV_ASSIGN_OR_RETURN(std::string d, RecordDigest(record));
  // A state built by hand may lack the set; it is filled from the list once.
  if (s.SeenSet.size() != s.Seen.size()) s.SeenSet = std::unordered_set<std::string>(s.Seen.begin(), s.Seen.end());
  if (s.SeenSet.count(d)) return NewErr(kConflict, "replayed record");
  // A delete based on revision 3 sets TombstoneRevision to 4, so a record based on 3 stops here,
  // while one based on 4 can bring the item back as revision 5.
  if (record.BaseRevision < s.TombstoneRevision) return NewErr(kTombstoned, "item was deleted at a later revision");
  ApplyResult out;
  // Revision and Head stay as they are on this path, and the record's Tombstone and Resolves are
  // not acted on.
  if (record.BaseRevision != s.Revision) {
    std::string id = conflict_id.empty() ? RandomID() : std::string(conflict_id);
    ZV_TRY_STATUS(AsB64(Value(id), "conflict_id", 16).error());
    for (const ConflictBranch& b : s.Conflicts)
      if (b.ConflictID == id) return BadRequest("duplicate conflict_id");
    s.Conflicts.push_back(ConflictBranch{id, d, record});
    s.Seen.push_back(d);
    s.SeenSet.insert(d);
    out.State = std::move(s);
    out.Outcome = "conflict";
    out.Revision = 0;
    out.ConflictID = id;
    return out;
  }
  if (record.Tombstone && (s.Revision == 0 || s.Tombstone)) return BadRequest("cannot delete a missing or deleted item");
  for (const std::string& r : record.Resolves) {
    bool open = false;
    for (const ConflictBranch& b : s.Conflicts) open = open || b.ConflictID == r;
    if (!open) return BadRequest("resolves names an unknown conflict branch");
  }
  s.Revision = record.BaseRevision + 1;
  s.Tombstone = record.Tombstone;
  if (record.Tombstone) s.TombstoneRevision = record.BaseRevision + 1;
  s.Head = d;
  std::vector<ConflictBranch> kept;
  for (ConflictBranch& b : s.Conflicts)
    if (std::find(record.Resolves.begin(), record.Resolves.end(), b.ConflictID) == record.Resolves.end())
      kept.push_back(std::move(b));
  s.Conflicts = std::move(kept);
  s.Seen.push_back(d);
  s.SeenSet.insert(d);
  out.Revision = s.Revision;
  out.State = std::move(s);
  out.Outcome = "applied";
  return out;
}

Result<ApplyResult> ApplyRecord(const ItemState* prior, std::string_view conflict_id, const SignedRecord& record) {
  ItemState s;
  if (prior) {
    s = *prior;
  } else {
    s.VaultID = record.VaultID;
    s.ItemID = record.ItemID;
  }
  return ApplyRecord(std::move(s), conflict_id, record);
}

Result<std::string> ComputeStateDigest(const std::vector<StateRow>& rows) {
  std::vector<const StateRow*> kept;
  for (const StateRow& r : rows)
    if (r.Revision > 0) kept.push_back(&r);
  // Sorting makes the digest independent of row order and puts equal ids side by side, so
  // comparing neighbours finds duplicates. Rows with revision 0 are already gone and cannot clash.
  std::stable_sort(kept.begin(), kept.end(), [](const StateRow* a, const StateRow* b) { return a->ItemID < b->ItemID; });
  Array arr;
  arr.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && kept[i]->ItemID == kept[i - 1]->ItemID) return BadRequest("duplicate item in state");
    arr.push_back(Array{kept[i]->ItemID, kept[i]->Revision, kept[i]->Head});
  }
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(Value(std::move(arr))));
  return SHA256B64(enc);
}

}  // namespace zv::zvv1
