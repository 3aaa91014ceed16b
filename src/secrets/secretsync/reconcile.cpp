/*
 * Decides for each pulled item head what happens to this device's copy of the secret: write the
 * head to the local store, only move the mapping, queue the local state as a change, or wait.
 * ReconcileWithPull selects the heads in one state view, opens them, reads local values in one
 * batch, decides, and hands writes and links to ApplyPlans together. The steps share detection:
 * decisions add to its changes, changedItems and claimed, so an earlier candidate affects later
 * ones. The choice rests on comparing MACs of the local, remote and last synced content.
 */
#include "secrets/secretsync/reconcile.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/apply.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/macs.h"

namespace zv::secretsync {

// Both MACs are keyed with this device's LSK, so they compare only with MACs made on this device,
// such as those in its mapping rows. The value MAC also takes the ref.
Result<MacPair> PayloadMaCs(const Engine& e, const LocalSecret& secret) {
  MacPair m;
  ZV_ASSIGN_OR_RETURN(m.value, syncstate::ValueMAC(e.dev.LSK, secret.Meta.Ref, secret.Value));
  ZV_ASSIGN_OR_RETURN(m.meta, syncstate::MetaMAC(e.dev.LSK, secret.Meta));
  return m;
}

// Fills in only a missing creation time: the existing entry's if there is one, else now.
// DecideCandidate calls it before taking the remote MACs, because MetaMAC is given the whole Meta.
void KeepCreationTime(const Engine& e, LocalSecret& pulled, const secrets::Metadata* current) {
  if (pulled.Meta.CreatedAt != secrets::Time{}) return;
  if (current != nullptr) {
    pulled.Meta.CreatedAt = current->CreatedAt;
    return;
  }
  pulled.Meta.CreatedAt = secrets::Time(std::chrono::milliseconds(e.NowMs()));
}

// Empty when the entry or its value is not in det. Callers then decide nothing for the item rather
// than treat it as changed or deleted.
Result<std::optional<MacPair>> CurrentMaCs(const Engine& e, const detection& det,
                                           const std::string& ref) {
  auto value = det.values.find(ref);
  auto entry = det.entries.find(ref);
  if (value == det.values.end() || entry == det.entries.end()) return std::optional<MacPair>();
  LocalSecret current{value->second, *entry->second};
  ZV_ASSIGN_OR_RETURN(MacPair m, PayloadMaCs(e, current));
  return std::optional<MacPair>(std::move(m));
}

// Being a set, it holds an item once however many rows its chain has queued; rows of other kinds
// are left out.
Result<std::set<std::string>> PendingItemRows(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
  std::set<std::string> out;
  for (const syncstate::OutboxRow& row : rows) {
    if (row.Kind == "item") out.insert(row.ItemID);
  }
  return out;
}

// A stored record that does not parse is returned as an error, which ends the reconcile instead of
// passing for "no branch".
Result<bool> HasOwnOpenBranch(const ctx::Context& ctx, syncstate::Tx& tx, const Engine& e,
                              const std::string& item_id) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ConflictRow> open, tx.Conflicts(ctx, item_id, true));
  for (const syncstate::ConflictRow& row : open) {
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseStoredRecord(row.RecordJSON));
    if (rec.Author == e.cfg.DeviceID) return true;
  }
  return false;
}

