/*
 * Sorts the differences between the store's index snapshot and the stored rows into changes,
 * deletions, sequence updates and kept entries. detect loads both sides, takes a name MAC for each
 * snapshot entry and settles the mode; NeedsRead then picks the refs whose values are worth
 * reading, ClassifyEntry judges those values, and ClassifyMissing judges the rows left without an
 * entry. They all share one detection, so order matters: rows and nameOf must be filled before
 * DetectMode, and the mode must be set before anything is classified. GuardMassDelete comes last
 * because it counts the finished changes.
 */
#include "secrets/secretsync/detect.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/reconcile.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/macs.h"

namespace zv::secretsync {

Result<std::string> NameMacOf(const Engine& e, std::string_view ref) {
  return syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel, {ref});
}

namespace {

// Builds the key on first use and returns a pointer into the detection itself, so the pointer must
// not be kept across a move of det.
Result<const syncstate::LocalMACKey*> KeyOf(const Engine& e, detection& det) {
  if (!det.macKey) {
    ZV_ASSIGN_OR_RETURN(syncstate::LocalMACKey key, syncstate::LocalMACKey::New(e.dev.LSK));
    det.keyCheck = key.MAC(syncstate::kNameMACLabel, {std::string_view()});
    det.macKey.emplace(std::move(key));
  }
  return &*det.macKey;
}

// The earlier detection when its MACs were taken under this one's key.
Result<const detection*> EarlierOf(const Engine& e, detection& det) {
  if (det.earlier == nullptr || det.earlierChecked) return det.earlier;
  // Marked before the comparison so that it runs once; afterwards det.earlier, null or not, is the
  // standing answer for this run.
  det.earlierChecked = true;
  // An earlier detection that never made its key took no MACs of its own, so there is nothing to
  // borrow from it.
  if (det.earlier->keyCheck.empty()) {
    det.earlier = nullptr;
    return det.earlier;
  }
  ZV_TRY_STATUS(KeyOf(e, det).error());
  if (det.keyCheck != det.earlier->keyCheck) det.earlier = nullptr;
  return det.earlier;
}

// Borrows the MAC when the earlier detection knew the ref and hashes only otherwise. EarlierOf has
// to come first: a MAC taken under another key would match none of this device's rows.
Result<std::string> NameMacIn(const Engine& e, detection& det, const std::string& ref) {
  ZV_ASSIGN_OR_RETURN(const detection* earlier, EarlierOf(e, det));
  if (earlier != nullptr) {
    if (auto known = earlier->nameOf.find(ref); known != earlier->nameOf.end()) {
      return known->second;
    }
  }
  ZV_ASSIGN_OR_RETURN(const syncstate::LocalMACKey* key, KeyOf(e, det));
  return key->MAC(syncstate::kNameMACLabel, {ref});
}

// Whether two entries agree on every input of the meta MAC.
bool SameMetaInputs(const secrets::Metadata& a, const secrets::Metadata& b) {
  // Seq is left out on purpose of the comparison: an entry whose sequence number alone moved still
  // reuses its MAC.
  return a.Ref == b.Ref && a.Creator == b.Creator && a.CreatedAt == b.CreatedAt &&
         a.RotatedAt == b.RotatedAt && a.RotateTTLDays == b.RotateTTLDays &&
         a.Profile.Equal(b.Profile);
}

// Borrowing needs both a MAC taken earlier and an earlier entry with equal inputs. If the metadata
// was edited in between, this returns nothing and the caller hashes again.
std::optional<std::string> EarlierMetaMac(const detection* earlier,
                                          const secrets::IndexSnapshotEntry& entry) {
  if (earlier == nullptr) return std::nullopt;
  auto mac = earlier->metaOf.find(entry.Ref);
  if (mac == earlier->metaOf.end()) return std::nullopt;
  auto was = earlier->entries.find(entry.Ref);
  if (was == earlier->entries.end() || !SameMetaInputs(*was->second, entry)) return std::nullopt;
  return mac->second;
}

// The meta MAC of one of the detection's entries, kept for a later
// detection.
Result<std::string> MetaMacIn(const Engine& e, detection& det,
                              const secrets::IndexSnapshotEntry& entry) {
  ZV_ASSIGN_OR_RETURN(const detection* earlier, EarlierOf(e, det));
  std::optional<std::string> mac = EarlierMetaMac(earlier, entry);
  if (!mac) {
    ZV_ASSIGN_OR_RETURN(const syncstate::LocalMACKey* key, KeyOf(e, det));
    ZV_ASSIGN_OR_RETURN(mac, syncstate::MetaMAC(*key, entry));
  }
  // Stored even when borrowed, so the next detection needs only this one and not a chain of older
  // ones.
  det.metaOf[entry.Ref] = *mac;
  return *mac;
}

}  // namespace

