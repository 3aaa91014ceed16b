// Sealed remote writes: the decisions of one drain of the vault's sealed
// queue, and the name index that both the drain and the relay's write check
// decide against.
//
// A sealed operation carries no device signature, so the drain decides each
// one against what this device already verified: the synced items that
// carry its name (opened here, never trusted from the queue), the local
// store, and the handled-operations table of sync.db. Every operation that
// will touch the store first gets a "pending" row; a cycle stopped between
// that row and the store write is settled by the next drain from what the
// store shows, without writing again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/store.h"
#include "secrets/zvv1/sealedop.h"

namespace zv::secretsync {

struct detection;
class Engine;

// One decision of a drain.
struct SealedHandling {
  zvv1::OpenedSealedOp op;  // Plain is empty when not opened
  bool opened = false;
  std::string outcome;  // "applied" or "refused"
  std::string reason;
  std::string itemID;
  std::string ref;
  bool replayed = false;
  std::string act;    // "set", "delete" or empty: the store action still to do
  std::string value;  // wiped once applied
  bool raise = false;
};

// A synced item as the name index knows it.
struct SealedItem {
  std::string itemID;
  bool policy = false;
  std::string sensitivity;
};

using SealedNames = std::map<std::string, std::vector<SealedItem>>;  // by NFC name

// The synced items of the detection's stored rows by their NFC payload
// name; tombstones, quarantined items and items that do not open are left
// out. A head record that does not parse is ErrCorruptState.
// Heads opened before are taken from the engine's record of them.
Result<SealedNames> SealedNameIndex(Engine& e, const detection& det,
                                    const keystore::VaultKeys& vks);

// The store entry whose NFC ref is nfc_name, or null.
const secrets::IndexSnapshotEntry* EntryByNfc(const detection& det, std::string_view nfc_name);
// A local secret of that name is being created and not yet pushed.
bool UnpushedLocalCreate(const detection& det, std::string_view nfc_name);
// An entry or deletion record newer than store_seq carries the name.
bool NameWrittenSince(const detection& det, std::string_view nfc_name, int64_t store_seq);
// "invalid_name", "local_entry" or empty for a create of raw_name.
std::string RemoteCreateRefusal(const detection& det, std::string_view raw_name,
                                std::string_view nfc_name);
// The store's refusals of a ref or of a value's size.
bool StoreRefusal(const Error& err);
// The local map row of the item is a usable synced secret: its ref, or
// empty when it is not.
std::string UsableRefOf(const detection& det, const std::string& item_id);
// Synced local map rows (not local-only, not the placeholder MAC).
int64_t SyncedRowCount(const detection& det);
// Deletions among the detection's local changes.
int64_t LocalDeletions(const detection& det);

}  // namespace zv::secretsync