namespace {

// Whether a head is held back from this pass (the selection rules in order).
Result<bool> HeldBack(const ctx::Context& ctx, syncstate::Tx& tx, const Engine& e,
                      const detection& det, const syncstate::ItemRow& item,
                      const syncstate::LocalMapRow* row) {
  if (!item.Quarantine.empty() || item.Kind != "secret") return true;
  if (row != nullptr && !row->LocalOnlyReason.empty()) return true;
  // A head already taken is held: synced 5 against head 5 stops here, head 6 goes on. The
  // exception is a live item whose local entry vanished, which must come through at an equal
  // revision so that it can be written again.
  if (row != nullptr && row->SyncedRevision >= item.Revision &&
      !(det.vanished.count(item.ItemID) > 0 && !item.Tombstone)) {
    return true;
  }
  // Nothing local exists to delete. This also means an unmapped candidate is never a tombstone,
  // which DecideNewRemoteItem needs because it dereferences the payload unchecked.
  if (row == nullptr && item.Tombstone) return true;
  // A local change or a queued row for the item still has to go out; applying the head now could
  // overwrite what the user did.
  if (det.changedItems.count(item.ItemID) > 0 || det.pendingItems.count(item.ItemID) > 0) {
    return true;
  }
  return HasOwnOpenBranch(ctx, tx, e, item.ItemID);
}

const secrets::IndexSnapshotEntry* EntryOf(const detection& det, const std::string& ref) {
  if (ref.empty()) return nullptr;
  auto it = det.entries.find(ref);
  return it == det.entries.end() ? nullptr : it->second;
}

// Needs c.payload to be set. expect is 0 where no local entry was found and otherwise the entry's
// ExpectEntrySeq(), so the plan carries the store state the decision was based on.
ApplyPlan WritePlan(const ItemCandidate& c, const MacPair& macs, int64_t expect) {
  ApplyPlan p;
  p.itemID = c.item.ItemID;
  p.revision = c.item.Revision;
  p.ref = c.ref;
  p.nameMAC = c.nameMAC;
  p.local = *c.payload;
  p.valueMAC = macs.value;
  p.metaMAC = macs.meta;
  p.expect = expect;
  return p;
}

// A decision carries a write, a link or neither; an empty one leaves the store and the mapping
// alone.
decision ApplyOnly(ApplyPlan p) {
  decision d;
  d.apply = std::move(p);
  return d;
}

decision LinkOnly(syncstate::LocalMapRow row) {
  decision d;
  d.link = LinkPlan{std::move(row)};
  return d;
}

syncstate::LocalMapRow LinkRow(const std::string& name_mac, const std::string& item_id,
                               int64_t entry_seq, const MacPair& macs, int64_t revision) {
  syncstate::LocalMapRow row;
  row.NameMAC = name_mac;
  row.ItemID = item_id;
  row.EntrySeq = entry_seq;
  row.ValueMAC = macs.value;
  row.MetaMAC = macs.meta;
  row.SyncedRevision = revision;
  return row;
}

// The mapping of a deletion that needs no store write: no live value, the
// head's revision taken.
syncstate::LocalMapRow DeletedRow(const syncstate::LocalMapRow& mapping, int64_t entry_seq,
                                  int64_t revision) {
  syncstate::LocalMapRow row = mapping;
  // Neither number moves backwards: a mapping at 7 with snapshot sequence 12 becomes 12, and with
  // 0 passed in it stays 7. The final 0 also lifts a negative sequence.
  row.EntrySeq = std::max<int64_t>({mapping.EntrySeq, entry_seq, 0});
  row.SyncedRevision = std::max(mapping.SyncedRevision, revision);
  // DecideNewRemoteItem reads this value as "no live secret under this name", so a new item may
  // take the name without a merge.
  row.ValueMAC = kZeroMAC;
  row.LocalOnlyReason.clear();
  return row;
}

// The local entry stays as the user left it and goes out as a change.
void RecordLocalChange(detection& det, const ItemCandidate& c,
                       const secrets::IndexSnapshotEntry& entry, const MacPair& current) {
  // An item already marked has its change decided; a second one would send it twice. The at()
  // below cannot miss, since callers come here only after CurrentMaCs found the value.
  if (det.changedItems.count(c.item.ItemID) > 0) return;
  LocalChange ch;
  ch.ref = c.ref;
  ch.nameMAC = c.nameMAC;
  ch.local = LocalSecret{det.values.at(c.ref), entry};
  ch.valueMAC = current.value;
  ch.metaMAC = current.meta;
  ch.entrySeq = entry.Seq;
  ch.row = c.row;
  det.changes.push_back(std::move(ch));
  det.changedItems.insert(c.item.ItemID);
}

// A tombstone that retires a duplicate item; local_map is left alone.
void RetireItem(detection& det, const std::string& ref, const std::string& name_mac,
                const std::string& item_id, int64_t head_revision) {
  LocalChange ch;
  ch.ref = ref;
  ch.nameMAC = name_mac;
  ch.tombstone = true;
  ch.retire = true;
  // The tombstone builds on the head revision given here, not on the mapping. Its row names only
  // the retired item, which may differ from the one mapped. Marking the item in changedItems is
  // left to the caller.
  ch.base = head_revision;
  ch.hasBase = true;
  syncstate::LocalMapRow row;
  row.NameMAC = name_mac;
  row.ItemID = item_id;
  ch.row = row;
  det.changes.push_back(std::move(ch));
}

Result<decision> DecideTombstone(detection& det, ItemCandidate& c,
                                 const secrets::IndexSnapshotEntry* entry) {
  // With no local entry the mapping moves up to the snapshot's sequence. For a ref in det.kept the
  // entry remains, so 0 is passed and the mapping's own sequence stands.
  if (entry == nullptr) return LinkOnly(DeletedRow(c.row, det.snap->Seq, c.item.Revision));
  if (det.kept.count(c.ref) > 0) return LinkOnly(DeletedRow(c.row, 0, c.item.Revision));
  return decision{};
}

}  // namespace