bool IsMarkerRow(const syncstate::LocalMapRow& row) { return row.ValueMAC == kZeroMAC; }

bool IsSyncedRow(const syncstate::LocalMapRow& row) {
  return row.LocalOnlyReason.empty() && !IsMarkerRow(row);
}

// The division rounds down, and the floor of 5 holds up to 29 rows: 29 * 20 / 100 is 5, 30 rows
// give 6 and 100 rows give 20.
int64_t MassDeleteLimit(int64_t synced_rows) { return std::max<int64_t>(5, synced_rows * 20 / 100); }

// The first test that hits decides, so a changed generation reads as "replaced" even if the
// sequence also went back. Without a stored sequence there is nothing to compare with, and the
// mode is "normal".
std::string DetectMode(const detection& det, bool has_index_seq, const std::string& stored_gen,
                       int64_t stored_seq, const secrets::IndexSnapshot& snap) {
  if (!has_index_seq) return "normal";
  if (snap.RegenerationPending) return "replaced";
  // Generations count only when both sides have one; a missing one on either side is no evidence
  // of replacement.
  if (!stored_gen.empty() && !snap.Generation.empty() && stored_gen != snap.Generation) {
    return "replaced";
  }
  // A zero sequence is legacy only when something contradicts it, either a stored sequence above 0
  // or entries present. An empty index that was never counted stays "normal".
  if (snap.Seq == 0 && (stored_seq > 0 || !snap.Entries.empty())) return "legacy";
  if (snap.Seq > 0 && snap.Seq < stored_seq) return "restore";
  // The index sequence can look current while a single entry went back, so entries are also held
  // against their rows: a row at 12 with an entry at 9 means "restore". Marker rows and entries
  // without a sequence are no evidence.
  for (const secrets::IndexSnapshotEntry& entry : snap.Entries) {
    auto mac = det.nameOf.find(entry.Ref);
    if (mac == det.nameOf.end()) continue;
    auto row = det.rows.find(mac->second);
    if (row == det.rows.end() || IsMarkerRow(row->second)) continue;
    if (entry.Seq > 0 && entry.Seq < row->second.EntrySeq) return "restore";
  }
  return "normal";
}

namespace {

int64_t UnixMillis(secrets::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Everything detect reads of sync.db, in one read transaction.
struct StoredView {
  std::optional<std::string> generation;
  // Unset differs from 0: unset makes DetectMode answer "normal" at once, while a stored 0 still
  // goes through its tests.
  std::optional<int64_t> indexSeq;
  std::set<std::string> pending;
};

Result<StoredView> ReadStored(const ctx::Context& ctx, Engine& e, detection& det) {
  StoredView v;
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::LocalMapRow> rows, tx.LocalMap(ctx));
    // The rows come in name MAC order, so each goes in at the end.
    for (syncstate::LocalMapRow& row : rows) {
      // Copied before the row is moved away below. The map key is a separate copy too, since key
      // and row are handed over in the same call.
      det.rowByItem[row.ItemID] = row;
      std::string mac = row.NameMAC;
      det.rows.insert_or_assign(det.rows.end(), std::move(mac), std::move(row));
    }
    ZV_ASSIGN_OR_RETURN(v.generation, tx.MetaString(ctx, "index_generation"));
    ZV_ASSIGN_OR_RETURN(v.indexSeq, tx.MetaInt(ctx, "index_seq"));
    ZV_ASSIGN_OR_RETURN(v.pending, PendingItemRows(ctx, tx));
    return {};
  });
  if (err) return err;
  return v;
}

