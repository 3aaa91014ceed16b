#include "secrets/secretsync/outbox.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"

namespace zv::secretsync {

Result<zvv1::SignedRecord> sealRecord(const Engine& e, int64_t key_epoch,
                                      std::string_view vault_key, const sealInput& in) {
  zvv1::SignedRecord r;
  r.VaultID = e.cfg.VaultID;
  r.ItemID = in.itemID;
  r.BaseRevision = in.base;
  r.KeyEpoch = key_epoch;
  r.Tombstone = in.tombstone;
  r.Author = e.cfg.DeviceID;
  r.TS = in.ts != 0 ? in.ts : e.nowMS();
  r.Resolves = in.resolves;
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  ZV_ASSIGN_OR_RETURN(r.Env, zvv1::SealItem(vault_key, r.Context(),
                                            in.tombstone ? deleted : in.payload));
  return zvv1::SignRecord(e.dev.SignSeed, r);
}

Result<syncstate::OutboxRow> outboxRowFor(const Engine& e, const zvv1::SignedRecord& rec) {
  syncstate::OutboxRow row;
  row.Kind = "item";
  row.ItemID = rec.ItemID;
  row.Method = "PUT";
  row.Path = "/v1/vaults/" + e.cfg.VaultID + "/items/" + rec.ItemID;
  ZV_ASSIGN_OR_RETURN(row.Body, zvv1::CJSONString(zvv1::Value::Of(rec)));
  row.IdempotencyKey = std::string(kItemKeyPrefix) + "." + zvv1::RandomID();
  ZV_ASSIGN_OR_RETURN(row.RecordDigest, zvv1::RecordDigest(rec));
  row.CreatedAtMS = e.nowMS();
  return row;
}

Result<bool> recordFits(const zvv1::SignedRecord& rec, const syncstate::OutboxRow& row,
                        const serverLimits& limits) {
  ZV_ASSIGN_OR_RETURN(std::string env, zvv1::CJSONString(rec.Env.JSONValue()));
  if (static_cast<int64_t>(env.size()) > limits.envelope_max_bytes) return false;
  int64_t room = std::min(limits.request_body_max_bytes, kOutboxBodyCap);
  if (limits.lookup_tags_max > 0) room -= kNameTagRoom;
  return static_cast<int64_t>(row.Body.size()) <= room;
}

std::string renewIdempotencyKey(std::string_view key) {
  const size_t dot = key.find('.');
  std::string_view prefix = dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
  if (prefix.empty()) prefix = kItemKeyPrefix;
  return std::string(prefix) + "." + zvv1::RandomID();
}

bool isDeletionKey(std::string_view key) {
  return key.size() > kDeleteKeyPrefix.size() && key.substr(0, kDeleteKeyPrefix.size()) == kDeleteKeyPrefix &&
         key[kDeleteKeyPrefix.size()] == '.';
}

Result<zvv1::SignedRecord> parseOutboxRecord(std::string_view body) {
  auto v = zvv1::CJSONParse(body);
  if (!v.ok()) return ErrCorruptState();
  auto rec = zvv1::ParseRecord(*v);
  if (!rec.ok()) return ErrCorruptState();
  return std::move(rec).value();
}

Result<std::map<std::string, int64_t>> pendingNextBase(
    const std::vector<syncstate::OutboxRow>& rows) {
  std::map<std::string, int64_t> next;
  for (const syncstate::OutboxRow& row : rows) {
    if (row.Kind != "item") continue;
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, parseOutboxRecord(row.Body));
    next[row.ItemID] = rec.BaseRevision + 1;
  }
  return next;
}

}  // namespace zv::secretsync