Result<std::vector<ItemCandidate>> ReconcileCandidates(const ctx::Context& ctx, Engine& e,
                                                       detection& det) {
  std::vector<ItemCandidate> out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> items, tx.ListItems(ctx));
    // Must be filled before the loop, as HeldBack consults it for each item.
    ZV_ASSIGN_OR_RETURN(det.pendingItems, PendingItemRows(ctx, tx));
    for (syncstate::ItemRow& item : items) {
      auto mapped = det.rowByItem.find(item.ItemID);
      const syncstate::LocalMapRow* row =
          mapped == det.rowByItem.end() ? nullptr : &mapped->second;
      ZV_ASSIGN_OR_RETURN(bool held, HeldBack(ctx, tx, e, det, item, row));
      if (!held) {
        ItemCandidate c;
        c.mapped = row != nullptr;
        if (row != nullptr) c.row = *row;
        ZV_ASSIGN_OR_RETURN(c.origins, LoadProfileOrigins(ctx, tx, item.ItemID));
        c.item = item;
        out.push_back(std::move(c));
      }
      // Most heads are held back in a quiet cycle: those move, not copy.
      std::string id = item.ItemID;
      // Held items are stored too: MergeOntoCanonical looks up the head of the item currently
      // mapped to a name, which is often not a candidate itself.
      det.items[std::move(id)] = std::move(item);
    }
    return {};
  }));
  return out;
}

Error ResolveCandidate(const Engine& e, detection& det, const PullState& ps, ItemCandidate& c,
                       Report& report) {
  // For a tombstone the mapping is the only source of the name, since no payload is opened. The
  // ref stays empty when no known ref has this name MAC.
  if (c.mapped) {
    c.nameMAC = c.row.NameMAC;
    auto ref = det.refByName.find(c.nameMAC);
    c.ref = ref == det.refByName.end() ? "" : ref->second;
  }
  if (c.item.Tombstone) return {};
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord head, ParseStoredRecord(c.item.HeadRecordJSON));
  auto opened = OpenRecord(ps.vks, head);
  // A head that does not open, or whose content cannot be used here, costs only this item: it is
  // reported and skipped. Other errors end the whole reconcile.
  if (!opened.ok()) {
    report.Attention.push_back({"item_quarantined", "decrypt_failed", c.item.ItemID, ""});
    c.skip = true;
    return {};
  }
  auto secret = LocalFromPayload(*opened);
  if (!secret.ok()) {
    const UnappliedError* u = AsUnappliedError(secret.error());
    if (u == nullptr) return secret.error();
    report.Attention.push_back({"unapplied", u->Reason, c.item.ItemID, ""});
    c.skip = true;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(std::string name_mac, NameMacOf(e, secret->Meta.Ref));
  // Without this check a head could overwrite a secret that is mapped to a different item.
  if (c.mapped && name_mac != c.row.NameMAC) {
    // The head names another secret than the one this device holds for it.
    report.Attention.push_back({"unapplied", "invalid_name", c.item.ItemID, ""});
    c.skip = true;
    return {};
  }
  c.profile = HeadLocalProfile(*opened, c.origins, c.item.Revision);
  c.nameMAC = std::move(name_mac);
  c.ref = secret->Meta.Ref;
  c.payload = std::move(secret).value();
  return {};
}

