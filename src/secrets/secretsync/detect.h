// Local change detection: the index snapshot of the secrets store held
// against sync.db's local_map, which knows each secret only by keyed MACs of
// its name, value and metadata. The detection is the cycle's working set of
// local changes; reconciliation extends it, settlement looks items up in it
// and the enqueue step turns its changes into outbox records.
//
// Values are read only where the sequence numbers or the meta MAC say the
// entry moved, or everywhere in the three modes that distrust the stored
// sequence numbers (an index regenerated, a legacy index, an index restored
// from an older copy). A missing entry becomes a deletion only in the normal
// mode and only with a deletion record newer than the row, so a store that
// lost entries is repaired from the vault instead of deleting them there.
//
// The mass-delete guard trips when a cycle would push more deletions than
// max(5, 20% of the synced rows); the cycle then ends before anything is
// enqueued.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/attention.h"
#include "secrets/secretsync/payload.h"
#include "secrets/syncstate/macs.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"

namespace zv::secretsync {

class Engine;
struct SyncOptions;

// The value MAC of a mapping with no live local value behind it: 32 zero
// bytes in unpadded base64url.
inline const std::string kZeroMAC(43, 'A');

// The name MAC of a secret's ref under the device's local state key; the only
// form in which a name reaches sync.db.
Result<std::string> NameMacOf(const Engine& e, std::string_view ref);

// One detected local change; reconciliation adds more and fixes some fields.
struct LocalChange {
  std::string ref;  // empty for a deletion whose ref no index record names
  std::string nameMAC;
  bool tombstone = false;
  LocalSecret local;  // empty for a deletion
  std::string valueMAC, metaMAC;
  int64_t entrySeq = 0;  // the entry's Seq, or the deletion record's
  std::optional<syncstate::LocalMapRow> row;  // none for a brand-new secret
  std::string branchOnto;                     // an item to send the change onto as a branch
  bool retire = false;                        // a tombstone retiring a duplicate item
  int64_t base = 0;
  bool hasBase = false;
  bool skip = false;  // dealt with by reconciliation, not to be enqueued
};

// One record a settlement asks the enqueue step to seal.
struct NewRecord {
  std::string itemID;
  int64_t base = 0;
  bool tombstone = false;
  zvv1::ItemPayload payload;  // ignored for a deletion
  std::vector<std::string> resolves;
  int64_t ts = 0;  // 0: the time of sealing
};

// What a settlement hands to the enqueue step: the records, in order, that
// settle every open conflict of one item.
struct SettleRecords {
  std::string itemID;
  std::vector<NewRecord> records;  // NOLINT(readability-identifier-naming)
};

// The working set of one cycle's local half.
struct detection {
  // Shared with the store's last decoded picture; never null (empty until
  // detect fills it).
  std::shared_ptr<const secrets::IndexSnapshot> snap =  // NOLINT(readability-identifier-naming)
      std::make_shared<const secrets::IndexSnapshot>();
  std::string mode;  // "normal", "legacy", "restore" or "replaced"
  // By ref; each points into snap->Entries, which the detection holds
  // alive.
  std::map<std::string, const secrets::IndexSnapshotEntry*> entries;
  std::map<std::string, std::string> refByName;                // name MAC to ref
  std::map<std::string, std::string> nameOf;                   // ref to name MAC
  std::map<std::string, syncstate::LocalMapRow> rows;          // by name MAC
  std::map<std::string, syncstate::LocalMapRow> rowByItem;     // by item id
  std::map<std::string, std::string> values;                   // ref to value read
  // Changes in order; a deque, so the pointers of creates stay valid while
  // reconciliation appends.
  std::deque<LocalChange> changes;  // NOLINT(readability-identifier-naming)
  std::set<std::string> changedItems;
  // Ref to its change in changes.
  std::map<std::string, LocalChange*> creates;  // NOLINT(readability-identifier-naming)
  std::map<std::string, int64_t> seqOnly;  // name MAC to the entry's new Seq
  std::vector<std::string> dropRows;
  std::set<std::string> vanished;
  std::map<std::string, std::string> claimed;         // name MAC to item id
  std::map<std::string, syncstate::ItemRow> items;    // every stored head, by item id
  std::vector<Attention> attention;
  bool massDelete = false;
  bool final = false;
  std::set<std::string> pendingItems;
  std::set<std::string> kept;
  std::map<std::string, syncstate::LocalMapRow> keptUpdates;  // by name MAC
  std::map<std::string, int64_t> deletedAt;  // item id to its tombstone's signing time
  std::optional<std::set<std::string>> raise;
  // A settle cycle's records, set by PrepareSettle for the enqueue step.
  std::optional<SettleRecords> settle;  // NOLINT(readability-identifier-naming)
  // The local state key, keyed on the detection's first MAC.
  std::optional<syncstate::LocalMACKey> macKey;
  std::map<std::string, std::string> metaOf;  // ref to its entry's meta MAC, where taken
  // The name MAC of the empty ref (no secret's name) under the key the MACs
  // were taken with, once keyed: a later detection takes this one's MACs
  // only under the same key.
  std::string keyCheck;
  // While detect runs: an earlier detection (of this cycle or the engine's
  // last), whose name MACs and, for unchanged metadata, meta MACs are taken
  // instead of hashing again; checked against the key on first use.
  const detection* earlier = nullptr;
  bool earlierChecked = false;

  detection() = default;
  // Not copied: creates points into changes.
  detection(const detection&) = delete;
  detection& operator=(const detection&) = delete;
  detection(detection&&) = default;
  detection& operator=(detection&&) = default;
};

// A synced row: no local-only reason and a live value MAC.
bool IsSyncedRow(const syncstate::LocalMapRow& row);
bool IsMarkerRow(const syncstate::LocalMapRow& row);

// The mode of a detection (rows and nameOf filled) from the stored index
// state: "index_seq" (when stored) and "index_generation".
std::string DetectMode(const detection& det, bool has_index_seq, const std::string& stored_gen,
                       int64_t stored_seq, const secrets::IndexSnapshot& snap);

// The deletion limit for s synced rows: max(5, s * 20 / 100).
int64_t MassDeleteLimit(int64_t synced_rows);

// Classifies one entry whose value was read (or should have been).
Error ClassifyEntry(const ctx::Context& ctx, Engine& e, detection& det, const std::string& ref);
// Classifies an entry standing on a marker row; change is null when called
// before any value was read. Returns whether the value has to be read.
Result<bool> ClassifyMarked(const ctx::Context& ctx, Engine& e, detection& det,
                            LocalChange* change, const secrets::IndexSnapshotEntry& entry,
                            const syncstate::LocalMapRow& row);
// Classifies the rows whose entry is gone; pending holds the item ids with
// queued item records.
Error ClassifyMissing(const Engine& e, detection& det, const std::set<std::string>& pending);
// The signing time of the item's head when it is a tombstone, else 0.
Result<int64_t> TombstoneSignedAt(const ctx::Context& ctx, Engine& e, detection& det,
                                  const std::string& item_id);

}  // namespace zv::secretsync
