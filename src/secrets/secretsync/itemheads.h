// Item heads: opening a sealed item record with the vault key of its
// epoch, storing the head of an item the pull replayed (with its kind and
// quarantine), and the state digest over the item heads a pull holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/attention.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/itemstate.h"
#include "secrets/zvv1/profile.h"

struct evp_md_ctx_st;

namespace zv::secretsync {

// The plaintext of a sealed record, opened with vks[record.KeyEpoch].
// Errors: ErrVaultKeyMissing when no key of that epoch is held; the
// protocol's error otherwise (code "decrypt_failed" when the ciphertext does
// not authenticate, "bad_request" for a malformed envelope or payload).
Result<zvv1::ItemPayload> OpenRecord(const keystore::VaultKeys& vks,
                                     const zvv1::SignedRecord& record);

// The outcome of the last profile check of one item's head during a pull,
// so the next record of the item in the same pull needs no store read.
struct ProfileState {
  int64_t revision = 0;
  // The accepted wire profile; none when unknown (did not open, not a
  // secret, invalid profile); empty for a deletion.
  std::optional<zvv1::Profile> profile;
  std::optional<std::map<std::string, std::string>> origins;
};

// One item while a change page is replayed.
struct ItemReplay {
  syncstate::ItemRow stored;  // the stored row, when found
  bool found = false;
  zvv1::ItemState st;        // the state as the replay advances
  zvv1::SignedRecord head;   // the current head record
  std::string headJSON;      // its canonical JSON
  int64_t headLogSeq = 0;    // where head was logged; 0: none
  bool headChanged = false;  // this page set a new head
  std::optional<ProfileState> prov;  // NOLINT(readability-identifier-naming)
};

// Stores r's head when this page changed it: the row of r.st, r.head and
// r.headJSON, the kind read from the opened payload ("policy" when meta
// "kind" is the text "policy", else "secret"; a tombstone or a head that
// does not open keeps the stored kind) and the quarantine "decrypt_failed"
// for a head that does not open. A stored quarantine that survives the
// write appends {"item_quarantined", <quarantine>, item id} to attention.
// A write that would move the item backwards is the alarm "rollback";
// other store errors are returned as they are.
Error StoreReplayedItem(const ctx::Context& ctx, syncstate::Tx& tx, const keystore::VaultKeys& vks,
                        const ItemReplay& r, std::vector<Attention>& attention);

// The state rows a pull or re-read has in hand, one per item.
struct StateDigestRows {
  std::map<std::string, zvv1::StateRow> rows;
  // The protocol's state digest of the rows (those above revision 0,
  // sorted by item id, canonical JSON, SHA-256).
  Result<std::string> digest() const;

 private:
  // The encoding of the rows digest last took, reused up to the first row
  // that changed since.
  struct EncodedRow {
    std::string id;
    int64_t revision = 0;
    std::string head;
    size_t end = 0;  // where its triple ends in doc_
  };
  mutable std::vector<EncodedRow> enc_;
  mutable std::string doc_;  // "[" and the triples, without the closing "]"
  // The hash state after every kHashStride bytes of doc_, so that a change
  // rehashes only what follows it.
  struct HashMark {
    size_t offset = 0;
    std::shared_ptr<evp_md_ctx_st> state;
  };
  mutable std::vector<HashMark> marks_;
  // Hashes doc_ and the closing "]", resuming after the last mark at or
  // before dirty (the first byte that changed since the last call).
  Result<std::string> HashFrom(size_t dirty) const;
};

// The state rows of the stored item heads, read without their head records.
Result<StateDigestRows> StoredStateRows(const ctx::Context& ctx, syncstate::Tx& tx);

}  // namespace zv::secretsync