Result<decision> DecideCandidate(const Engine& e, detection& det, ItemCandidate& c,
                                 Report& report) {
  const secrets::IndexSnapshotEntry* entry = EntryOf(det, c.ref);
  if (c.payload) {
    // Profile and creation time are settled before the remote MACs are computed, so the comparison
    // sees the content that would be written.
    c.payload = WithHeadProfile(entry, std::move(*c.payload), c.profile);
    KeepCreationTime(e, *c.payload, entry);
  }
  if (!c.mapped) return DecideNewRemoteItem(e, det, c);

  ZV_ASSIGN_OR_RETURN(std::optional<MacPair> current, CurrentMaCs(e, det, c.ref));
  // Three states are compared from here on: the mapping is what was last synced, current is what
  // the store holds, and remote is what the head brings. Local equal to the mapping means the user
  // has not touched it since.
  const MacPair mapping{c.row.ValueMAC, c.row.MetaMAC};
  if (c.item.Tombstone) {
    if (entry == nullptr || det.kept.count(c.ref) > 0) return DecideTombstone(det, c, entry);
    if (!current) return decision{};
    // Only an untouched entry is deleted. If the mapping holds A and the store holds B, the edit
    // outlives the deletion and is queued as a change.
    if (*current == mapping) {
      ApplyPlan p;
      p.itemID = c.item.ItemID;
      p.revision = c.item.Revision;
      p.ref = c.ref;
      p.nameMAC = c.nameMAC;
      p.isDelete = true;
      p.expect = entry->ExpectEntrySeq();
      return ApplyOnly(std::move(p));
    }
    RecordLocalChange(det, c, *entry, *current);
    return decision{};
  }

  ZV_ASSIGN_OR_RETURN(MacPair remote, PayloadMaCs(e, *c.payload));
  if (entry == nullptr) {
    if (det.vanished.count(c.item.ItemID) > 0) {
      report.Attention.push_back({"repaired_vanished", "", c.item.ItemID, c.ref});
    }
    return ApplyOnly(WritePlan(c, remote, 0));
  }
  if (!current) return decision{};
  // Tested before the mapping so that equal content costs no store write. With mapping A: local B
  // and remote B only link; local A and remote B write B; local C and remote B queue C, unless the
  // ref is in det.kept, where B is written.
  if (*current == remote) {
    return LinkOnly(LinkRow(c.nameMAC, c.item.ItemID, entry->Seq, remote, c.item.Revision));
  }
  if (*current == mapping || det.kept.count(c.ref) > 0) {
    return ApplyOnly(WritePlan(c, remote, entry->ExpectEntrySeq()));
  }
  RecordLocalChange(det, c, *entry, *current);
  return decision{};
}

Result<decision> DecideNewRemoteItem(const Engine& e, detection& det, ItemCandidate& c) {
  // The first item to claim a name keeps it; another item with the same name gets an empty
  // decision, so two items never both write one ref.
  if (auto claim = det.claimed.find(c.nameMAC); claim != det.claimed.end()) {
    if (claim->second != c.item.ItemID) return decision{};
  }
  det.claimed[c.nameMAC] = c.item.ItemID;
  ZV_ASSIGN_OR_RETURN(MacPair remote, PayloadMaCs(e, *c.payload));

  // The name is already mapped to another item with a live value, so two items stand for one
  // secret. They are merged, unless the mapping has a local-only reason.
  if (auto named = det.rows.find(c.nameMAC);
      named != det.rows.end() && named->second.ValueMAC != kZeroMAC) {
    if (!named->second.LocalOnlyReason.empty()) return decision{};
    return MergeOntoCanonical(e, det, c, remote, named->second);
  }
  const secrets::IndexSnapshotEntry* entry = EntryOf(det, c.ref);
  if (entry != nullptr && det.kept.count(c.ref) > 0) {
    return ApplyOnly(WritePlan(c, remote, entry->ExpectEntrySeq()));
  }
  // The secret was also created locally and not yet mapped. Equal values adopt the remote item and
  // drop the creation; different ones attach the creation to it as a branch. Only values are
  // compared, so the link records the local metadata MAC, which is what the entry really holds.
  if (auto created = det.creates.find(c.ref); created != det.creates.end()) {
    LocalChange& creation = *created->second;
    det.changedItems.insert(c.item.ItemID);
    if (creation.valueMAC != remote.value) {
      // Pushed as a branch of the remote item rather than a second item.
      creation.branchOnto = c.item.ItemID;
      return decision{};
    }
    creation.skip = true;
    return LinkOnly(LinkRow(c.nameMAC, c.item.ItemID, creation.entrySeq,
                            MacPair{creation.valueMAC, creation.metaMAC}, c.item.Revision));
  }
  // A local entry that is neither mapped, kept nor a pending creation is left alone rather than
  // overwritten.
  if (entry != nullptr) return decision{};
  return ApplyOnly(WritePlan(c, remote, 0));
}