const syncstate::LocalMapRow* RowOf(const detection& det, const std::string& name_mac) {
  auto it = det.rows.find(name_mac);
  return it == det.rows.end() ? nullptr : &it->second;
}

// Whether the entry of ref must be read to classify it (step 5 of detect).
Result<bool> NeedsRead(const ctx::Context& ctx, Engine& e, detection& det,
                       const secrets::IndexSnapshotEntry& entry) {
  const syncstate::LocalMapRow* row = RowOf(det, det.nameOf.at(entry.Ref));
  if (row == nullptr) return true;
  // A null change asks for a verdict from metadata alone. False means the entry has already been
  // settled as kept and needs no value.
  if (IsMarkerRow(*row)) return ClassifyMarked(ctx, e, det, nullptr, entry, *row);
  if (!row->LocalOnlyReason.empty()) return row->EntrySeq < entry.Seq;
  // An unmoved sequence is not enough even in normal mode: the meta MAC is compared as well, so a
  // metadata edit that left the sequence alone still leads to a read.
  if (det.mode == "normal" && row->EntrySeq >= entry.Seq) {
    ZV_ASSIGN_OR_RETURN(std::string meta, MetaMacIn(e, det, entry));
    return meta != row->MetaMAC;
  }
  return true;
}

void GuardMassDelete(detection& det, const SyncOptions& opts) {
  int64_t synced = 0;
  for (const auto& [mac, row] : det.rows) {
    if (IsSyncedRow(row)) ++synced;
  }
  int64_t deletions = 0;
  for (const LocalChange& c : det.changes) {
    if (c.tombstone) ++deletions;
  }
  // The limit is measured on the rows as they stood before this cycle. With 40 synced rows it is
  // 8, so eight deletions pass and a ninth sets the flag.
  if (deletions > MassDeleteLimit(synced) && !opts.AllowMassDelete) det.massDelete = true;
}

}  // namespace

Result<int64_t> TombstoneSignedAt(const ctx::Context& ctx, Engine& e, detection& det,
                                  const std::string& item_id) {
  // A cached 0 is an answer as well (no item, or a live one), so the database is asked once per
  // item.
  if (auto it = det.deletedAt.find(item_id); it != det.deletedAt.end()) return it->second;
  std::optional<syncstate::ItemRow> item;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(item, tx.GetItem(ctx, item_id));
    return {};
  }));
  int64_t at = 0;
  if (item && item->Tombstone) {
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord head, ParseStoredRecord(item->HeadRecordJSON));
    at = head.TS;
  }
  det.deletedAt[item_id] = at;
  return at;
}

Result<bool> ClassifyMarked(const ctx::Context& ctx, Engine& e, detection& det,
                            LocalChange* change, const secrets::IndexSnapshotEntry& entry,
                            const syncstate::LocalMapRow& row) {
  ZV_ASSIGN_OR_RETURN(std::string meta, MetaMacIn(e, det, entry));
  // Equal metadata means this is the entry the marker already accounts for. Otherwise the times
  // decide: an entry last rotated at 1000 ms predates a deletion signed at 2000 ms, while one
  // rotated at 2000 ms or later does not. Without a tombstone the time is 0 and cannot make the
  // entry older.
  bool predates = meta == row.MetaMAC;
  if (!predates) {
    ZV_ASSIGN_OR_RETURN(int64_t deleted_at, TombstoneSignedAt(ctx, e, det, row.ItemID));
    predates = deleted_at > 0 && UnixMillis(entry.LastRotatedAt()) < deleted_at;
  }
  if (!predates) {
    // A change cannot be built without the value, so the caller is told to read it; ClassifyEntry
    // then calls again with a change.
    if (change == nullptr) return true;
    if (det.mode == "normal") {
      // Written anew after the item's deletion: a fresh item.
      change->row = row;
      det.changes.push_back(std::move(*change));
      // The key is taken from the stored element, because *change has just been moved from.
      det.creates[det.changes.back().ref] = &det.changes.back();
      det.changedItems.insert(row.ItemID);
      return false;
    }
  }
  // Also reached by a newer entry when the mode is not normal: its sequence and times are not
  // trusted enough to create an item, so it stays local and raises an attention.
  det.kept.insert(entry.Ref);
  // The row already records this sequence, so the entry was dealt with before. Without this return
  // each detection would raise the same attention again.
  if (predates && entry.Seq == row.EntrySeq) return false;
  syncstate::LocalMapRow updated = row;
  updated.EntrySeq = std::max<int64_t>(entry.Seq, 0);
  updated.MetaMAC = meta;
  det.keptUpdates[row.NameMAC] = std::move(updated);
  det.attention.push_back({"skipped_repair", "", row.ItemID, entry.Ref});
  return false;
}

