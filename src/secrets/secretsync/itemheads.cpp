#include "secrets/secretsync/itemheads.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/payload.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {

namespace {

// Appends the canonical JSON of [id, revision, head], written directly when both
// texts are base64url (no escaping) and the revision is in range, which
// every verified row is; false leaves the rest to the encoder.
bool AppendPlainTriple(std::string& out, const zvv1::StateRow& row) {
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

Result<zvv1::ItemPayload> OpenRecord(const keystore::VaultKeys& vks,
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

Error StoreReplayedItem(const ctx::Context& ctx, syncstate::Tx& tx, const keystore::VaultKeys& vks,
                        const ItemReplay& r, std::vector<Attention>& attention) {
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
    auto opened = OpenRecord(vks, r.head);
    if (!opened.ok()) {
      row.Quarantine = "decrypt_failed";
    } else {
      row.Kind = PayloadKind(opened->Meta) == "policy" ? "policy" : "secret";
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

Result<StateDigestRows> StoredStateRows(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::StateRow> items, tx.ItemStates(ctx));
  StateDigestRows out;
  // In item id order, so each row goes in at the end.
  for (zvv1::StateRow& it : items) {
    std::string id = it.ItemID;
    out.rows.emplace_hint(out.rows.end(), std::move(id), std::move(it));
  }
  return out;
}

Result<std::string> StateDigestRows::digest() const {
  // The replay asks for the digest at every log position while one row at a
  // time changes, so the canonical array of the last call is kept and only
  // rewritten from the first row that differs. The bytes are those of
  // ComputeStateDigest, which judges every map it cannot take this way
  // (keys that are not their rows' ids, texts that would need escaping).
  auto protocol = [this]() -> Result<std::string> {
    enc_.clear();
    doc_.clear();
    marks_.clear();
    std::vector<zvv1::StateRow> list;
    list.reserve(rows.size());
    for (const auto& [_, r] : rows) list.push_back(r);
    return zvv1::ComputeStateDigest(list);
  };
  if (doc_.empty()) doc_ = "[";
  size_t dirty = doc_.size();
  std::string triple;
  size_t same = 0;
  auto it = rows.begin();
  for (; it != rows.end(); ++it) {
    const auto& [id, row] = *it;
    if (id != row.ItemID) return protocol();
    if (row.Revision <= 0) continue;
    if (same == enc_.size() || enc_[same].id != id) break;
    EncodedRow& e = enc_[same];
    if (e.revision != row.Revision || e.head != row.Head) {
      // A changed head of the same item: its triple usually keeps its
      // length (heads are all 43 characters), so it is patched in place.
      const size_t start = same == 0 ? 1 : enc_[same - 1].end + 1;
      triple.clear();
      if (!AppendPlainTriple(triple, row)) return protocol();
      if (triple.size() != e.end - start) break;
      doc_.replace(start, triple.size(), triple);
      dirty = std::min(dirty, start);
      e.revision = row.Revision;
      e.head = row.Head;
    }
    ++same;
  }
  enc_.resize(same);
  doc_.resize(same == 0 ? 1 : enc_.back().end);
  dirty = std::min(dirty, doc_.size());
  for (; it != rows.end(); ++it) {
    const auto& [id, row] = *it;
    if (id != row.ItemID) return protocol();
    if (row.Revision <= 0) continue;
    if (!enc_.empty()) doc_ += ',';
    if (!AppendPlainTriple(doc_, row)) return protocol();
    enc_.push_back({id, row.Revision, row.Head, doc_.size()});
  }
  return HashFrom(dirty);
}

namespace {
constexpr size_t kHashStride = 4096;
std::shared_ptr<EVP_MD_CTX> NewHash() {
  return std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
}
}  // namespace

Result<std::string> StateDigestRows::HashFrom(size_t dirty) const {
  while (!marks_.empty() && marks_.back().offset > dirty) marks_.pop_back();
  auto h = NewHash();
  bool ok = h != nullptr;
  size_t at = 0;
  if (marks_.empty()) {
    ok = ok && EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) == 1;
  } else {
    ok = ok && EVP_MD_CTX_copy_ex(h.get(), marks_.back().state.get()) == 1;
    at = marks_.back().offset;
  }
  for (size_t next = (at / kHashStride + 1) * kHashStride; ok && next <= doc_.size();
       next += kHashStride) {
    ok = EVP_DigestUpdate(h.get(), doc_.data() + at, next - at) == 1;
    at = next;
    auto mark = NewHash();
    ok = ok && mark != nullptr && EVP_MD_CTX_copy_ex(mark.get(), h.get()) == 1;
    if (ok) marks_.push_back({at, std::move(mark)});
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ok = ok && EVP_DigestUpdate(h.get(), doc_.data() + at, doc_.size() - at) == 1 &&
       EVP_DigestUpdate(h.get(), "]", 1) == 1 && EVP_DigestFinal_ex(h.get(), out, &n) == 1;
  if (!ok) {
    marks_.clear();
    return Error::New("secretsync: state digest: hashing failed");
  }
  return zvv1::B64Encode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace zv::secretsync
