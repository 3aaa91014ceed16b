#include "secrets/secretsync/itemheads.h"

#include <charconv>
#include <utility>

#include "platform/digest/sha256.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/payload.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {

namespace {

std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Appends the canonical JSON of [id, revision, head], written directly when both
// texts are base64url (no escaping) and the revision is in range, which
// every verified row is; false leaves the rest to the encoder.
bool appendPlainTriple(std::string& out, const zvv1::StateRow& row) {
  auto plain = [](std::string_view s) {
    for (char c : s) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')) {
        return false;
      }
    }
    return true;
  };
  if (row.Revision > zvv1::kMaxSafeInt || !plain(row.ItemID) || !plain(row.Head)) return false;
  char rev[24];
  auto [end, ec] = std::to_chars(rev, rev + sizeof rev, row.Revision);
  if (ec != std::errc()) return false;
  out += "[\"";
  out += row.ItemID;
  out += "\",";
  out.append(rev, end);
  out += ",\"";
  out += row.Head;
  out += "\"]";
  return true;
}

}  // namespace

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
  row.Kind = r.found ? r.stored.Kind : "secret";
  if (!r.st.Tombstone) {
    auto opened = openRecord(vks, r.head);
    if (!opened.ok()) {
      row.Quarantine = "decrypt_failed";
    } else {
      row.Kind = payloadKind(opened->Meta) == "policy" ? "policy" : "secret";
    }
  }
  auto stored = tx.PutItem(ctx, row);
  if (!stored.ok()) {
    if (errors::Is(stored.error(), syncstate::ErrRollback())) return alarm("rollback");
    return stored.error();
  }
  if (!stored->Quarantine.empty()) {
    attention.push_back({"item_quarantined", stored->Quarantine, stored->ItemID, ""});
  }
  return {};
}

Result<std::string> stateDigestRows::digest() const {
  // The replay asks for the digest at every log position while one row at a
  // time changes, so the canonical array of the last call is kept and only
  // rewritten from the first row that differs. The bytes are those of
  // ComputeStateDigest, which judges every map it cannot take this way
  // (keys that are not their rows' ids, texts that would need escaping).
  auto protocol = [this]() -> Result<std::string> {
    enc_.clear();
    doc_.clear();
    std::vector<zvv1::StateRow> list;
    list.reserve(rows.size());
    for (const auto& [_, r] : rows) list.push_back(r);
    return zvv1::ComputeStateDigest(list);
  };
  if (doc_.empty()) doc_ = "[";
  std::string triple;
  size_t same = 0;
  auto it = rows.begin();
  for (; it != rows.end(); ++it) {
    const auto& [id, row] = *it;
    if (id != row.ItemID) return protocol();
    if (row.Revision <= 0) continue;
    if (same == enc_.size() || enc_[same].id != id) break;
    encodedRow& e = enc_[same];
    if (e.revision != row.Revision || e.head != row.Head) {
      // A changed head of the same item: its triple usually keeps its
      // length (heads are all 43 characters), so it is patched in place.
      const size_t start = same == 0 ? 1 : enc_[same - 1].end + 1;
      triple.clear();
      if (!appendPlainTriple(triple, row)) return protocol();
      if (triple.size() != e.end - start) break;
      doc_.replace(start, triple.size(), triple);
      e.revision = row.Revision;
      e.head = row.Head;
    }
    ++same;
  }
  enc_.resize(same);
  doc_.resize(same == 0 ? 1 : enc_.back().end);
  for (; it != rows.end(); ++it) {
    const auto& [id, row] = *it;
    if (id != row.ItemID) return protocol();
    if (row.Revision <= 0) continue;
    if (!enc_.empty()) doc_ += ',';
    if (!appendPlainTriple(doc_, row)) return protocol();
    enc_.push_back({id, row.Revision, row.Head, doc_.size()});
  }
  digest::Sha256 h;
  h.Update(doc_);
  h.Update("]");
  return zvv1::B64Encode(fromHex(h.HexDigest()));
}

}  // namespace zv::secretsync