Error ClassifyEntry(const ctx::Context& ctx, Engine& e, detection& det, const std::string& ref) {
  auto value = det.values.find(ref);
  // A ref whose value did not come back is left alone. Its entry still exists, so ClassifyMissing
  // does not take it for a deletion either.
  if (value == det.values.end()) return {};
  const secrets::IndexSnapshotEntry& entry = *det.entries.at(ref);
  LocalChange c;
  c.ref = ref;
  c.nameMAC = det.nameOf.at(ref);
  c.local.Value = value->second;
  c.local.Meta = entry;
  ZV_ASSIGN_OR_RETURN(const syncstate::LocalMACKey* key, KeyOf(e, det));
  c.valueMAC = syncstate::ValueMAC(*key, ref, value->second);
  ZV_ASSIGN_OR_RETURN(c.metaMAC, MetaMacIn(e, det, entry));
  c.entrySeq = entry.Seq;

  const syncstate::LocalMapRow* row = RowOf(det, c.nameMAC);
  if (row == nullptr) {
    det.changes.push_back(std::move(c));
    det.creates[ref] = &det.changes.back();
    return {};
  }
  // Handled like a new secret, listed in creates, but with its existing row attached. This comes
  // before the MAC comparison, so unchanged content does not hold it back.
  if (!row->LocalOnlyReason.empty()) {
    c.row = *row;
    det.changes.push_back(std::move(c));
    det.creates[ref] = &det.changes.back();
    return {};
  }
  // Same content as mapped, so only the sequence is brought in line, downwards too: after a
  // restore a row at 12 with an entry at 9 takes 9.
  if (c.valueMAC == row->ValueMAC && c.metaMAC == row->MetaMAC) {
    if (entry.Seq != row->EntrySeq) det.seqOnly[c.nameMAC] = entry.Seq;
    return {};
  }
  if (IsMarkerRow(*row)) return ClassifyMarked(ctx, e, det, &c, entry, *row).error();
  // The restored value is still added to changes below; the attention only reports it. A
  // difference in metadata alone raises none.
  if (det.mode == "restore" && c.valueMAC != row->ValueMAC) {
    det.attention.push_back({"skipped_repair", "", row->ItemID, ref});
  }
  c.row = *row;
  det.changedItems.insert(row->ItemID);
  det.changes.push_back(std::move(c));
  return {};
}

