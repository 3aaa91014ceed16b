/*
 * Turns the result of replaying an item into its stored row, and hashes the item heads into a
 * state digest. A live item is opened only to learn its kind and whether it decrypts; one that
 * fails is stored all the same, marked as quarantined, and reported through the attention list.
 */
#include "runtime/secretsync/itemheads.h"

#include <utility>

#include "runtime/digest/sha256.h"
#include "runtime/secretsync/engine.h"
#include "runtime/secretsync/errors.h"
#include "runtime/secretsync/payload.h"
#include "runtime/syncstate/errors.h"
#include "runtime/zvv1/cjson.h"

namespace zv::secretsync {

namespace {

// Expects lowercase hex and does not check it: "3f" gives 3 * 16 + 15 = 63.
std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace

// The key is chosen by the record's own epoch, so older records need their older keys in vks. The
// version and algorithm are fixed here, not read from the record.
Result<zvv1::ItemPayload> openRecord(const keystore::VaultKeys& vks,
                                     const zvv1::SignedRecord& record) {
  auto key = vks.find(record.KeyEpoch);
  if (key == vks.end()) return ErrVaultKeyMissing();
  zvv1::Value env = zvv1::Object{{"v", 1},
                                 {"alg", "xc20p"},
                                 {"kid", record.Env.Kid},
                                 {"n", record.Env.N},
                                 {"ct", record.Env.Ct}};
  return zvv1::OpenItem(key->second, env, record.Context());
}

Error storeReplayedItem(const ctx::Context& ctx, syncstate::Tx& tx, const keystore::VaultKeys& vks,
                        const itemReplay& r, std::vector<Attention>& attention) {
  if (!r.headChanged) return {};
  syncstate::ItemRow row;
  row.ItemID = r.st.ItemID;
  row.Revision = r.st.Revision;
  row.Tombstone = r.st.Tombstone;
  row.TombstoneRevision = r.st.TombstoneRevision;
  row.HeadDigest = r.st.Head;
  row.HeadLogSeq = r.headLogSeq;
  row.KeyEpoch = r.head.KeyEpoch;
  row.HeadRecordJSON = r.headJSON;
  // A tombstone or an item that cannot be opened has no readable kind, so the stored one is kept,
  // or "secret" for a new item.
  row.Kind = r.found ? r.stored.Kind : "secret";
  if (!r.st.Tombstone) {
    auto opened = openRecord(vks, r.head);
    if (!opened.ok()) {
      // Any failure to open, a missing key included, marks this item without stopping the replay.
      row.Quarantine = "decrypt_failed";
    } else {
      row.Kind = payloadKind(opened->Meta) == "policy" ? "policy" : "secret";
    }
  }
  auto stored = tx.PutItem(ctx, row);
  if (!stored.ok()) {
    // A refused rollback is raised as an alarm; other storage errors pass through unchanged.
    if (errors::Is(stored.error(), syncstate::ErrRollback())) return alarm("rollback");
    return stored.error();
  }
  // Looks at the row PutItem returned, not the one handed in.
  if (!stored->Quarantine.empty()) {
    attention.push_back({"item_quarantined", stored->Quarantine, stored->ItemID, ""});
  }
  return {};
}

Result<std::string> stateDigestRows::digest() const {
  // The map is already the sorted, duplicate-free row list the protocol
  // digests, so the canonical array is streamed into the hash row by row
  // instead of being built whole at every log position. The bytes are
  // those of ComputeStateDigest; a map keyed inconsistently falls back to it.
  for (const auto& [id, row] : rows) {
    if (id != row.ItemID) {
      std::vector<zvv1::StateRow> list;
      for (const auto& [_, r] : rows) list.push_back(r);
      return zvv1::ComputeStateDigest(list);
    }
  }
  digest::Sha256 h;
  h.Update("[");
  bool first = true;
  for (const auto& [id, row] : rows) {
    // Rows without a positive revision are left out. The comma therefore depends on first, not on
    // the position: revisions 0 and 2 give one triple and no comma.
    if (row.Revision <= 0) continue;
    ZV_ASSIGN_OR_RETURN(zvv1::Bytes triple,
                        zvv1::CJSON(zvv1::Array{row.ItemID, row.Revision, row.Head}));
    if (!first) h.Update(",");
    h.Update(triple);
    first = false;
  }
  h.Update("]");
  // Base64 of the 32 raw digest bytes, not of their hex text.
  return zvv1::B64Encode(fromHex(h.HexDigest()));
}

}  // namespace zv::secretsync