Result<decision> MergeOntoCanonical(const Engine& e, detection& det, ItemCandidate& c,
                                    const MacPair& remote, const syncstate::LocalMapRow& local) {
  if (det.final) return decision{};
  // The smaller item ID wins, so devices reach the same choice without talking to each other. With
  // "a1" arriving and "b2" mapped, the mapping moves to "a1" and "b2" is retired; the other way
  // round the mapping stays.
  if (!(c.item.ItemID < local.ItemID)) return RetireOwnDuplicate(e, det, c, local.ItemID);
  auto head = det.items.find(local.ItemID);
  const secrets::IndexSnapshotEntry* entry = EntryOf(det, c.ref);
  // The mapped item must be live, present locally, without unsent work and synced to its head.
  // Synced 3 against head 4 waits, since retiring at 4 would delete a revision this device has not
  // taken.
  if (head == det.items.end() || head->second.Tombstone || entry == nullptr ||
      det.changedItems.count(local.ItemID) > 0 || det.pendingItems.count(local.ItemID) > 0 ||
      local.SyncedRevision != head->second.Revision) {
    return decision{};
  }
  ZV_ASSIGN_OR_RETURN(std::optional<MacPair> current, CurrentMaCs(e, det, c.ref));
  if (!current) return decision{};
  // All refusals come before this point, so none leaves a half-recorded merge. Both items are
  // marked, which makes HeldBack and RecordLocalChange leave them alone afterwards.
  det.changedItems.insert(local.ItemID);
  det.changedItems.insert(c.item.ItemID);
  RetireItem(det, c.ref, c.nameMAC, local.ItemID, head->second.Revision);
  if (remote.value == current->value) {
    return LinkOnly(LinkRow(c.nameMAC, c.item.ItemID, entry->Seq, *current, c.item.Revision));
  }
  // The values differ, so the local one is sent as a branch of the surviving item; otherwise
  // retiring the old item would lose it.
  LocalChange ch;
  ch.ref = c.ref;
  ch.nameMAC = c.nameMAC;
  ch.local = LocalSecret{det.values.at(c.ref), *entry};
  ch.valueMAC = current->value;
  ch.metaMAC = current->meta;
  ch.entrySeq = entry->Seq;
  ch.branchOnto = c.item.ItemID;
  det.changes.push_back(std::move(ch));
  return decision{};
}

Result<decision> RetireOwnDuplicate(const Engine& e, detection& det, ItemCandidate& c,
                                    const std::string& /*mapped_item*/) {
  // The device that wrote the larger duplicate retires it; the mapping to
  // the canonical item stays.
  if (c.item.Tombstone || det.changedItems.count(c.item.ItemID) > 0) return decision{};
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord head, ParseStoredRecord(c.item.HeadRecordJSON));
  // Other devices leave the tombstone to the author, so that one duplicate is not retired by
  // several devices at once.
  if (head.Author != e.cfg.DeviceID) return decision{};
  det.changedItems.insert(c.item.ItemID);
  RetireItem(det, c.ref, c.nameMAC, c.item.ItemID, c.item.Revision);
  return decision{};
}

Error ReconcileWithPull(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                        Report& report) {
  ZV_ASSIGN_OR_RETURN(std::vector<ItemCandidate> candidates, ReconcileCandidates(ctx, e, det));
  if (candidates.empty()) return {};
  for (ItemCandidate& c : candidates) ZV_TRY_STATUS(ResolveCandidate(e, det, ps, c, report));

  std::vector<std::string> toRead;
  for (const ItemCandidate& c : candidates) {
    // Only refs with an entry and no loaded value are read, each once, since two candidates may
    // name the same ref.
    if (c.skip || c.ref.empty() || det.entries.count(c.ref) == 0) continue;
    if (det.values.count(c.ref) > 0) continue;
    if (std::find(toRead.begin(), toRead.end(), c.ref) == toRead.end()) toRead.push_back(c.ref);
  }
  if (!toRead.empty()) {
    ZV_ASSIGN_OR_RETURN(auto values, e.store->ReadValues(ctx, toRead));
    for (auto& [ref, value] : values) det.values[ref] = std::move(value);
  }

  std::vector<ApplyPlan> applies;
  std::vector<LinkPlan> links;
  for (ItemCandidate& c : candidates) {
    if (c.skip) continue;
    // Runs after the batch read because CurrentMaCs finds values only in det.values. Any error
    // here returns before ApplyPlans, so no plan is carried out.
    ZV_ASSIGN_OR_RETURN(decision d, DecideCandidate(e, det, c, report));
    if (d.apply) applies.push_back(std::move(*d.apply));
    if (d.link) links.push_back(std::move(*d.link));
  }
  return ApplyPlans(ctx, e, det, applies, report, links);
}

}  // namespace zv::secretsync