Error ClassifyMissing(const Engine& e, detection& det, const std::set<std::string>& pending) {
  std::map<std::string, int64_t> deletedSeq;  // name MAC to its largest deletion sequence
  for (const secrets::DeletedRef& d : det.snap->Deleted) {
    std::string name_mac;
    if (auto known = det.nameOf.find(d.Ref); known != det.nameOf.end()) {
      name_mac = known->second;
    } else {
      ZV_ASSIGN_OR_RETURN(name_mac, NameMacIn(e, det, d.Ref));
      // Named, so a deletion carries its ref and a settlement can find a
      // deleted secret by name.
      det.refByName[name_mac] = d.Ref;
    }
    int64_t& seq = deletedSeq[name_mac];
    seq = std::max(seq, d.Seq);
  }
  for (const auto& [name_mac, row] : det.rows) {
    // refByName now holds deleted refs as well, so a known name does not prove the entry exists.
    // The ref must also be in entries, under this same MAC.
    if (auto ref = det.refByName.find(name_mac); ref != det.refByName.end()) {
      auto name = det.nameOf.find(ref->second);
      if (det.entries.count(ref->second) > 0 && name != det.nameOf.end() &&
          name->second == name_mac) {
        continue;
      }
    }
    if (IsMarkerRow(row)) continue;
    // Nothing was synced for this local-only row, so there is no remote revision to delete and
    // dropping the row is enough.
    if (!row.LocalOnlyReason.empty() && row.SyncedRevision == 0) {
      det.dropRows.push_back(name_mac);
      continue;
    }
    auto deleted = deletedSeq.find(name_mac);
    // A row at 5 with a deletion record at 8 becomes a tombstone. A record at 5 or below is no
    // newer than what the row has already seen, and falls through.
    if (det.mode == "normal" && deleted != deletedSeq.end() && row.EntrySeq < deleted->second) {
      LocalChange c;
      auto ref = det.refByName.find(name_mac);
      if (ref != det.refByName.end()) c.ref = ref->second;
      c.nameMAC = name_mac;
      c.tombstone = true;
      c.entrySeq = deleted->second;
      c.row = row;
      det.changedItems.insert(row.ItemID);
      det.changes.push_back(std::move(c));
    } else if (deleted != deletedSeq.end() && pending.count(row.ItemID) > 0) {
      det.changedItems.insert(row.ItemID);
    } else {
      det.vanished.insert(row.ItemID);
    }
  }
  return {};
}

Result<detection> detect(const ctx::Context& ctx, Engine& e, const SyncOptions& opts,
                         const detection* earlier) {
  detection det;
  det.earlier = earlier;
  auto snap = e.store->SharedSnapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());
  det.snap = std::move(snap).value();
  ZV_ASSIGN_OR_RETURN(StoredView stored, ReadStored(ctx, e, det));

  // The snapshot's entries are in ref order, so the maps by ref fill at
  // their ends.
  for (const secrets::IndexSnapshotEntry& entry : det.snap->Entries) {
    ZV_ASSIGN_OR_RETURN(std::string mac, NameMacIn(e, det, entry.Ref));
    det.entries.insert_or_assign(det.entries.end(), entry.Ref, &entry);
    det.refByName[mac] = entry.Ref;
    det.nameOf.insert_or_assign(det.nameOf.end(), entry.Ref, std::move(mac));
  }
  det.mode = DetectMode(det, stored.indexSeq.has_value(), stored.generation.value_or(""),
                        stored.indexSeq.value_or(0), *det.snap);
  if (det.mode == "legacy") det.attention.push_back({"legacy_rewrite"});

  std::vector<std::string> toRead;
  for (const secrets::IndexSnapshotEntry& entry : det.snap->Entries) {
    ZV_ASSIGN_OR_RETURN(bool read, NeedsRead(ctx, e, det, entry));
    if (read) toRead.push_back(entry.Ref);
  }
  if (!toRead.empty()) {
    auto values = e.store->ReadValues(ctx, toRead);
    if (!values.ok()) return Errorf("secretsync: read changed secrets: {}", values.error());
    det.values = std::move(values).value();
  }
  for (const std::string& ref : toRead) ZV_TRY_STATUS(ClassifyEntry(ctx, e, det, ref));
  // Runs after the entries, so tombstones follow the writes in changes.
  ZV_TRY_STATUS(ClassifyMissing(e, det, stored.pending));
  GuardMassDelete(det, opts);
  // The earlier detection belongs to the caller and may be gone by the time this one is used, so
  // no pointer to it leaves with the result.
  det.earlier = nullptr;
  det.earlierChecked = false;
  return det;
}

}  // namespace zv::secretsync
